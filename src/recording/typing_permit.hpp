// The typing permit: each finished recording allows one request to type text into the focused
// application within 30 minutes.
#pragma once

#include <chrono>

namespace dz::recording {

inline constexpr std::chrono::seconds kTypingPermitLifetime{1800};

// Stores now; a newer recording replaces a permit not yet taken.
void arm_typing_permit();
void arm_typing_permit_at(std::chrono::steady_clock::time_point when);
// Takes the permit out; false when there was none or it is older than the lifetime. The clock is
// read before the lock is taken.
bool take_typing_permit();
bool take_typing_permit_at(std::chrono::steady_clock::time_point now);

}  // namespace dz::recording
