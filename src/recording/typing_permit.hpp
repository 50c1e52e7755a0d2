// The typing permit: each finished recording allows one request to type text into the focused
// application within 30 minutes.
#pragma once

#include <chrono>

namespace dz::recording {

inline constexpr std::chrono::seconds kTypingPermitLifetime{1800};

// Stores now; a newer recording replaces a permit not yet taken.
void arm_typing_permit();
// Takes the permit out; false when there was none or it is older than the lifetime.
bool take_typing_permit();

}  // namespace dz::recording
