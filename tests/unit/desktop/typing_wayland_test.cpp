// `type_text` in a Wayland session, as the page calls it: through the RemoteDesktop portal's
// stand-in on a private session bus, which records the session calls and every keysym.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/typing/keyboard.hpp"
#include "src/desktop/typing.hpp"
#include "src/recording/typing_permit.hpp"
#include "tests/support/headless_home.hpp"
#include "tests/support/portal_standin.hpp"

namespace dz {
namespace {

using shell::Json;

// The text the recorded keysyms type, checking that each press is followed by its release.
std::u32string typed_text(const std::vector<nlohmann::json>& keys, std::string* fault) {
  std::u32string out;
  for (size_t i = 0; i < keys.size(); i += 2) {
    if (i + 1 >= keys.size() || keys[i]["state"] != 1 || keys[i + 1]["state"] != 0 ||
        keys[i]["keysym"] != keys[i + 1]["keysym"]) {
      *fault = "key " + std::to_string(i / 2) + " is not a press and its release";
      return out;
    }
    const uint32_t sym = keys[i]["keysym"].get<uint32_t>();
    if (sym == 0xff09)
      out += U'\t';
    else if (sym == 0xff0d)
      out += U'\n';
    else
      out += char32_t(sym >= 0x01000000u ? sym - 0x01000000u : sym);
  }
  return out;
}

class TypeTextWayland : public ::testing::Test {
 protected:
  void SetUp() override { (void)recording::take_typing_permit(); }
  testing::AppHarness h;  // first: it points the session bus elsewhere
};

TEST_F(TypeTextWayland, TheTextGivenIsTheTextTypedAndTheDesktopAsksOnce) {
  test::PortalStandIn portal;
  ASSERT_TRUE(portal.ready());
  recording::arm_typing_permit();
  auto first = h.call("type_text", Json{{"text", "a\r\nb ünï 日本 😀\tend"}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_TRUE(first.value.is_null());
  std::string fault;
  EXPECT_EQ(typed_text(portal.calls_named("NotifyKeyboardKeysym"), &fault), U"a\nb ünï 日本 😀\tend");
  EXPECT_EQ(fault, "");

  // A keyboard alone, kept until revoked; the token of the answer is kept for the next session.
  auto select = portal.calls_named("RemoteDesktop.SelectDevices");
  ASSERT_EQ(select.size(), 1u);
  EXPECT_EQ(select[0]["options"], (nlohmann::json{{"types", 1}, {"persist_mode", 2}}));
  const auto token_file = *h.app->paths().config_dir / desktop::kRemoteDesktopTokenFile;
  EXPECT_EQ(testing::read_file(token_file), "restore-1\n");
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(portal.calls_named("Session.Close").size(), 1u);

  // The same recording does not type twice.
  auto again = h.call("type_text", Json{{"text", "again"}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value, "Refusing to type: no dictation recording finished recently");

  // The next dictation restores the permission with the token, and keeps the new one.
  recording::arm_typing_permit();
  ASSERT_TRUE(h.call("type_text", Json{{"text", "x"}}).ok);
  select = portal.calls_named("RemoteDesktop.SelectDevices");
  ASSERT_EQ(select.size(), 2u);
  EXPECT_EQ(select[1]["options"]["restore_token"], "restore-1");
  EXPECT_EQ(testing::read_file(token_file), "restore-2\n");
}

TEST_F(TypeTextWayland, ALongTextIsTypedInFullInOrder) {
  // More keys than the calls kept in flight at once.
  test::PortalStandIn portal;
  ASSERT_TRUE(portal.ready());
  std::string text;
  std::u32string expected;
  for (int i = 0; i < 1500; ++i) {
    text += i % 7 == 0 ? "é" : std::string(1, char('a' + i % 26));
    expected += i % 7 == 0 ? U'é' : char32_t('a' + i % 26);
  }
  recording::arm_typing_permit();
  auto r = h.call("type_text", Json{{"text", text}});
  ASSERT_TRUE(r.ok) << r.value;
  std::string fault;
  EXPECT_EQ(typed_text(portal.calls_named("NotifyKeyboardKeysym"), &fault), expected);
  EXPECT_EQ(fault, "");
}

TEST_F(TypeTextWayland, RefusalsSayWhatToDoAndTypeNothing) {
  const std::string other = "choose \"Copy to clipboard\" as the output mode in Settings > Dictation";
  struct Case {
    const char* why;
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {"no RemoteDesktop portal",
       {"--interfaces", "global-shortcuts"},
       "Failed to type text: typing on Wayland needs the desktop's RemoteDesktop portal, and this desktop offers "
       "none: " +
           other},
      {"the user refuses the permission",
       {"--refuse", "start"},
       "Failed to type text: the desktop did not allow typing: the request was refused or cancelled on the desktop; "
       "allow it when the desktop asks, or " +
           other},
      {"the keyboard is refused",
       {"--refuse", "select"},
       "Failed to type text: the desktop did not offer its keyboard: the request was refused or cancelled on the "
       "desktop"},
      {"a session without the keyboard",
       {"--devices", "0"},
       "Failed to type text: the desktop allowed a session without the keyboard, so nothing can be typed; " + other},
  };
  for (const auto& c : cases) {
    test::PortalStandIn portal(c.flags);
    ASSERT_TRUE(portal.ready()) << c.why;
    recording::arm_typing_permit();
    auto r = h.call("type_text", Json{{"text", "hello"}});
    ASSERT_FALSE(r.ok) << c.why;
    EXPECT_EQ(r.value, c.error) << c.why;
    EXPECT_TRUE(portal.calls_named("NotifyKeyboardKeysym").empty()) << c.why;
  }
}

TEST_F(TypeTextWayland, WithoutASessionBusTheErrorSaysSo) {
  // AppHarness points the bus at a socket that does not exist.
  ::setenv("WAYLAND_DISPLAY", "wayland-dz-test", 1);
  recording::arm_typing_permit();
  auto r = h.call("type_text", Json{{"text", "hello"}});
  ::unsetenv("WAYLAND_DISPLAY");
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(r.value.get<std::string>().starts_with(
      "Failed to type text: typing on Wayland goes through the desktop portal, and cannot connect to the session bus"))
      << r.value;
}

}  // namespace
}  // namespace dz
