// `get_shortcut_support`: the Shortcuts and Dictation screens show the variant the session allows.
#include "src/desktop/shortcut_support.hpp"

#include <algorithm>

#include "platform/paths.hpp"
#include "platform/portal/portal.hpp"
#include "src/core/app_info.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/launcher_program.hpp"

namespace dz::desktop {

// Works out from the session kind and two portal versions how shortcuts and typing can be done,
// and writes the program's path in a form a shell accepts. On the Wayland kinds the command reads
// both versions from the portal; they stay 0 when no connection opens, which leads to "command"
// and "unavailable". Versions 1 and 0 would give "portal" and "unavailable". The helpers get the
// session, versions and home as parameters; only the command asks the system for them.
ShortcutSupport shortcut_support(platform::SessionKind kind, uint32_t global_shortcuts_version,
                                 uint32_t remote_desktop_version) {
  using platform::SessionKind;
  switch (kind) {
    case SessionKind::X11:
      return {"x11", "keys", "keys"};
    case SessionKind::Wayland:
    case SessionKind::WaylandXWayland:
      return {kind == SessionKind::Wayland ? "wayland" : "wayland-xwayland",
              global_shortcuts_version > 0 ? "portal" : "command",
              remote_desktop_version > 0 ? "portal" : "unavailable"};
    case SessionKind::None:
      break;
  }
  return {"none", "command", "unavailable"};
}

// The launcher is compared with exe as a file, not as text, so a link in ~/.local/bin that leads
// to exe counts as the same program.
std::string command_line_program(const std::filesystem::path& exe, const std::filesystem::path& home) {
  std::filesystem::path program = exe;
  std::error_code ec;
  const auto launcher = home / ".local" / "bin" / app_info::kAppProgram;
  // An empty home is ruled out first, since the launcher path would then be relative to the
  // working directory. A missing launcher sets ec or compares unequal, and exe is kept.
  if (!home.empty() && std::filesystem::equivalent(launcher, exe, ec) && !ec) program = launcher;
  const std::string text = program.string();
  // Whatever is outside this list, non-ASCII bytes included, gets quotes. An empty path is not
  // plain either and comes out as ''.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
  if (plain) return text;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes: close them, add an escaped quote, open them
  // again. The name it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace dz::desktop

namespace dz::cmd {

DZ_COMMANDS(register_shortcut_support_commands) {
  // On the pool: asking the portal is a round trip on the session bus.
  table.async("get_shortcut_support", [](App&, const Args&, const shell::Invocation&) -> Reply {
    const auto kind = platform::current_session();
    uint32_t shortcuts = 0, typing = 0;
    // Other sessions skip the bus, because shortcut_support ignores the versions for them.
    if (kind == platform::SessionKind::Wayland || kind == platform::SessionKind::WaylandXWayland) {
      if (auto c = platform::portal::Connection::open()) {
        shortcuts = c->version("org.freedesktop.portal.GlobalShortcuts");
        typing = c->version("org.freedesktop.portal.RemoteDesktop");
      }
    }
    const auto s = desktop::shortcut_support(kind, shortcuts, typing);
    // Without a path, the bare program name is used below, which a shell looks up in PATH.
    const auto exe = launcher_program();
    const auto home = platform::env("HOME").value_or("");
    return Json{
        {"session", s.session},
        {"shortcuts", s.shortcuts},
        {"typing", s.typing},
        {"program", desktop::command_line_program(exe ? *exe : std::filesystem::path(app_info::kAppProgram), home)}};
  });
}

}  // namespace dz::cmd
