/*
 * Reads a typed duration into milliseconds and prints seconds as a clock-style stamp, with no
 * state between calls.
 */
#include "text.hpp"

#include <fmt/format.h>
#include <cctype>
#include <cmath>

namespace zrd {

std::optional<std::chrono::milliseconds> parse_duration(const std::string& text) {
  if (text.empty()) return std::chrono::milliseconds(0);
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Nine digits keep stoll and the products below in range: 999'999'999 hours is about 3.6e15 ms.
  if (digits == 0 || digits > 9) return std::nullopt;
  long long n = std::stoll(text.substr(0, digits));
  std::string unit = text.substr(digits);
  if (unit.empty() || unit == "s") return std::chrono::milliseconds(n * 1000);
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "m") return std::chrono::milliseconds(n * 60'000);
  if (unit == "h") return std::chrono::milliseconds(n * 3'600'000);
  return std::nullopt;
}

std::string format_timestamp(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, becomes zero along with
  // negatives.
  if (!(seconds > 0)) seconds = 0;
  auto ms = static_cast<long long>(std::llround(seconds * 1000.0));
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
}

}  // namespace zrd
