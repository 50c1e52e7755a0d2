/*
 * Keeps the record of paired phones in the settings store, together with the token, name and
 * timestamp helpers its checks rest on. A change enters through update_pairing_config_raw, which
 * holds one lock while it turns the stored JSON into a PairingConfig, validates it, passes it to
 * the caller's function and saves the result if the JSON differs. With no record stored yet, the
 * invitation code comes from the older token file, which is removed after the new record is saved.
 * A device is stored with the SHA-256 of its token, so a lookup hashes the presented token and
 * compares digests.
 */
#include "src/handoff/pairing_store.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/log.hpp"
#include "src/settings/config.hpp"

namespace dz::handoff {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPairingStoreTarget = "dividavido_zavozaduzo::handoff";

// Scalars are shown with their value and containers by kind alone, which keeps a large array or
// object out of the error message.
std::string type_phrase(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Reads an object with exactly these string keys (the device list aside).
Result<std::string> string_field(const nlohmann::json& object, const char* key, std::string_view record) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}` in {}", key, record));
  if (!it->is_string())
    return fail(fmt::format("invalid type: {}, expected a string at field `{}`", type_phrase(*it), key));
  return it->get<std::string>();
}

// Stops at the first key that is not in the list. Absent keys pass here and are reported by
// string_field.
Result<> only_keys(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) {
      std::string expected;
      for (const char* k : keys) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k);
      return fail(fmt::format("unknown field `{}`, expected one of {}", it.key(), expected));
    }
  }
  return {};
}

// Checks the shape of one device only. Whether the id, hash, name and time are well formed is
// decided later by validate_pairing_config.
Result<DeviceCredential> read_device(const nlohmann::json& v) {
  constexpr std::string_view kRecord = "struct DeviceCredential";
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected {}", type_phrase(v), kRecord));
  if (auto r = only_keys(v, {"id", "name", "pairedAt", "tokenHash"}); !r) return std::unexpected(r.error());
  DeviceCredential d;
  auto id = string_field(v, "id", kRecord);
  if (!id) return std::unexpected(id.error());
  auto name = string_field(v, "name", kRecord);
  if (!name) return std::unexpected(name.error());
  auto at = string_field(v, "pairedAt", kRecord);
  if (!at) return std::unexpected(at.error());
  auto hash = string_field(v, "tokenHash", kRecord);
  if (!hash) return std::unexpected(hash.error());
  return DeviceCredential{std::move(*id), std::move(*name), std::move(*at), std::move(*hash)};
}

// 2024 and 2000 are leap years; 1900 is not, as it divides by 100 but not by 400.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n digits, so "05" at n = 2 gives 5 and "5-" fails. On failure `out` may be
// untouched or half built, so use it only after a true result.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// One code point from `s` at `i`; a byte that starts no valid sequence stands for itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length. A continuation byte, or one of 0xF8 and
  // above, gives 0 and is taken alone below.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b;
  }
  // Keeps the payload bits of the first byte; each later byte adds six. For E2 82 AC: 2, then 2 *
  // 64 + 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // A broken sequence uses up one byte, so the bytes after it are decoded afresh and the
    // caller's loop still moves forward.
    if ((c >> 6) != 0x2) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The tabs and line breaks up to 0x0D and 0x85 are also controls, so normalize_device_name has
// dropped them before it asks here.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// A local static is built on the first call, with thread-safe initialisation, so the order in
// which source files are initialised does not matter.
std::mutex& pairing_store_lock() {
  static std::mutex lock;
  return lock;
}

DeviceSummary summary_of(const DeviceCredential& d) { return {d.id, d.name, d.paired_at}; }

nlohmann::json write_device_summary(const DeviceSummary& d) {
  return nlohmann::json{{"id", d.id}, {"name", d.name}, {"pairedAt", d.paired_at}};
}

Result<PairingConfig> read_pairing_config(const nlohmann::json& v) {
  constexpr std::string_view kRecord = "struct PairingConfig";
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected {}", type_phrase(v), kRecord));
  if (auto r = only_keys(v, {"invitationToken", "devices"}); !r) return std::unexpected(r.error());
  auto token = string_field(v, "invitationToken", kRecord);
  if (!token) return std::unexpected(token.error());
  auto it = v.find("devices");
  if (it == v.end()) return fail(fmt::format("missing field `devices` in {}", kRecord));
  if (!it->is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence at field `devices`", type_phrase(*it)));
  // One bad device fails the whole read; no partial list is returned.
  PairingConfig config{std::move(*token), {}};
  for (const auto& item : *it) {
    auto d = read_device(item);
    if (!d) return std::unexpected(d.error().context("at field `devices`"));
    config.devices.push_back(std::move(*d));
  }
  return config;
}

// The keys must stay the same as those read_pairing_config and read_device accept, since an extra
// or renamed key makes the next load fail.
nlohmann::json write_pairing_config(const PairingConfig& c) {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& d : c.devices)
    devices.push_back(
        nlohmann::json{{"id", d.id}, {"name", d.name}, {"pairedAt", d.paired_at}, {"tokenHash", d.token_hash}});
  return nlohmann::json{{"invitationToken", c.invitation_token}, {"devices", std::move(devices)}};
}

Result<fs::path> handoff_data_dir(const shell::App& app) {
  const auto& dir = app.paths().config_dir;
  if (!dir) return fail("failed to resolve app data dir");
  fs::path folder = *dir / "handoff";
  std::error_code ec;
  // A folder that already exists is not an error, so repeated calls are fine.
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("failed to create {}", folder.string()), Error(ec.message()));
  return folder;
}

bool is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string random_hex_token() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // 16 bytes make 32 hex digits, and sodium_bin2hex adds a closing zero, hence 33. The returned
  // string leaves the zero out.
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, 32);
}

// Gives 64 lowercase digits, the length that validate_pairing_config asks of a token hash.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, 2 * crypto_hash_sha256_BYTES);
}

// The time taken does not tell where two equally long texts first differ. A difference in length
// returns at once. Empty views are settled before the call because their data pointer may be null.
bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Drops control characters, trims, cuts to kMaxNameChars code points and trims again.
// validate_pairing_config compares each stored name with this result, so a change to these rules
// can make saved records fail to load.
std::string normalize_device_name(std::string_view text) {
  // Each entry pairs a code point with its original bytes in `text`, so the output copies those
  // bytes without encoding them again.
  std::vector<std::pair<char32_t, std::string_view>> chars;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    if (!is_control(cp)) chars.emplace_back(cp, text.substr(start, i - start));
  }
  std::size_t begin = 0, end = chars.size();
  while (begin < end && is_space(chars[begin].first)) ++begin;
  while (end > begin && is_space(chars[end - 1].first)) --end;
  // The cut can leave a space at the end: 79 letters, a space and more letters are cut to 80, and
  // the trim below brings that to 79.
  end = std::min(end, begin + kMaxNameChars);
  while (end > begin && is_space(chars[end - 1].first)) --end;
  std::string out;
  for (std::size_t k = begin; k < end; ++k) out.append(chars[k].second);
  return out.empty() ? std::string("Phone") : out;
}

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The date, separator and time up to the seconds fill 19 characters, so the fixed indexes below
  // stay in range.
  if (s.size() < 19) return false;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  // February 2024 has 28 + 1 = 29 days, so 2024-02-29 passes and 2023-02-29 fails.
  const int days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day < 1 || day > days) return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  // Second 60 is let through for leap seconds.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == first) return false;
  }
  // A time without an offset is refused.
  if (i >= s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int oh, om;
  // The offset must end the text. With no fraction i is 19, so a form such as "+02:00" needs a
  // total length of 25.
  if (i + 6 != s.size() || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return false;
  return oh < 24 && om < 60;
}

std::string rfc3339_utc_now() {
  const auto now = std::chrono::system_clock::now();
  // Rounding down keeps the remainder from being negative, which the fraction below relies on.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string fraction;
  // 250,000,000 ns is a whole number of milliseconds and gives ".250"; 250,000,500 ns is not a
  // whole number of microseconds and gives ".250000500". A zero remainder gives no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      fraction = fmt::format(".{:06}", nanos / 1'000);
    else
      fraction = fmt::format(".{:09}", nanos);
  }
  return std::string(base) + fraction + "+00:00";
}

Result<> validate_pairing_config(const PairingConfig& c) {
  if (!is_hex(c.invitation_token, 32) || c.devices.size() > kMaxDevices)
    return fail("Invalid saved phone pairing configuration");
  for (std::size_t i = 0; i < c.devices.size(); ++i) {
    const auto& d = c.devices[i];
    bool ok = is_hex(d.id, 32) && is_hex(d.token_hash, 64) && d.name == normalize_device_name(d.name) &&
              is_rfc3339(d.paired_at);
    // Compares with the earlier devices only, at most 100 * 99 / 2 = 4950 pairs in all. Two equal
    // hashes would leave the later device out of reach, as a lookup returns the first match.
    for (std::size_t k = 0; ok && k < i; ++k)
      ok = c.devices[k].id != d.id && !constant_time_eq(c.devices[k].token_hash, d.token_hash);
    if (!ok) return fail("Invalid saved phone device record");
  }
  return {};
}

std::optional<std::string> find_device_by_token(const std::vector<DeviceCredential>& devices, std::string_view token) {
  if (!is_hex(token, 32)) return std::nullopt;
  // The token's text is hashed, not the bytes it spells, so the same digits in another letter case
  // do not match.
  const std::string digest = sha256_hex(token);
  for (const auto& d : devices)
    if (constant_time_eq(d.token_hash, digest)) return d.id;
  return std::nullopt;
}

// Draws again if the code equals the old one or is a device's token, so an invitation code does
// not double as a device credential. This changes `config` in memory only; saving is left to the
// caller.
std::string rotate_invitation_token(PairingConfig& config) {
  const std::string previous = config.invitation_token;
  std::string candidate;
  do {
    candidate = random_hex_token();
  } while (constant_time_eq(candidate, previous) || find_device_by_token(config.devices, candidate));
  config.invitation_token = candidate;
  return candidate;
}

Result<std::string> read_legacy_pairing_code(const shell::App& app) {
  auto dir = handoff_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / "token";
  struct stat st {};
  // No file means a fresh code. After any other stat error the read below decides the outcome.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return random_hex_token();
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // A directory may open as a stream on some systems, so it is ruled out by name.
  if (!in || in.bad() || fs::is_directory(path, ec))
    return fail("Failed to read existing phone pairing code", Error(fmt::format("could not read {}", path.string())));
  std::string code = text.str();
  const auto first = code.find_first_not_of(" \t\r\n\f\v");
  const auto last = code.find_last_not_of(" \t\r\n\f\v");
  code = first == std::string::npos ? std::string() : code.substr(first, last - first + 1);
  // Blank or malformed content is replaced by a fresh code, not reported. The file itself is left
  // in place here.
  return is_hex(code, 32) ? code : random_hex_token();
}

Result<> update_pairing_config_raw(const shell::App& app, const std::function<Result<>(PairingConfig&)>& change) {
  // A std::mutex cannot be left unusable by a holder that failed, so "Phone pairing store lock
  // failed" has no cause here.
  std::lock_guard lock(pairing_store_lock());
  auto store = open_config_store(app);
  if (!store) return std::unexpected(store.error());
  // The stored JSON is kept to detect a change and to put it back if saving fails.
  const std::optional<nlohmann::json> before = (*store)->get(kPairingKey);
  PairingConfig config;
  if (!before) {
    auto code = read_legacy_pairing_code(app);
    if (!code) return std::unexpected(code.error());
    config.invitation_token = std::move(*code);
  } else {
    auto read = read_pairing_config(*before);
    if (!read) return fail("Invalid saved phone pairing configuration", read.error());
    config = std::move(*read);
  }
  // Runs before `change`, so the callback starts from a valid record, a newly created one
  // included.
  if (auto v = validate_pairing_config(config); !v) return v;
  // The lock is held and is not recursive, so `change` must not call update_pairing_config or
  // authorize_phone_token. It must also leave a record that passes validation, or the next load is
  // refused.
  if (auto r = change(config); !r) return r;

  nlohmann::json after = write_pairing_config(config);
  // A new record is saved even if `change` did nothing, because the invitation code has to
  // persist.
  if (!before || *before != after) {
    (*store)->set(kPairingKey, after);
    if (auto saved = (*store)->save(); !saved) {
      // Undoes the set, so the store object does not go on holding a value that was not saved.
      if (before)
        (*store)->set(kPairingKey, *before);
      else
        (*store)->remove(kPairingKey);
      return fail("Failed to save phone pairing configuration", saved.error());
    }
  }
  // The old file goes only after the save, so the code is in at least one place throughout. A
  // failure is just logged, since the record is already saved; an absent file is no error to
  // fs::remove.
  if (!before) {
    auto dir = handoff_data_dir(app);
    std::error_code ec;
    if (!dir)
      DZ_WARN(kPairingStoreTarget, "could not retire legacy phone pairing token: {}", dir.error().message());
    else if (fs::remove(*dir / "token", ec); ec)
      DZ_WARN(kPairingStoreTarget, "could not retire legacy phone pairing token: {}", ec.message());
  }
  return {};
}

// An error means the record could not be loaded or saved; an empty optional means no device has
// this token. The first call may create the record.
Result<std::optional<std::string>> authorize_phone_token(const shell::App& app, std::string_view token) {
  return update_pairing_config(app, [&](PairingConfig& c) -> Result<std::optional<std::string>> {
    return find_device_by_token(c.devices, token);
  });
}

}  // namespace dz::handoff
