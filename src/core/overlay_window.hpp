#pragma once

#include <cstdint>
#include <string>

#include "shell/app.hpp"

namespace dz {

// The small windows that float over other programs (dictation indicator, meeting prompt): fixed
// size, borderless, transparent, above others on every desktop, never focused, not in the taskbar,
// placed by their owner, tied to the main window when there is one.
shell::WindowSpec overlay_window_spec(shell::App& app, std::string label, std::string url, int width, int height);

// Makes such a window from its spec unless one with its label exists; true when it was made by
// this call.
Result<bool> ensure_overlay_window(shell::App& app, const shell::WindowSpec& spec);

// A position in physical pixels, rounded and held within int32 (NaN gives 0).
int32_t saturate_to_int32(double v);

}  // namespace dz
