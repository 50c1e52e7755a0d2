// The main window, later launches and the navigation guard of every window.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "src/startup/launch.hpp"  // is_console_command

namespace dz {

// The main window as the start builds it: hidden only when "--hidden" is the one argument.
shell::WindowSpec main_window_spec(const std::vector<std::string>& launch_args);
// The theme set in the settings when it is "light" or "dark"; none for the system's.
std::optional<std::string> saved_theme(const shell::App& app);

// The families of the pages' interface font, in the order ui/src/core/design/design.css lists them.
std::span<const std::string> ui_font_families();

// The JSON text the app scheme puts into the entry page of `window` (its "dz-boot" block): the
// interface font's families from the first one this machine draws with ("uiFont"), and the
// settings for a window granted the store, so that its page starts without asking for them.
std::optional<std::string> page_boot_json(const shell::App& app, const std::string& window);

// True for the embedded front end (app://localhost) and about:blank, or, with a base, for the
// base's origin.
bool is_app_origin(std::string_view url, std::optional<std::string_view> base = std::nullopt);
// Asked before each navigation of every window; logs and refuses what is not ours.
bool navigation_guard(std::string_view url);

// A later launch: brings the main window forward and hands its arguments to the pages; a
// command-line action goes to the main window's page instead, and nothing is brought forward.
void on_second_instance(shell::App& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace dz
