#pragma once

#include <cstdint>
#include <functional>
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

// The tallest a small window grows, in logical pixels, whatever its page asks for.
inline constexpr int kOverlayMaxHeight = 480;

// The height, in logical pixels, of a small window whose content is `asked` logical pixels tall:
// never below `base`, never above kOverlayMaxHeight nor the monitor's work area less `margin`
// above and below. An ask that is not a number gives `base`.
int fitted_overlay_height(double asked, int base, const shell::MonitorInfo& monitor, int margin);

// How a small window takes the height its page measured ("fit_small_window"); each window's owner
// registers its own, and only those windows may ask.
using OverlayFit = std::function<Result<>(shell::App&, double height)>;
void register_overlay_fit(shell::App& app, const std::string& label, OverlayFit fit);

// A position in physical pixels, rounded and held within int32 (NaN gives 0).
int32_t saturate_to_int32(double v);

}  // namespace dz
