// Small text helpers: UTF-8 repair (whisper.cpp can cut a character between tokens or segments)
// and time stamps for terminal output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zrd {

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string repair_utf8(std::string_view in);
// "15m", "30s", "2h", "500ms"; a bare number is seconds. Empty is zero.
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text);
// "HH:MM:SS.mmm"
std::string format_timestamp(double seconds);

}  // namespace zrd
