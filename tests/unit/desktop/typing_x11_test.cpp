// `type_text` as the page calls it, typing into a real X client under the session's display.
#include <gtest/gtest.h>

#include "platform/typing/keyboard.hpp"
#include "src/desktop/typing.hpp"
#include "src/recording/typing_permit.hpp"
#include "tests/support/headless_home.hpp"
#include "tests/support/key_recorder.hpp"

namespace dz {
namespace {

using shell::Json;

class TypeTextX11 : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, though TearDown still follows. Taking the
  // permit here throws away one left armed earlier in the process, so a test starts with no right
  // to type until it arms one itself.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    (void)recording::take_typing_permit();
  }
  void TearDown() override { platform::typing::restore_keyboard_map(); }
};

TEST_F(TypeTextX11, OneRecordingTypesOnce) {
  testing::AppHarness h;
  test::KeyRecorder rec(DZ_KEY_RECORDER);
  ASSERT_TRUE(rec.ready());
  recording::arm_typing_permit();
  auto first = h.call("type_text", Json{{"text", "a\r\nb ünï 日本 😀\tend"}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_TRUE(first.value.is_null());
  // The first call used up the permit, so the same command is now refused although nothing else
  // changed; one arming pays for one call.
  auto second = h.call("type_text", Json{{"text", "again"}});
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.value, "Refusing to type: no dictation recording finished recently");
  auto got = rec.read(17);
  EXPECT_EQ(got.text, "a\nb ünï 日本 😀\tend");
  EXPECT_TRUE(got.held.empty());
}

TEST_F(TypeTextX11, TheLimitItselfIsTypedInFull) {
  testing::AppHarness h;
  test::KeyRecorder rec(DZ_KEY_RECORDER);
  ASSERT_TRUE(rec.ready());
  // 50000 characters after filtering: the carriage return does not count.
  std::string text;
  // The repeating alphabet makes neighbouring characters differ, so a lost or swapped one changes
  // the text.
  for (size_t i = 0; i < desktop::kMaxTypedChars; ++i) text += char('a' + i % 26);
  recording::arm_typing_permit();
  auto r = h.call("type_text", Json{{"text", text + "\r"}});
  ASSERT_TRUE(r.ok) << r.value;
  auto got = rec.read(text.size(), std::chrono::milliseconds(5000));
  EXPECT_EQ(got.text.size(), text.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
  EXPECT_TRUE(got.text == text) << "characters lost or reordered";
  EXPECT_TRUE(got.held.empty());
}

}  // namespace
}  // namespace dz
