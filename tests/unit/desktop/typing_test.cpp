// The checks `type_text` makes before any keystroke: the filter, the length limit and the
// recording's permit.
#include <gtest/gtest.h>

#include "src/desktop/typing.hpp"
#include "src/recording/typing_permit.hpp"
#include "tests/support/headless_home.hpp"

namespace dz {
namespace {

using namespace std::chrono_literals;
using shell::Json;

// Input is UTF-8 bytes and output is one char32_t per character, so the emoji row turns four bytes
// into one element. The NUL row gives its length, since a plain literal would end at "p".
TEST(TypedText, ControlCharactersOtherThanTabAndLineFeedAreDropped) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string out;
  } cases[] = {
      {"carriage return of a CRLF pair", "a\r\nb", U"a\nb"},
      {"tab and line feed kept", "\t\n", U"\t\n"},
      {"C0 controls", std::string("x\x01\x08\x0b\x0c\x1b\x1fy"), U"xy"},
      {"NUL", std::string("p\0q", 3), U"pq"},
      {"delete and C1 controls", "1\x7f\u0080\u0085\u009f2", U"12"},
      {"the first characters past C1 stay", "\u00a0\u00ff", U"\u00a0\u00ff"},
      {"scalar values, not bytes", "é日😀", U"é日😀"},
      {"only controls", "\r\x01\x7f", U""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::filter_typed_text(c.in), c.out) << c.name;
}

// Times are passed in, so the 1800 s limit is tested to the nanosecond without waiting. The limit
// itself is still allowed, and a reading before the arming does not count as expired.
TEST(TypingPermit, LastsExactly1800SecondsAndIsTakenOnce) {
  using recording::arm_typing_permit_at;
  using recording::take_typing_permit_at;
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration after;
    bool allowed;
  } cases[] = {
      {"at once", 0s, true},
      {"exactly 1800 s", 1800s, true},
      {"a nanosecond later", 1800s + 1ns, false},
      {"a clock reading before the arming", -5s, true},
  };
  for (const auto& c : cases) {
    // Taking uses up the permit, so each row arms its own.
    arm_typing_permit_at(t0);
    EXPECT_EQ(take_typing_permit_at(t0 + c.after), c.allowed) << c.name;
    // Asks at t0, a moment that would be allowed if a permit were left, so false also proves that
    // an expired permit was cleared.
    EXPECT_FALSE(take_typing_permit_at(t0)) << c.name << ": the permit is gone either way";
  }
}

// One refused call; permit_left says whether the recording's permit is still there afterwards.
struct Refusal {
  const char* name;
  Json args;
  const char* error_start;
  bool permit_left;
};

TEST(TypeTextCommand, RefusalsAndWhatTheyDoToThePermit) {
  testing::AppHarness h;
  const std::string long_ascii(desktop::kMaxTypedChars + 1, 'a');
  std::string emoji;
  // 50000 emoji are 200000 bytes in UTF-8, so a limit that counted bytes would refuse this text as
  // too long.
  for (size_t i = 0; i < desktop::kMaxTypedChars; ++i) emoji += "😀";
  const Refusal cases[] = {
      {"too long", Json{{"text", long_ascii}}, "Text is too long to type (50000 characters at most)", true},
      {"missing text", Json::object(), "invalid args `text` for command `type_text`", true},
      {"text not a string", Json{{"text", 5}}, "invalid args `text` for command `type_text`", true},
  };
  for (const auto& c : cases) {
    recording::arm_typing_permit();
    auto r = h.call("type_text", c.args);
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value.get<std::string>().rfind(c.error_start, 0), 0u) << c.name << ": " << r.value;
    // The look also takes the permit, so no row leaves one behind and the emoji call below finds
    // none.
    EXPECT_EQ(recording::take_typing_permit(), c.permit_left) << c.name;
  }
  // 50000 emoji are 50000 characters: past the length check, they meet the (empty) permit.
  auto r = h.call("type_text", Json{{"text", emoji}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Refusing to type: no dictation recording finished recently");
}

TEST(TypeTextCommand, OnlyControlCharactersTypeNothingAtOnceAndTakeThePermit) {
  testing::AppHarness h;
  recording::arm_typing_permit();
  const auto start = std::chrono::steady_clock::now();
  auto r = h.call("type_text", Json{{"text", "\r\x01\x1b"}});
  EXPECT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value.is_null());
  // Real typing is preceded by a pause; finishing within 90 ms shows it was skipped. The permit is
  // used up all the same, as the last check shows.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms) << "no pause for nothing to type";
  EXPECT_FALSE(recording::take_typing_permit());
}

}  // namespace
}  // namespace dz
