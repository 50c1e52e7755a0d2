/*
 * Formats the current local time; a result that does not fit in 64 bytes comes back empty.
 */
#include "platform/local_time.hpp"

#include <ctime>

namespace dz::platform {

std::string local_time_text(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace dz::platform
