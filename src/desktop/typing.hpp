// Typing a finished dictation into the focused application: the command's checks before the
// keystrokes (which are platform/typing's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz::desktop {

inline constexpr size_t kMaxTypedChars = 50000;

// The RemoteDesktop portal's restore token, in the settings folder: the desktop asks once.
inline constexpr const char* kRemoteDesktopTokenFile = "remote-desktop.token";

// The text's characters without control characters other than tab and line feed (so a carriage
// return and line feed pair becomes one line feed); delete and the C1 controls go too.
std::u32string filter_typed_text(std::string_view utf8);

// Keystrokes for the session there is: XTest on X11, the RemoteDesktop portal on Wayland (with or
// without XWayland, whose X server reaches only X11 programs).
Result<> type_filtered_text(shell::App& app, std::u32string_view text);

}  // namespace dz::desktop
