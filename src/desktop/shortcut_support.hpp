// What the session lets the shortcuts and typing use, for the Settings screens: their own key
// capture, the desktop's shortcut portal, or a command for the desktop's keyboard settings.
#pragma once

#include <filesystem>
#include <string>

#include "platform/session.hpp"

namespace dz::desktop {

struct ShortcutSupport {
  std::string session;    // "x11", "wayland", "wayland-xwayland" or "none"
  std::string shortcuts;  // "keys" (X11 grabs), "portal" (GlobalShortcuts) or "command"
  std::string typing;     // "keys" (XTest), "portal" (RemoteDesktop) or "unavailable"
};

// From the session and the portal interfaces the desktop offers (0: not offered).
ShortcutSupport shortcut_support(platform::SessionKind kind, uint32_t global_shortcuts_version,
                                 uint32_t remote_desktop_version);

// The program as a desktop binding should run it: the installed launcher in ~/.local/bin when it
// is this program, else this program's own path; quoted for a shell when it needs to be.
std::string command_line_program(const std::filesystem::path& exe, const std::filesystem::path& home);

}  // namespace dz::desktop
