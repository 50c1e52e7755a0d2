// Typing through XTest into a real X client (the key recorder) on the test session's display.
// gtest first: Xlib's None macro would break its headers.
#include <glib.h>
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/typing/keyboard.hpp"
#include "tests/support/key_recorder.hpp"

namespace dz {
namespace {

using namespace std::chrono_literals;
using platform::typing::type_text;

// Decodes UTF-8 into code points and expects well-formed input, as the literals in this file are.
// For "é", the bytes C3 A9, n is 2, the lead leaves 3, and (3 << 6) | 0x29 gives U+00E9. The size
// of the result is the number of characters the recorder is asked for, which the byte count would
// overstate.
std::u32string u32(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3f);
    out += cp;
    i += size_t(n);
  }
  return out;
}

// Copies the server's whole table, per keysyms for each keycode from lo to hi, so that two calls
// can be compared with ==. The array belongs to the caller and is released with XFree once copied.
std::vector<KeySym> keyboard_map(Display* d) {
  int lo, hi, per;
  XDisplayKeycodes(d, &lo, &hi);
  KeySym* syms = XGetKeyboardMapping(d, KeyCode(lo), hi - lo + 1, &per);
  std::vector<KeySym> out(syms, syms + size_t(hi - lo + 1) * size_t(per));
  XFree(syms);
  return out;
}

// XQueryKeymap fills 32 bytes with one bit per keycode, so any byte that is not zero means that
// some key is down.
bool any_key_down(Display* d) {
  char keys[32];
  XQueryKeymap(d, keys);
  for (char k : keys)
    if (k != 0) return true;
  return false;
}

// Each test borrows the display's real keyboard map, so the fixture records it before typing and
// demands the same map and no pressed key afterwards.
class Typing : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) GTEST_SKIP() << "no X display";
    before = keyboard_map(display);
  }
  // TearDown runs even when SetUp skipped, hence the null check. The map is restored explicitly
  // before the comparison because borrowed keycodes otherwise wait for a timer on the main
  // context, which most tests here never run.
  void TearDown() override {
    if (display == nullptr) return;
    platform::typing::restore_keyboard_map();
    EXPECT_EQ(keyboard_map(display), before) << "the keyboard map was not put back";
    EXPECT_FALSE(any_key_down(display));
    XCloseDisplay(display);
  }
  Display* display = nullptr;
  std::vector<KeySym> before;
};

// Builds n different characters, three code points apart from U+4E00, by writing the three UTF-8
// bytes by hand: U+4E00 becomes E4 B8 80. With n = 400 the last is U+52AD, so all of them stay
// within the three-byte range this encoding needs.
std::string many_distinct_cjk(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const char32_t cp = 0x4e00 + char32_t(i) * 3;
    s += char(0xe0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3f));
    s += char(0x80 | (cp & 0x3f));
  }
  return s;
}

TEST_F(Typing, EveryCharacterArrivesInOrderAndNoKeyStaysDown) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"ascii", "Hello, World! 123 ~`@#$%^&*()_+-={}[]|\\:;\"'<>?,./"},
      {"accented", "café naïve Ærøskøbing Łódź ğüşıöç"},
      {"cjk", "日本語のテキスト、中文文本"},
      {"outside the BMP", "ok 😀 👍🏽 𝄞"},
      {"tab and line feed", "a\tb\nc\n\td"},
      {"repeats of one borrowed key", "ééééé"},
      // More distinct missing characters than there are spare keycodes: several mapping rounds.
      {"many distinct", many_distinct_cjk(400)},
  };
  test::KeyRecorder rec(DZ_KEY_RECORDER);
  ASSERT_TRUE(rec.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = u32(c.text);
    ASSERT_TRUE(type_text(text).has_value());
    auto got = rec.read(text.size());
    EXPECT_EQ(got.text, c.text);
    EXPECT_TRUE(got.held.empty());
    EXPECT_FALSE(got.modifier_state);
  }
}

// The text arrives as given whatever the user locked or switched to: Caps Lock, NumLock, a
// second layout active. The locks and the group are the user's again afterwards.
TEST_F(Typing, LocksAndASecondLayoutDoNotChangeTheText) {
  // Layout rows replace the server's whole map through setxkbmap, so the original is dumped to
  // this file first and loaded back after each such row.
  const std::string saved = testing::TempDir() + "dz-keymap.xkb";
  const std::string display_name = DisplayString(display);
  ASSERT_EQ(std::system(("xkbcomp -w 0 " + display_name + " " + saved + " 2>/dev/null").c_str()), 0);
  // The modifier bit that NumLock uses depends on the keymap, so it is looked up. A result of 0
  // would lock nothing and let the NumLock rows pass without testing anything, hence the
  // assertion.
  const unsigned num_lock = XkbKeysymToModifiers(display, XK_Num_Lock);
  ASSERT_NE(num_lock, 0u);
  struct Case {
    const char* name;
    const char* layouts;  // for setxkbmap; empty keeps the session's own map
    unsigned group;
    unsigned locked;
    std::string text;
  };
  const Case cases[] = {
      {"Caps Lock", "", 0, LockMask, "Hello World café"},
      {"NumLock", "", 0, num_lock, "2026-12-16 1+1=2 *7/8."},
      {"Caps Lock and NumLock", "", 0, LockMask | num_lock, "Ab 9 ÉTÉ été"},
      {"us,de with the second active", "us,de", 1, 0, "zy ZY Zürich; [x] {y} @ \\ ß"},
      {"us,de with the first active", "us,de", 0, 0, "zy ZY [x] {y} @ Zürich"},
      {"us,de, the second and Caps Lock", "us,de", 1, LockMask, "Straße Ärger zy"},
      {"Arabic and accents under Caps Lock", "", 0, LockMask, "مرحبا بالعالم naïve Ærøskøbing"},
      {"an Arabic layout active", "us,ara", 1, 0, "Hello مرحبا zy"},
  };
  test::KeyRecorder rec(DZ_KEY_RECORDER);
  ASSERT_TRUE(rec.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.layouts != '\0') {
      ASSERT_EQ(std::system((std::string("setxkbmap -layout ") + c.layouts).c_str()), 0);
    }
    // The group is locked after the layout is loaded, since group 1 only exists once "us,de" or
    // "us,ara" is in place.
    XkbLockGroup(display, XkbUseCoreKbd, c.group);
    // The mask names both locks and the last argument gives their wanted state, so a row that
    // locks only one also clears the other. With LockMask alone, Caps Lock goes on and NumLock
    // off.
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask | num_lock, c.locked);
    // Waits until the server has handled the requests above, so the locks and the group are in
    // force before typing starts.
    XSync(display, False);
    const auto text = u32(c.text);
    ASSERT_TRUE(type_text(text).has_value());
    auto got = rec.read(text.size());
    EXPECT_EQ(got.text, c.text);
    EXPECT_TRUE(got.held.empty());
    // The state is read before the cleanup below resets it, so these checks see what type_text
    // left behind. Only the two lock bits are compared, and other locked modifiers do not matter.
    XkbStateRec after{};
    ASSERT_EQ(XkbGetState(display, XkbUseCoreKbd, &after), Success);
    EXPECT_EQ(unsigned(after.locked_group), c.group);
    EXPECT_EQ(after.locked_mods & (LockMask | num_lock), c.locked);
    // Back to the session's own map and no locks for the next row (and for the map check at the end).
    platform::typing::restore_keyboard_map();
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask | num_lock, 0);
    XkbLockGroup(display, XkbUseCoreKbd, 0);
    XSync(display, False);
    if (*c.layouts != '\0') {
      ASSERT_EQ(std::system(("xkbcomp -w 0 " + saved + " " + display_name + " 2>/dev/null").c_str()), 0);
    }
  }
  std::remove(saved.c_str());
}

TEST_F(Typing, WaitsForAHeldControlKeyBeforeTheFirstKeystroke) {
  test::KeyRecorder rec(DZ_KEY_RECORDER);
  ASSERT_TRUE(rec.ready());
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  XTestFakeKeyEvent(display, control, True, CurrentTime);
  XSync(display, False);
  // Control is released about 300 ms later from a second thread, because type_text blocks this
  // one. The thread opens its own connection so that the fixture's is not used from two threads.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    Display* other = XOpenDisplay(nullptr);
    XTestFakeKeyEvent(other, control, False, CurrentTime);
    XSync(other, False);
    XCloseDisplay(other);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = type_text(U"copy");
  const auto took = std::chrono::steady_clock::now() - start;
  // The join comes before the first ASSERT, since leaving the test with a joinable thread would
  // end the whole process.
  release.join();
  ASSERT_TRUE(r.has_value());
  // The limit is 50 ms under the release delay because the clock starts only after the thread has
  // been created.
  EXPECT_GE(took, 250ms);
  auto got = rec.read(4);
  // The Control press itself reaches the client; none of the letters carries Control.
  EXPECT_EQ(got.text, "copy");
  EXPECT_FALSE(got.modifier_state);
}

// The wait for modifiers is bounded: with Control still down after 200 ms, typing goes ahead and
// succeeds. The limit of 1500 ms leaves room for a slow machine but catches a wait that ignores
// modifier_wait.
TEST_F(Typing, AControlKeyHeldLongerThanTheWaitDoesNotStopTyping) {
  test::KeyRecorder rec(DZ_KEY_RECORDER);
  ASSERT_TRUE(rec.ready());
  const KeyCode control = XKeysymToKeycode(display, XK_Control_R);
  XTestFakeKeyEvent(display, control, True, CurrentTime);
  XSync(display, False);
  platform::typing::TypingOptions opts;
  opts.modifier_wait = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = type_text(U"x", opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // Control is released before any ASSERT can leave the test, or the key would stay down for
  // TearDown and the tests after it.
  XTestFakeKeyEvent(display, control, False, CurrentTime);
  XSync(display, False);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(rec.read(1).text, "x");
}

TEST_F(Typing, TheBorrowedKeycodesGoBackOnTheirOwn) {
  test::KeyRecorder rec(DZ_KEY_RECORDER);
  ASSERT_TRUE(rec.ready());
  platform::typing::TypingOptions opts;
  opts.restore_delay = 100ms;
  ASSERT_TRUE(type_text(U"ß€", opts).has_value());
  EXPECT_EQ(rec.read(2).text, "ß€");
  // The timer runs on the default main context, which nothing here has run yet.
  EXPECT_NE(keyboard_map(display), before);
  const auto until = std::chrono::steady_clock::now() + 600ms;
  // Runs the main context without blocking for 600 ms, six times the restore delay, so the timer
  // gets its chance to fire. The map must return here without a call to restore_keyboard_map.
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(keyboard_map(display), before);
}

// The keyboard map is the whole session's: a program that ends right after typing must still put
// it back, and late enough that the last keystrokes arrive as typed.
TEST_F(Typing, AnExitRightAfterTypingPutsTheMapBack) {
  test::KeyRecorder rec(DZ_KEY_RECORDER);
  ASSERT_TRUE(rec.ready());
  struct Case {
    const char* name;
    void (*end)();
  } cases[] = {
      {"exit", [] { std::exit(0); }},
      {"_Exit after finishing",
       [] {
         platform::typing::finish_typing();
         std::_Exit(0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Output still buffered here would be copied into the child by fork and printed a second time
    // when std::exit flushes it.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Well inside the restore delay, with no loop to run its timer.
      platform::typing::TypingOptions opts;
      opts.restore_delay = 400ms;
      // Status 2 marks typing that failed in the child, which the parent's status check then
      // reports. Leaving by _Exit also keeps the child from going on with the parent's tests.
      if (!type_text(U"ß€", opts).has_value()) std::_Exit(2);
      c.end();
    }
    int status = 0;
    // The map is only checked once the child has ended, because until then its borrowed keycodes
    // may rightly still be mapped.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(rec.read(2).text, "ß€");
    EXPECT_EQ(keyboard_map(display), before) << "the borrowed keycodes stayed mapped";
  }
}

// Without an X server that holds the focused window, typing is refused with the reason, and no
// keystroke goes anywhere: under Wayland, XWayland's display would take them and type nothing.
TEST(TypingWithoutX, OnlyAnX11SessionIsTypedInto) {
  struct Case {
    const char* why;
    const char* wayland_display;  // null: unset
    const char* session_type;
    bool keep_display;
    const char* text;  // the refusal's start; null: typed
  } cases[] = {
      {"Wayland with XWayland", "wayland-0", "wayland", true,
       "typing needs an X11 session, and this is a Wayland session"},
      {"a Wayland session type alone", nullptr, "wayland", true, "typing needs an X11 session"},
      {"Wayland without XWayland", "wayland-0", nullptr, false,
       "typing needs an X11 display, and this session has none (a Wayland"},
      {"no display at all", nullptr, nullptr, false, "typing needs an X11 display, and this session has none (DISPLAY"},
      {"X11 started from a console", nullptr, "tty", true, nullptr},
  };
  // Copied into a string because the loop changes DISPLAY, after which the pointer from getenv may
  // no longer hold.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (display.empty()) GTEST_SKIP() << "no X display";
  const std::string type = std::getenv("XDG_SESSION_TYPE") ? std::getenv("XDG_SESSION_TYPE") : "";
  // The recorder starts while DISPLAY is still the real one, so it listens there even in the rows
  // that take DISPLAY away from type_text.
  test::KeyRecorder rec(DZ_KEY_RECORDER);
  ASSERT_TRUE(rec.ready());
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
    set("DISPLAY", c.keep_display ? display.c_str() : nullptr);
    // The altered environment covers this call alone. DISPLAY and the session type are put back
    // before the assertions, so a failing row cannot leave its values to later tests.
    auto r = type_text(U"hi");
    set("WAYLAND_DISPLAY", nullptr);
    set("XDG_SESSION_TYPE", type.empty() ? nullptr : type.c_str());
    set("DISPLAY", display.c_str());
    if (c.text == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(rec.read(2).text, "hi");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 matches only at the start, so this is a prefix test; the full wording
    // is checked in session_test.cpp.
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
    // Asks for one character and allows 300 ms for it, so a keystroke sent in spite of the refusal
    // has time to show up.
    EXPECT_EQ(rec.read(1, 300ms).text, "");
  }
}

}  // namespace
}  // namespace dz
