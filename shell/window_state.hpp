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

nlohmann::json window_states_to_json(const WindowStates& states);
// Entries that are not objects, or whose sizes are not positive, are dropped.
WindowStates window_states_from_json(const nlohmann::json& j);

// A missing or unreadable file gives no states.
WindowStates load_window_states(const std::filesystem::path& file);
// Replaces the file atomically (temporary file, then rename).
Result<> save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace dz::shell
