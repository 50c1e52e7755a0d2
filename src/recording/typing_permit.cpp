// The process-wide typing permit.
#include "src/recording/typing_permit.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace dz::recording {

namespace {
std::mutex permit_mutex;
// Holds at most one arming time, guarded by permit_mutex; empty means there is nothing to take.
std::optional<std::chrono::steady_clock::time_point> permit;
}  // namespace

void arm_typing_permit() { arm_typing_permit_at(std::chrono::steady_clock::now()); }

void arm_typing_permit_at(std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(permit_mutex);
  permit = when;
}

bool take_typing_permit() { return take_typing_permit_at(std::chrono::steady_clock::now()); }

bool take_typing_permit_at(std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::time_point> taken;
  {
    std::lock_guard lock(permit_mutex);
    // Reading and clearing under one lock keeps two simultaneous callers from both getting the
    // same permit. An expired permit is used up here too.
    taken = std::exchange(permit, std::nullopt);
  }
  if (!taken) return false;
  // A reading before the arming counts as no time at all.
  const auto elapsed = now > *taken ? now - *taken : std::chrono::steady_clock::duration::zero();
  // The limit is inclusive: exactly 1800 seconds still passes.
  return elapsed <= kTypingPermitLifetime;
}

}  // namespace dz::recording
