// Global shortcuts for real: key grabs on the session's X server, keys pressed through XTest.
#include <gtest/gtest.h>

#include <thread>

#include "shell/headless.hpp"
#include "shell/plugins/accelerator.hpp"
#include "shell/plugins/plugins.hpp"
#include "tests/unit/shell/plugins/shortcut_harness.hpp"
// Last: Xlib's macros (None, Bool, ...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dz {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using shell::plugins::Accelerator;
using shell::plugins::parse_accelerator;

// Checks the parsing of accelerators, then the shortcut plugin against a real X server. A separate
// X connection plays the keyboard, or a rival program, while the harness sends the plugin's
// commands and collects the presses and releases it reports. Since keys and reports travel over
// different connections, tests wait for the expected number of states, and several then pause to
// catch surplus ones. The last test changes the session's environment variables to select the
// Wayland route.
TEST(Accelerator, KeyNamesOfThePages) {
  using namespace shell::plugins;
  struct Case {
    const char* text;
    uint8_t mods;
    unsigned keysym;
    const char* display;
  };
  // Names are read without regard to case and in any order, but shown in a fixed one:
  // "shift+alt+a" becomes "Alt+Shift+A". CmdOrCtrl, CommandOrControl and Control all end up as
  // Ctrl.
  const Case ok[] = {
      {"CmdOrCtrl+Shift+R", kCtrl | kShift, XK_r, "Ctrl+Shift+R"},
      {"CommandOrControl+Space", kCtrl, XK_space, "Ctrl+Space"},
      {"Control+Alt+Delete", kCtrl | kAlt, XK_Delete, "Ctrl+Alt+Delete"},
      {"Super+F24", kSuper, XK_F24, "Super+F24"},
      {"Alt+F1", kAlt, XK_F1, "Alt+F1"},
      {"shift+alt+a", kShift | kAlt, XK_a, "Alt+Shift+A"},
      {"Ctrl+Num7", kCtrl, XK_KP_7, "Ctrl+Num7"},
      {"Ctrl+7", kCtrl, XK_7, "Ctrl+7"},
      {"Ctrl+PageUp", kCtrl, XK_Page_Up, "Ctrl+PageUp"},
      {"Ctrl+PageDown", kCtrl, XK_Page_Down, "Ctrl+PageDown"},
      {"Ctrl+Enter", kCtrl, XK_Return, "Ctrl+Enter"},
      {"Ctrl+Backquote", kCtrl, XK_grave, "Ctrl+Backquote"},
      {"Ctrl+Quote", kCtrl, XK_apostrophe, "Ctrl+Quote"},
      {"Ctrl+BracketLeft", kCtrl, XK_bracketleft, "Ctrl+BracketLeft"},
      {"Ctrl+Slash", kCtrl, XK_slash, "Ctrl+Slash"},
      {"Ctrl+Up", kCtrl, XK_Up, "Ctrl+Up"},
      {"F12", 0, XK_F12, "F12"},
  };
  for (const auto& c : ok) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->modifiers, c.mods) << c.text;
    EXPECT_EQ(a->keysym, c.keysym) << c.text;
    EXPECT_EQ(a->display(), c.display) << c.text;
  }
  // Refused are modifiers without a key, unknown modifiers, a doubled plus and more than one key
  // letter. F0 and F25 lie just outside the range of function keys, whose upper end F24 is
  // accepted above.
  const char* bad[] = {"", "Ctrl+", "Ctrl+Shift", "Hyper+R", "Ctrl+F25", "Ctrl+F0", "Ctrl+Num", "Ctrl++R", "Ctrl+RR"};
  for (const char* text : bad) EXPECT_FALSE(parse_accelerator(text)) << text;
}

// Presses and releases keys through XTest, as a keyboard would.
class Keyboard {
 public:
  // A null name takes the display from DISPLAY. XOpenDisplay returns null if it cannot connect,
  // which is why the destructor checks before closing.
  Keyboard() : dpy_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* display() const { return dpy_; }
  // The keysym is translated to a keycode by the current keyboard mapping. XSync waits until the
  // server has handled the event, so keys sent one after another keep their order even against
  // requests of other clients.
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, 0);
    XSync(dpy_, False);
  }
  // Presses in the given order and releases in reverse, so modifiers listed first are held around
  // the whole stroke of the key.
  void tap(std::initializer_list<KeySym> combo) {
    for (KeySym s : combo) key(s, true);
    for (auto it = std::rbegin(combo); it != std::rend(combo); ++it) key(*it, false);
  }

 private:
  Display* dpy_;
};

using test::ShortcutHarness;

// A missing DISPLAY fails the test instead of skipping it, and a fatal failure in SetUp keeps the
// test body from running.
class GlobalShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs the session's X server";
  }
};

// To X, Caps Lock and Num Lock are modifier bits like Ctrl, and a key grab matches the exact
// modifier state. A shortcut grabbed for Ctrl+Shift alone would go silent as soon as a lock is on.
TEST_F(GlobalShortcut, PressAndReleaseWhateverTheLocks) {
  ShortcutHarness h;
  ASSERT_TRUE(h.call("register", {{"shortcuts", {"CmdOrCtrl+Shift+R"}}}).ok);
  EXPECT_EQ(h.call("is_registered", {{"shortcut", "CmdOrCtrl+Shift+R"}}).value, Json(true));
  Keyboard kb;
  struct Case {
    const char* why;
    KeySym lock;  // toggled on before the press and off after
  };
  const Case cases[] = {{"no lock", NoSymbol}, {"Caps Lock on", XK_Caps_Lock}, {"Num Lock on", XK_Num_Lock}};
  size_t expected = 0;
  for (const auto& c : cases) {
    // A lock toggles on each tap, so the second tap after the shortcut restores the state for the
    // next case and for the session.
    if (c.lock != NoSymbol) kb.tap({c.lock});
    kb.tap({XK_Control_L, XK_Shift_L, XK_r});
    if (c.lock != NoSymbol) kb.tap({c.lock});
    // The harness keeps all states, so the count to wait for is a running total: 2, 4, then 6.
    expected += 2;
    ASSERT_TRUE(h.wait_for_states(expected)) << c.why;
  }
  // Another combination on the same key is not ours.
  kb.tap({XK_Control_L, XK_r});
  // With Alt added, the combination contains the registered one but is not equal to it, and must
  // not fire.
  kb.tap({XK_Control_L, XK_Alt_L, XK_Shift_L, XK_r});
  // A missing event cannot be waited for; the pause gives an unwanted one time to arrive before
  // the lists are compared.
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> want;
  for (size_t i = 0; i < expected / 2; ++i) {
    want.push_back("CmdOrCtrl+Shift+R Pressed");
    want.push_back("CmdOrCtrl+Shift+R Released");
  }
  EXPECT_EQ(h.states(), want);
}

// While a key is held, X by default reports auto-repeat as pairs of release and press. They must
// be folded into one press at the start and one release at the end.
TEST_F(GlobalShortcut, AHeldKeyPressesOnce) {
  ShortcutHarness h;
  ASSERT_TRUE(h.call("register", {{"shortcuts", {"Alt+F7"}}}).ok);
  Keyboard kb;
  XKeyboardControl repeat{};
  repeat.auto_repeat_mode = AutoRepeatModeOn;
  // The mask names the one field of the structure the server shall read. Repeat is switched on
  // explicitly so that the test does not depend on the session's setting.
  XChangeKeyboardControl(kb.display(), KBAutoRepeatMode, &repeat);
  kb.key(XK_Alt_L, true);
  kb.key(XK_F7, true);
  // Longer than the server's auto-repeat delay: the key repeats meanwhile.
  std::this_thread::sleep_for(1500ms);
  // The key goes up before its modifier, so the release still happens with Alt held.
  kb.key(XK_F7, false);
  kb.key(XK_Alt_L, false);
  ASSERT_TRUE(h.wait_for_states(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.states(), (std::vector<std::string>{"Alt+F7 Pressed", "Alt+F7 Released"}));
}

TEST_F(GlobalShortcut, UnregisterReleasesTheKeys) {
  ShortcutHarness h;
  ASSERT_TRUE(h.call("register", {{"shortcuts", {"Ctrl+Alt+K", "Ctrl+Alt+J"}}}).ok);
  // A second registration from the same page is refused without disturbing the first, which the
  // unregister below still finds.
  auto again = h.call("register", {{"shortcuts", {"Ctrl+Alt+K"}}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, Json("the shortcut Ctrl+Alt+K is already registered"));
  ASSERT_TRUE(h.call("unregister", {{"shortcuts", {"Ctrl+Alt+K"}}}).ok);
  EXPECT_EQ(h.call("is_registered", {{"shortcut", "Ctrl+Alt+K"}}).value, Json(false));
  EXPECT_EQ(h.call("is_registered", {{"shortcut", "Ctrl+Alt+J"}}).value, Json(true));
  Keyboard kb;
  // The released K is tapped first: had its grab stayed, its states would stand ahead of J's and
  // the comparison would fail.
  kb.tap({XK_Control_L, XK_Alt_L, XK_k});
  kb.tap({XK_Control_L, XK_Alt_L, XK_j});
  ASSERT_TRUE(h.wait_for_states(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.states(), (std::vector<std::string>{"Ctrl+Alt+J Pressed", "Ctrl+Alt+J Released"}));
  ASSERT_TRUE(h.call("unregister_all").ok);
  EXPECT_EQ(h.call("is_registered", {{"shortcut", "Ctrl+Alt+J"}}).value, Json(false));
  // Free again for anyone: another registration of the same keys succeeds.
  ShortcutHarness other;
  // The first harness still exists, so the keys must have been freed by unregister_all and not by
  // its destruction.
  EXPECT_TRUE(other.call("register", {{"shortcuts", {"Ctrl+Alt+J"}}}).ok);
}

TEST_F(GlobalShortcut, AGrabOfAnotherProgramIsAClearError) {
  Keyboard other;  // another X client holding the combination
  Display* d = other.display();
  // X lets one client at a time grab a given key and modifier state on a window; a second attempt
  // gets an access error, which the plugin must turn into its answer.
  XGrabKey(d, XKeysymToKeycode(d, XK_r), ControlMask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  // Xlib buffers requests. Without this sync the plugin's own connection could ask for the keys
  // before the rival's grab has reached the server.
  XSync(d, False);
  ShortcutHarness h;
  auto r = h.call("register", {{"shortcuts", {"CmdOrCtrl+Shift+R"}}});
  EXPECT_FALSE(r.ok);
  // The message shows the normalised name, so CmdOrCtrl appears as Ctrl.
  EXPECT_EQ(r.value, Json("the shortcut Ctrl+Shift+R is already taken by another program"));
  EXPECT_EQ(h.call("is_registered", {{"shortcut", "CmdOrCtrl+Shift+R"}}).value, Json(false));
  // Nothing half-grabbed remains: once the other program lets go, the keys are free.
  XUngrabKey(d, XKeysymToKeycode(d, XK_r), ControlMask | ShiftMask, DefaultRootWindow(d));
  // The release too must have reached the server before the plugin tries again.
  XSync(d, False);
  EXPECT_TRUE(h.call("register", {{"shortcuts", {"CmdOrCtrl+Shift+R"}}}).ok);

  auto bad = h.call("register", {{"shortcuts", {"Ctrl+Hyperspace"}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, Json("invalid shortcut \"Ctrl+Hyperspace\": unknown key \"Hyperspace\""));
}

// Under Wayland, grabs on XWayland's root window would only see keys while an X11 program has
// the focus: registering says so instead of answering a shortcut that never fires.
// XWayland's grabs would see keys only while an X11 program has the focus: a Wayland session goes
// to the desktop's portal, and the session's bus here has none.
TEST_F(GlobalShortcut, AWaylandSessionWithoutThePortalIsAClearError) {
  constexpr const char* kNoPortal =
      "global shortcuts on Wayland need the desktop's GlobalShortcuts portal, and this desktop offers none: bind the "
      "command shown in Settings in the desktop's keyboard settings instead";
  struct Case {
    const char* why;
    const char* wayland_display;  // null: unset
    const char* session_type;
    const char* error;  // null: registered
  } cases[] = {
      {"Wayland with XWayland", "wayland-0", "wayland", kNoPortal},
      {"the session type alone says Wayland", nullptr, "wayland", kNoPortal},
      {"X11 started from a console", nullptr, "tty", nullptr},
  };
  // Copied into a string because the pointer from getenv may not outlive the changes below. An
  // empty copy stands for an unset variable when it is restored.
  const std::string type = std::getenv("XDG_SESSION_TYPE") ? std::getenv("XDG_SESSION_TYPE") : "";
  // setenv cannot take a null value, so null is used here to mean that the variable is removed.
  auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    set("WAYLAND_DISPLAY", c.wayland_display);
    set("XDG_SESSION_TYPE", c.session_type);
    // Created after the variables are set, so both its construction and the call see the case's
    // environment. The variables are put back before the first check, so that a failing one does
    // not carry the case's session into later tests.
    ShortcutHarness h;
    auto r = h.call("register", {{"shortcuts", {"Ctrl+Alt+W"}}});
    set("WAYLAND_DISPLAY", nullptr);
    set("XDG_SESSION_TYPE", type.empty() ? nullptr : type.c_str());
    // The X11 case takes a real grab and must give it back before the next harness asks for keys.
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok) << r.value;
      EXPECT_TRUE(h.call("unregister_all").ok);
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(c.error));
    EXPECT_EQ(h.call("is_registered", {{"shortcut", "Ctrl+Alt+W"}}).value, Json(false));
  }
}

}  // namespace
}  // namespace dz
