// The phone pairing page that the pairing code's address opens; PWA_ORIGIN replaces it (tests,
// a page served elsewhere).
#pragma once

#include <string_view>

namespace dz::context {

inline constexpr std::string_view kPairingPageOrigin = "https://pair.dividavido.com/phone";

}  // namespace dz::context
