/*
 * Reads three environment variables into a plain struct, sorts that struct into a session kind,
 * and turns a kind into a short name or a sentence saying why X11 is out of reach. Classifying
 * works on its argument alone, so it can be run on made-up values. Nothing is cached:
 * current_session reads the variables afresh on each call.
 */
#include "platform/session.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace dz::platform {

namespace {

// Unset and set-to-nothing both come back empty, so classify_session needs only empty() to test
// them.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

SessionKind classify_session(const SessionEnv& env) {
  const bool wayland = !env.wayland_display.empty() || env.session_type == "wayland";
  const bool x11 = !env.display.empty();
  if (wayland) return x11 ? SessionKind::WaylandXWayland : SessionKind::Wayland;
  return x11 ? SessionKind::X11 : SessionKind::None;
}

SessionEnv session_env() { return {env_text("WAYLAND_DISPLAY"), env_text("XDG_SESSION_TYPE"), env_text("DISPLAY")}; }

SessionKind current_session() { return classify_session(session_env()); }

const char* session_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::X11:
      return "X11";
    case SessionKind::Wayland:
      return "Wayland";
    case SessionKind::WaylandXWayland:
      return "Wayland with XWayland";
    case SessionKind::None:
      break;
  }
  return "none";
}

// The subject brings its own verb, because each sentence continues straight after it with "an X11
// ...".
std::optional<std::string> x11_unavailable(SessionKind kind, std::string_view subject) {
  switch (kind) {
    case SessionKind::X11:
      return std::nullopt;
    case SessionKind::Wayland:
      return fmt::format("{} an X11 display, and this session has none (a Wayland session without X11)", subject);
    case SessionKind::WaylandXWayland:
      // XWayland's display reaches X11 programs only: what the user works in is out of its sight.
      return fmt::format("{} an X11 session, and this is a Wayland session (its X11 display serves X11 programs only)",
                         subject);
    case SessionKind::None:
      break;
  }
  return fmt::format("{} an X11 display, and this session has none (DISPLAY is not set)", subject);
}

}  // namespace dz::platform
