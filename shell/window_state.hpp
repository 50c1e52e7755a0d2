// Window geometry kept across runs in ".window-state.json" in the configuration folder: size,
// position, maximised, decorations and full screen. Visibility is never kept.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/error.hpp"

namespace dz::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool decorated = true;
  bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowState>;

// The meeting prompt places itself under the cursor each time; it is neither restored nor saved.
bool window_state_tracked(const std::string& label);

// A window's size fitted into the screen's work area (the monitor less panels): a first window of
// 1180 x 760 on a 900 x 620 screen would open with its edges off screen. Never below the window's
// minimum, which wins over a work area smaller still; a work area of 0 is unknown and fits all.
struct Size {
  int width = 0;
  int height = 0;
};
Size fit_to_work_area(Size wanted, Size minimum, Size work_area);

nlohmann::json window_states_to_json(const WindowStates& states);
// Entries that are not objects, or whose sizes are not positive, are dropped.
WindowStates window_states_from_json(const nlohmann::json& j);

// A missing or unreadable file gives no states.
WindowStates load_window_states(const std::filesystem::path& file);
// Replaces the file atomically (temporary file, then rename).
Result<> save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace dz::shell
