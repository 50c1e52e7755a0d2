// The session's kind from its environment, and the refusal texts typing and the shortcuts give.
#include <gtest/gtest.h>

#include "platform/session.hpp"

namespace dz::platform {
namespace {

// Each SessionEnv row lists WAYLAND_DISPLAY, XDG_SESSION_TYPE and DISPLAY in that order. A socket
// name or the type "wayland" is enough for a Wayland kind, and DISPLAY then only decides whether
// XWayland is there: {"wayland-1", "", ":1"} gives WaylandXWayland although the type is empty.
// With neither sign of Wayland, a DISPLAY means X11 and an empty one means None, so the type "tty"
// decides nothing.
TEST(Session, KindFromTheEnvironment) {
  struct Case {
    const char* why;
    SessionEnv env;
    SessionKind kind;
  } cases[] = {
      {"an X server", {"", "x11", ":0"}, SessionKind::X11},
      {"startx from a console keeps the type tty", {"", "tty", ":0"}, SessionKind::X11},
      {"no type at all (a bare Xvfb)", {"", "", ":99"}, SessionKind::X11},
      {"Wayland with XWayland: DISPLAY is set too", {"wayland-0", "wayland", ":0"}, SessionKind::WaylandXWayland},
      {"Wayland without XWayland", {"wayland-0", "wayland", ""}, SessionKind::Wayland},
      {"a Wayland socket with no session type", {"wayland-1", "", ":1"}, SessionKind::WaylandXWayland},
      {"the session type alone says Wayland", {"", "wayland", ":0"}, SessionKind::WaylandXWayland},
      {"the session type alone, no display", {"", "wayland", ""}, SessionKind::Wayland},
      {"a console", {"", "tty", ""}, SessionKind::None},
      {"nothing set", {"", "", ""}, SessionKind::None},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_session(c.env), c.kind) << c.why;
}

// The second argument opens the sentence, so each feature can name itself in the refusal. X11
// gives no text at all, which callers can read as permission to go on.
TEST(Session, RefusalsNameWhatIsMissing) {
  struct Case {
    SessionKind kind;
    std::optional<std::string> text;
  } cases[] = {
      {SessionKind::X11, std::nullopt},
      {SessionKind::Wayland, "typing needs an X11 display, and this session has none (a Wayland session without X11)"},
      {SessionKind::WaylandXWayland,
       "typing needs an X11 session, and this is a Wayland session (its X11 display serves X11 programs only)"},
      {SessionKind::None, "typing needs an X11 display, and this session has none (DISPLAY is not set)"},
  };
  for (const auto& c : cases) EXPECT_EQ(x11_unavailable(c.kind, "typing needs"), c.text) << session_name(c.kind);
}

TEST(Session, ReadsTheEnvironmentEachTime) {
  const char* names[] = {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DISPLAY"};
  // An empty optional records that the variable was unset, which the last loop must tell apart
  // from one set to an empty string.
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ::setenv("DISPLAY", ":5", 1);
  ::unsetenv("XDG_SESSION_TYPE");
  EXPECT_EQ(current_session(), SessionKind::WaylandXWayland);
  ::unsetenv("WAYLAND_DISPLAY");
  // Only WAYLAND_DISPLAY changed since the call above, so an answer cached there would fail here.
  EXPECT_EQ(current_session(), SessionKind::X11);
  for (int i = 0; i < 3; ++i) {
    if (saved[i])
      ::setenv(names[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace dz::platform
