/*
 * Derives the session id and timestamps from a given time point, and decides from environment
 * variables whether analytics may run. Both time functions share format_date, so the date hashed
 * into the id and the one in a timestamp change at the same UTC midnight. The check without
 * arguments only binds getenv to the lookup form.
 */
#include "src/analytics/session.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstdlib>

#include "platform/text/utf8.hpp"

namespace dz::analytics {
namespace {

std::string format_date(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::string compute_session_id(std::string_view install_id, std::string_view key,
                               std::chrono::system_clock::time_point now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  std::string input;
  input.append(install_id).append(key).append(format_date(day));
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex.substr(0, 36);
}

std::string format_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970: at -1 ms the day is -1 and the rest is
  // 86399999 ms, printed as 1969-12-31T23:59:59.999Z. A plain cast would give day 0 and a negative
  // time.
  const auto ms = floor<milliseconds>(now);
  const auto day = floor<days>(ms);
  const hh_mm_ss<milliseconds> t(ms - day);
  return fmt::format("{}T{:02}:{:02}:{:02}.{:03}Z", format_date(day), t.hours().count(), t.minutes().count(),
                     t.seconds().count(), t.subseconds().count());
}

bool environment_allows_analytics(const EnvLookup& env) {
  if (auto v = env("DIVIDAVIDO_NO_ANALYTICS"); v && text::is_valid_utf8(*v)) return false;
  if (auto v = env("DO_NOT_TRACK"); v && text::is_valid_utf8(*v)) {
    std::string t(text::trim_white_space(*v));
    for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    // " Off " is trimmed and lowered to "off", which leaves analytics allowed, while "1" forbids
    // them.
    if (t != "" && t != "0" && t != "no" && t != "off" && t != "false") return false;
  }
  return true;
}

bool environment_allows_analytics() {
  return environment_allows_analytics([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
}

}  // namespace dz::analytics
