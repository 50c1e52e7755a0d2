// Whether a PulseAudio server answers: the device tests skip outside scripts/with-desktop.sh.
#pragma once

#include <cstdlib>

namespace dz::test {

inline bool have_sound_server() { return std::system("pactl info >/dev/null 2>&1") == 0; }

}  // namespace dz::test
