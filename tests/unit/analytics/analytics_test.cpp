// Analytics in a build without a key: events are dropped, the page command still answers.
#include <gtest/gtest.h>

#include "src/analytics/analytics.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

TEST(Analytics, PageEventsAnswerNullAndBadCallsAreArgumentErrors) {
  test::AppHarness h;
  struct Case {
    shell::Json args;
    bool ok;
  } cases[] = {
      {{{"name", "export_done"}, {"props", {{"format", "srt"}}}}, true},
      {{{"name", "export_done"}}, true},
      {{{"name", "x"}, {"props", 5}}, true},
      {{{"props", shell::Json::object()}}, false},
      {{{"name", 1}}, false},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, "track_analytics_event", c.args);
    ASSERT_TRUE(r.answered) << c.args.dump();
    EXPECT_EQ(r.ok, c.ok) << c.args.dump();
    if (c.ok) {
      EXPECT_TRUE(r.value.is_null());
    }
  }
  static_assert(!kHasAnalyticsKey);
  track_event(*h.app, "app_started");
  flush_analytics(std::chrono::seconds(5));  // nothing queued: returns at once
}

}  // namespace
}  // namespace dz
