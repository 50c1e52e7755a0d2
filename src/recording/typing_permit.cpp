// The process-wide typing permit.
#include "src/recording/typing_permit.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace dz::recording {

namespace {
std::mutex permit_mutex;
std::optional<std::chrono::steady_clock::time_point> permit;
}  // namespace

void arm_typing_permit() {
  std::lock_guard lock(permit_mutex);
  permit = std::chrono::steady_clock::now();
}

bool take_typing_permit() {
  std::lock_guard lock(permit_mutex);
  auto taken = std::exchange(permit, std::nullopt);
  return taken && std::chrono::steady_clock::now() - *taken <= kTypingPermitLifetime;
}

}  // namespace dz::recording
