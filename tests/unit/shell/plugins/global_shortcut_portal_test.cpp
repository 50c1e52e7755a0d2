// Global shortcuts in a Wayland session: the plugin binds them through the GlobalShortcuts
// portal's stand-in, whose Activated and Deactivated signals become the page's presses and releases.
#include <gtest/gtest.h>

#include "shell/headless.hpp"
#include "shell/plugins/accelerator.hpp"
#include "shell/plugins/global_shortcut_portal.hpp"
#include "shell/plugins/plugins.hpp"
#include "tests/support/portal_standin.hpp"
#include "tests/unit/shell/plugins/shortcut_harness.hpp"

namespace dz {
namespace {

using namespace std::chrono_literals;
using shell::Json;

TEST(PortalTrigger, TheXdgShortcutsFormat) {
  struct Case {
    const char* accelerator;
    const char* trigger;
  } cases[] = {
      {"CmdOrCtrl+Shift+R", "CTRL+SHIFT+r"},
      {"Ctrl+Space", "CTRL+space"},
      {"Super+Alt+F5", "ALT+LOGO+F5"},
      {"Alt+Num7", "ALT+KP_7"},
      {"Ctrl+Quote", "CTRL+apostrophe"},
      {"Shift+PageUp", "SHIFT+Page_Up"},
      {"Ctrl+7", "CTRL+7"},
      {"Ctrl+Enter", "CTRL+Return"},
  };
  // Modifiers come out in a fixed order whatever the input's order, so "Super+Alt+F5" gives
  // "ALT+LOGO+F5". Keys take their keysym names, with letters in lower case: Shift is carried by
  // the modifier alone.
  for (const auto& c : cases) {
    auto acc = shell::plugins::parse_accelerator(c.accelerator);
    ASSERT_TRUE(acc) << c.accelerator;
    EXPECT_EQ(shell::plugins::portal_trigger(*acc), c.trigger) << c.accelerator;
  }
}

using test::ShortcutHarness;

TEST(GlobalShortcutPortal, BindsThroughTheDesktopAndReportsPressAndRelease) {
  test::PortalStandIn portal;
  ASSERT_TRUE(portal.ready());
  ShortcutHarness h;
  auto r = h.call("register", {{"shortcuts", {"CmdOrCtrl+Shift+R"}}, {"description", "Start or stop a recording"}});
  ASSERT_TRUE(r.ok) << r.value;
  auto binds = portal.calls_named("GlobalShortcuts.BindShortcuts");
  ASSERT_EQ(binds.size(), 1u);
  // The shortcut's id is the text the page passed, not its normalised form, and the signals below
  // use the same id.
  EXPECT_EQ(binds[0]["shortcuts"], nlohmann::json::parse(R"([["CmdOrCtrl+Shift+R",
              {"description": "Start or stop a recording", "preferred_trigger": "CTRL+SHIFT+r"}]])"));
  EXPECT_EQ(h.call("is_registered", {{"shortcut", "CmdOrCtrl+Shift+R"}}).value, Json(true));

  // A desktop that repeats Activated while the keys are held still gives one press.
  portal.activate("CmdOrCtrl+Shift+R");
  portal.activate("CmdOrCtrl+Shift+R");
  portal.deactivate("CmdOrCtrl+Shift+R");
  // Three signals were sent but two states are expected, because the repeated Activated is
  // swallowed.
  ASSERT_TRUE(h.wait_for_states(2));
  // The second shortcut binds both in a new session; the first session is closed.
  ASSERT_TRUE(h.call("register", {{"shortcuts", {"Ctrl+Space"}}}).ok);
  binds = portal.calls_named("GlobalShortcuts.BindShortcuts");
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[1]["shortcuts"].size(), 2u);
  EXPECT_EQ(portal.calls_named("Session.Close").size(), 1u);
  portal.activate("Ctrl+Space");
  portal.deactivate("Ctrl+Space");
  // The states add up over the whole test: two from the first shortcut and two from this one.
  ASSERT_TRUE(h.wait_for_states(4));
  EXPECT_EQ(h.states(), (std::vector<std::string>{"CmdOrCtrl+Shift+R Pressed", "CmdOrCtrl+Shift+R Released",
                                                  "Ctrl+Space Pressed", "Ctrl+Space Released"}));

  // Dropping one of two shortcuts binds the other again in a third session, so Ctrl+Space stays
  // registered.
  ASSERT_TRUE(h.call("unregister", {{"shortcuts", {"CmdOrCtrl+Shift+R"}}}).ok);
  EXPECT_EQ(h.call("is_registered", {{"shortcut", "CmdOrCtrl+Shift+R"}}).value, Json(false));
  EXPECT_EQ(h.call("is_registered", {{"shortcut", "Ctrl+Space"}}).value, Json(true));
  binds = portal.calls_named("GlobalShortcuts.BindShortcuts");
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_EQ(binds[2]["shortcuts"].size(), 1u);
  ASSERT_TRUE(h.call("unregister_all").ok);
  EXPECT_EQ(h.call("is_registered", {{"shortcut", "Ctrl+Space"}}).value, Json(false));
  // Each of the three sessions has been closed: two when a later one took their place, the last by
  // unregister_all, which binds nothing new.
  EXPECT_EQ(portal.calls_named("Session.Close").size(), 3u);
}

TEST(GlobalShortcutPortal, RefusalsAnswerWithTheirReason) {
  struct Case {
    const char* why;
    std::vector<std::string> flags;
    const char* error;
  } cases[] = {
      {"no GlobalShortcuts portal (GNOME)",
       {"--interfaces", "remote-desktop"},
       "global shortcuts on Wayland need the desktop's GlobalShortcuts portal, and this desktop offers none: bind "
       "the command shown in Settings in the desktop's keyboard settings instead"},
      {"the user declines the binding",
       {"--refuse", "bind"},
       "the desktop did not bind the shortcuts: the request was refused or cancelled on the desktop"},
  };
  for (const auto& c : cases) {
    test::PortalStandIn portal(c.flags);
    ASSERT_TRUE(portal.ready()) << c.why;
    ShortcutHarness h;
    auto r = h.call("register", {{"shortcuts", {"Ctrl+Space"}}});
    ASSERT_FALSE(r.ok) << c.why;
    EXPECT_EQ(r.value, c.error) << c.why;
    EXPECT_EQ(h.call("is_registered", {{"shortcut", "Ctrl+Space"}}).value, Json(false)) << c.why;
  }
}

}  // namespace
}  // namespace dz
