// What the Settings screens offer in each session, and the command a desktop binding runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/desktop/shortcut_support.hpp"
#include "tests/support/headless_home.hpp"
#include "tests/support/portal_standin.hpp"

namespace dz {
namespace {

using platform::SessionKind;

// Feeds a session kind and two portal numbers straight in as arguments and compares the three
// answers with a table row, so the desktop the test runs on plays no part in the inputs.
TEST(ShortcutSupport, EachSessionAndPortal) {
  struct Case {
    const char* why;
    SessionKind kind;
    // Zero means the portal is absent. The GNOME row passes 0 and 2, so shortcuts fall back to
    // "command" while typing still gets "portal"; the X11 row passes 1 and 2 and gets "keys" for
    // both.
    uint32_t shortcuts_portal, typing_portal;
    desktop::ShortcutSupport want;
  } cases[] = {
      {"X11: our own grabs and XTest, whatever portals run", SessionKind::X11, 1, 2, {"x11", "keys", "keys"}},
      {"KDE Plasma on Wayland", SessionKind::WaylandXWayland, 1, 2, {"wayland-xwayland", "portal", "portal"}},
      {"GNOME on Wayland", SessionKind::WaylandXWayland, 0, 2, {"wayland-xwayland", "command", "portal"}},
      {"a compositor with no portals", SessionKind::Wayland, 0, 0, {"wayland", "command", "unavailable"}},
      {"no graphical session", SessionKind::None, 0, 0, {"none", "command", "unavailable"}},
  };
  for (const auto& c : cases) {
    const auto got = desktop::shortcut_support(c.kind, c.shortcuts_portal, c.typing_portal);
    EXPECT_EQ(got.session, c.want.session) << c.why;
    EXPECT_EQ(got.shortcuts, c.want.shortcuts) << c.why;
    EXPECT_EQ(got.typing, c.want.typing) << c.why;
  }
}

TEST(ShortcutSupport, TheCommandNamesTheInstalledLauncherOrThisProgram) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  const fs::path exe = home.root / "install" / "1.0" / "bin" / "dividavido-zavozaduzo";
  testing::write_file(exe, "");
  // Not installed: the program itself.
  EXPECT_EQ(desktop::command_line_program(exe, home.root), exe.string());
  // The installer's launcher points at it: the launcher outlives updates.
  fs::create_directories(home.root / ".local/bin");
  // The link is followed to decide whether it belongs to this program, so its target has to be the
  // same exe path that is passed in.
  fs::create_symlink(exe, home.root / ".local/bin/dividavido-zavozaduzo");
  EXPECT_EQ(desktop::command_line_program(exe, home.root), (home.root / ".local/bin/dividavido-zavozaduzo").string());
  // A launcher of another copy is not this program.
  const fs::path other = home.root / "elsewhere" / "dividavido-zavozaduzo";
  // The link from the step above still exists and points at the first exe. Both files share one
  // name, so a match by name alone would wrongly return the launcher here.
  testing::write_file(other, "");
  EXPECT_EQ(desktop::command_line_program(other, home.root), other.string());
  // A path a shell would split is quoted.
  EXPECT_EQ(desktop::command_line_program("/opt/My Apps/it's/dz", ""), "'/opt/My Apps/it'\\''s/dz'");
}

TEST(ShortcutSupport, TheCommandAsksThePortalsOfTheSession) {
  testing::AppHarness h;
  test::PortalStandIn portal({"--interfaces", "remote-desktop"});
  ASSERT_TRUE(portal.ready());
  auto r = h.call("get_shortcut_support");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["shortcuts"], "command");
  EXPECT_EQ(r.value["typing"], "portal");
  // No launcher exists in this home, so the answer is the running test binary. Just the end is
  // compared, as the build directory differs between machines.
  EXPECT_TRUE(r.value["program"].get<std::string>().ends_with("unit_desktop")) << r.value;
}

}  // namespace
}  // namespace dz
