#pragma once

#include <string>

#include "shell/app.hpp"

namespace dz {

// The small windows that float over other programs (dictation indicator, meeting prompt): fixed
// size, borderless, transparent, above others on every desktop, never focused, not in the taskbar,
// placed by their owner, tied to the main window when there is one.
shell::WindowSpec overlay_window_spec(shell::App& app, std::string label, std::string url, int width, int height);

}  // namespace dz
