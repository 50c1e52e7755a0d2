// Analytics in a build without a key: events are dropped, the page command still answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/log.hpp"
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
}

struct CaptureSink : log::Sink {
  explicit CaptureSink(std::vector<std::string>* out) : log::Sink(log::Filter::parse("debug")), out_(out) {}
  void write(const log::Event& e) override {
    if (e.target == "dividavido_zavozaduzo::analytics") out_->push_back(e.message);
  }
  std::vector<std::string>* out_;
};

TEST(Analytics, WithoutAKeyEveryEventIsDroppedAndNothingWaits) {
  test::AppHarness h;
  ASSERT_FALSE(has_analytics_client());
  std::vector<std::string> lines;
  log::reset_for_tests();
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_unique<CaptureSink>(&lines));
  ASSERT_TRUE(log::install(std::move(sinks)));
  track_event(*h.app, "app_started");
  ASSERT_TRUE(shell::call(*h.app, "track_analytics_event", {{"name", "zavozaduzo_started"}}).ok);
  // Off the page's allowlist: refused before the key is even looked at.
  ASSERT_TRUE(shell::call(*h.app, "track_analytics_event", {{"name", "app_started"}}).ok);
  // Nothing was queued, so the flush has nothing to wait for: it ends long before its limit.
  const auto started = std::chrono::steady_clock::now();
  flush_analytics(std::chrono::seconds(30));
  const auto waited = std::chrono::steady_clock::now() - started;
  log::reset_for_tests();
  EXPECT_LT(waited, std::chrono::seconds(10));
  // Nothing was looked up for the dropped events: no identifier was made or saved.
  EXPECT_FALSE(std::filesystem::exists(h.config_file()) &&
               test::read_file(h.config_file()).find("analytics_install_id") != std::string::npos);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"analytics event 'app_started' dropped: no Aptabase key in this build",
                                      "analytics event 'zavozaduzo_started' dropped: no Aptabase key in this build",
                                      "analytics event from the webview dropped: not on the allowlist"}));
}

}  // namespace
}  // namespace dz
