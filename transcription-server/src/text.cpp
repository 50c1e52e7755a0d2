#include "text.hpp"

#include <fmt/format.h>
#include <cmath>

namespace zrd {

std::string format_timestamp(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  auto ms = static_cast<long long>(std::llround(seconds * 1000.0));
  return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
}

}  // namespace zrd
