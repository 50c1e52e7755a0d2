// Session identifiers follow the UTC day; the environment can turn analytics off.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "src/analytics/session.hpp"

namespace dz::analytics {
namespace {

using namespace std::chrono;

sys_time<milliseconds> at(int y, unsigned m, unsigned d, int h, int min, int s, int ms) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s) + milliseconds(ms);
}

TEST(Session, IdChangesAtMidnightUtcOnly) {
  const auto before = compute_session_id("inst", "KEY", at(2025, 3, 4, 23, 59, 59, 999));
  const auto morning = compute_session_id("inst", "KEY", at(2025, 3, 4, 0, 0, 0, 0));
  const auto after = compute_session_id("inst", "KEY", at(2025, 3, 5, 0, 0, 0, 0));
  EXPECT_EQ(before.size(), 36u);
  EXPECT_EQ(before.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(before, morning);
  EXPECT_NE(before, after);
  EXPECT_NE(before, compute_session_id("other", "KEY", at(2025, 3, 4, 12, 0, 0, 0)));
  EXPECT_NE(before, compute_session_id("inst", "KEY2", at(2025, 3, 4, 12, 0, 0, 0)));
  // SHA-256("instKEY2025-03-04"), cut to 36 digits.
  EXPECT_EQ(before, compute_session_id("instKEY", "", at(2025, 3, 4, 8, 0, 0, 0)));
}

TEST(Session, TimestampHasMillisecondsAndZ) {
  EXPECT_EQ(format_timestamp(at(2025, 3, 4, 5, 6, 7, 89)), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(format_timestamp(at(2025, 12, 31, 23, 59, 59, 0)), "2025-12-31T23:59:59.000Z");
}

TEST(Session, EnvironmentOptOut) {
  struct Case {
    std::map<std::string, std::string> env;
    bool allowed;
  } cases[] = {
      {{}, true},
      {{{"DIVIDAVIDO_NO_ANALYTICS", ""}}, false},
      {{{"DIVIDAVIDO_NO_ANALYTICS", "0"}}, false},
      {{{"DIVIDAVIDO_NO_ANALYTICS", "\xff"}}, true},
      {{{"DO_NOT_TRACK", " False "}}, true},
      {{{"DO_NOT_TRACK", ""}}, true},
      {{{"DO_NOT_TRACK", "0"}}, true},
      {{{"DO_NOT_TRACK", "OFF"}}, true},
      {{{"DO_NOT_TRACK", "no"}}, true},
      {{{"DO_NOT_TRACK", "1"}}, false},
      {{{"DO_NOT_TRACK", "true"}}, false},
      {{{"DO_NOT_TRACK", "yes"}}, false},
      {{{"DO_NOT_TRACK", "\xff"}}, true},
      {{{"DO_NOT_TRACK", "0"}, {"DIVIDAVIDO_NO_ANALYTICS", "no"}}, false},
  };
  for (const auto& c : cases) {
    const bool allowed = environment_allows_analytics([&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(allowed, c.allowed) << (c.env.empty() ? "" : c.env.begin()->first + "=" + c.env.begin()->second);
  }
}

}  // namespace
}  // namespace dz::analytics
