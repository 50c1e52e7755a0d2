// Time stamps for terminal output.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zrd {

// "15m", "30s", "2h", "500ms"; a bare number is seconds. Empty is zero.
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text);
// "HH:MM:SS.mmm"
std::string format_timestamp(double seconds);

}  // namespace zrd
