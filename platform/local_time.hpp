#pragma once

#include <string>

namespace dz::platform {

// The current local time in strftime's `format` (dates in log names, aside-file suffixes, ...).
std::string local_time_text(const char* format);

}  // namespace dz::platform
