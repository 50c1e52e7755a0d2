// Which kind of graphical session the program runs in, from the environment: what typing and the
// global shortcuts can reach depends on it, and they ask here rather than guess from DISPLAY
// (a Wayland session sets DISPLAY too, for its X11 compatibility server).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dz::platform {

enum class SessionKind {
  X11,              // an X server holds every window
  Wayland,          // a Wayland compositor, no X11 display at all
  WaylandXWayland,  // a Wayland compositor with an X11 display for X11 programs only
  None,             // no graphical session (a console, a service)
};

struct SessionEnv {
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string session_type;     // XDG_SESSION_TYPE
  std::string display;          // DISPLAY
};

// WAYLAND_DISPLAY, or XDG_SESSION_TYPE "wayland", makes a Wayland session (with XWayland when
// DISPLAY is set too); otherwise DISPLAY makes an X11 one, whatever XDG_SESSION_TYPE says (a
// session started with startx is of type "tty").
SessionKind classify_session(const SessionEnv& env);

// The process's environment as it is now.
SessionEnv session_env();
SessionKind current_session();

const char* session_name(SessionKind kind);

// Why `subject` (e.g. "typing needs", "global shortcuts need") cannot work in `kind`, in the
// words the user sees; nothing in an X11 session.
std::optional<std::string> x11_unavailable(SessionKind kind, std::string_view subject);

}  // namespace dz::platform
