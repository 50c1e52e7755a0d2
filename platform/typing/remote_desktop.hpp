// Typing on a Wayland desktop, where no program may send keys to another: the RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop) opens a keyboard-only session that the desktop asks the
// user to allow, and types each character as a keysym.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace dz::platform::typing {

struct RemoteDesktopOptions {
  // Where the portal's restore token is kept (0600), so that the desktop asks only once; empty
  // keeps nothing and the desktop asks each time.
  std::filesystem::path token_file;
  // How long the desktop may take to answer, the user's permission dialog included.
  std::chrono::milliseconds answer_wait{std::chrono::minutes(2)};
};

// Types `text` (tab and line feed as the Tab and Return keys) through a session of its own that
// is closed afterwards. Every keysym is worked out before the session opens; a desktop without
// the portal, a refusal or a session without the keyboard fails with what to do.
Result<> type_text_remote_desktop(std::u32string_view text, const RemoteDesktopOptions& options = {});

}  // namespace dz::platform::typing
