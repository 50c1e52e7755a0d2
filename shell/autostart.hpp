// Start at login: an XDG autostart entry in $XDG_CONFIG_HOME/autostart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace dz::shell {

struct AutostartConfig {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME
  std::string app_name;               // the entry's Name
  std::filesystem::path exe;          // the program to start
  std::vector<std::string> args;      // "--hidden"
  std::string icon;                   // the entry's Icon (a theme name); none when empty
};

std::filesystem::path autostart_entry_path(const AutostartConfig& c);
// The desktop entry text, with the Exec line quoted per the desktop entry rules.
std::string autostart_entry(const AutostartConfig& c);

Result<> enable_autostart(const AutostartConfig& c);
Result<> disable_autostart(const AutostartConfig& c);
// Enabled when our entry exists and is not marked Hidden.
Result<bool> is_autostart_enabled(const AutostartConfig& c);

}  // namespace dz::shell
