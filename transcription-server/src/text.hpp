// Time stamps for terminal output.
#pragma once

#include <string>

namespace zrd {

// "HH:MM:SS.mmm"
std::string format_timestamp(double seconds);

}  // namespace zrd
