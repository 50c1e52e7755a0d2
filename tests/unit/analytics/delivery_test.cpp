// Delivery to a loopback HTTPS receiver: batches, the answers that keep or drop them, the
// deadline, the opt-out, and the exit-time flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "receiver.hpp"
#include "src/analytics/analytics.hpp"
#include "src/analytics/client.hpp"

namespace dz {
namespace {

using nlohmann::json;
using Answer = test::Receiver::Answer;

void track_numbered(shell::App& app, int from, int to, const std::string& name = "e") {
  for (int i = from; i < to; ++i) track_event(app, name, {{"n", i}});
}

std::vector<int> numbers(const json& events) {
  std::vector<int> out;
  for (const auto& e : events) out.push_back(e["props"].value("n", -1));
  return out;
}

std::vector<int> numbers(const std::vector<json>& events) { return numbers(json(events)); }

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(Delivery, SixtyEventsLeaveInBatchesOf25_25_10InOrder) {
  test::Receiver receiver;
  test::AnalyticsHarness a(receiver.url());
  track_numbered(a.app(), 0, 60);
  flush_analytics(std::chrono::seconds(10));

  const auto batches = receiver.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(numbers(batches[0].events), range(0, 25));
  EXPECT_EQ(numbers(batches[1].events), range(25, 50));
  EXPECT_EQ(numbers(batches[2].events), range(50, 60));
  for (const auto& b : batches) {
    EXPECT_EQ(b.headers.at("App-Key"), test::kTestKey);
    EXPECT_EQ(b.headers.at("Content-Type"), "application/json");
    // Compact: exactly the array's own serialisation.
    EXPECT_EQ(b.body, b.events.dump());
    for (const auto& e : b.events) EXPECT_EQ(e.size(), 5u);
  }
  EXPECT_TRUE(analytics::queued_events_for_tests().empty());

  // An empty queue sends nothing.
  flush_analytics(std::chrono::seconds(10));
  EXPECT_EQ(receiver.batches().size(), 3u);
}

TEST(Delivery, AnswersDecideWhetherABatchIsKept) {
  struct Case {
    int status;
    std::string line;  // logged for the second batch
    bool kept;
  } cases[] = {
      {503, "analytics batch failed: 503 Service Unavailable", true},
      {500, "analytics batch failed: 500 Internal Server Error", true},
      {302, "analytics batch failed: 302 Found", true},
      {400, "analytics batch rejected: 400 Bad Request", false},
      {429, "analytics batch rejected: 429 Too Many Requests", false},
      {202, "", false},
  };
  for (const auto& c : cases) {
    test::AnalyticsLog log;
    std::shared_ptr<test::AnalyticsHarness> a;
    test::Receiver receiver([&](size_t i) {
      Answer answer;
      if (i == 1) {
        answer.status = c.status;
        // Recorded while the delivery runs: it queues behind a batch that goes back.
        answer.before = [&] { track_event(a->app(), "late", {{"n", 100}}); };
      }
      return answer;
    });
    a = std::make_shared<test::AnalyticsHarness>(receiver.url());
    track_numbered(a->app(), 0, 60);
    flush_analytics(std::chrono::seconds(10));

    ASSERT_EQ(receiver.batches().size(), 3u) << c.status;
    std::vector<int> expected = c.kept ? range(25, 50) : std::vector<int>{};
    expected.push_back(100);
    EXPECT_EQ(numbers(analytics::queued_events_for_tests()), expected) << c.status;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.has(c.line)) << c.status;
    }

    // The next delivery sends what was kept; the first and third batches never again.
    flush_analytics(std::chrono::seconds(10));
    const auto batches = receiver.batches();
    std::vector<int> resent;
    for (size_t i = 3; i < batches.size(); ++i)
      for (int n : numbers(batches[i].events)) resent.push_back(n);
    EXPECT_EQ(resent, expected) << c.status;
    EXPECT_TRUE(analytics::queued_events_for_tests().empty()) << c.status;
    a.reset();
  }
}

TEST(Delivery, ADeadlineDuringTheThirdRequestKeepsOnlyLaterEvents) {
  // The first two requests must finish inside the deadline. Each one is a fresh connection (the
  // extra CA forbids reuse) with its own handshake and CA store: on one core shared six ways the
  // third request arrived 0.9-1.3 s in, too close to a deadline of 1.5 s for a busy machine.
  constexpr auto kLimit = std::chrono::seconds(5);
  test::AnalyticsLog log;
  std::shared_ptr<test::AnalyticsHarness> a;
  std::mutex arrivals_lock;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  test::Receiver receiver([&](size_t i) {
    {
      std::lock_guard lock(arrivals_lock);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    Answer answer;
    if (i == 0) answer.status = 503;  // waits in the failed list, and is lost with the rest
    if (i == 2) {
      answer.before = [&] { track_event(a->app(), "late", {{"n", 100}}); };
      answer.hang = true;
    }
    return answer;
  });
  a = std::make_shared<test::AnalyticsHarness>(receiver.url());
  track_numbered(a->app(), 0, 100);
  const auto started = std::chrono::steady_clock::now();
  flush_analytics(kLimit);
  const auto took = std::chrono::steady_clock::now() - started;

  std::string arrived;
  {
    std::lock_guard lock(arrivals_lock);
    for (const auto& t : arrivals)
      arrived += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count()) + " ms ";
  }
  EXPECT_EQ(receiver.batches().size(), 3u) << "requests arrived at " << arrived;  // the fourth was never sent
  EXPECT_EQ(numbers(analytics::queued_events_for_tests()), std::vector<int>{100});
  EXPECT_TRUE(log.has("analytics flush timed out after 5s"));
  // The open request was abandoned rather than waited for.
  EXPECT_LT(took, kLimit + std::chrono::milliseconds(6500));
  a.reset();
}

TEST(Delivery, AnalyticsTurnedOffEmptiesTheQueueWithoutARequest) {
  struct Case {
    const char* what;
    std::function<void(test::AnalyticsHarness&)> turn_off;
  } cases[] = {
      {"setting", [](test::AnalyticsHarness& a) { a.set_setting("analytics_enabled", false); }},
      {"DO_NOT_TRACK", [](test::AnalyticsHarness&) { ::setenv("DO_NOT_TRACK", "1", 1); }},
      {"DIVIDAVIDO_NO_ANALYTICS", [](test::AnalyticsHarness&) { ::setenv("DIVIDAVIDO_NO_ANALYTICS", "", 1); }},
  };
  for (const auto& c : cases) {
    test::Receiver receiver;
    test::AnalyticsHarness a(receiver.url());
    track_numbered(a.app(), 0, 30);
    c.turn_off(a);
    flush_analytics(std::chrono::seconds(10));
    EXPECT_TRUE(receiver.batches().empty()) << c.what;
    EXPECT_TRUE(analytics::queued_events_for_tests().empty()) << c.what;
  }
}

TEST(Delivery, TransportFailuresKeepTheBatch) {
  // One receiver is unreachable; the other shows a certificate that nothing here trusts, since
  // verification stays on.
  test::Receiver untrusted({}, test::TestPki::untrusted());
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"closed port", "https://127.0.0.1:9/api/v0/events"},
      {"untrusted certificate", untrusted.url()},
  };
  for (const auto& c : cases) {
    test::AnalyticsLog log;
    test::AnalyticsHarness a(c.url);
    track_numbered(a.app(), 0, 30);
    flush_analytics(std::chrono::seconds(10));
    EXPECT_EQ(numbers(analytics::queued_events_for_tests()), range(0, 30)) << c.what;
    size_t not_sent = 0;
    for (const auto& l : log.lines())
      if (l.starts_with("analytics batch not sent: ")) ++not_sent;
    EXPECT_EQ(not_sent, 2u) << c.what;
  }
  EXPECT_TRUE(untrusted.batches().empty());
}

TEST(Delivery, TwoFlushesAtOnceNeverSendAnEventTwice) {
  std::promise<void> first_arrived;
  std::atomic<bool> signalled{false};
  std::shared_ptr<test::AnalyticsHarness> a;
  test::Receiver receiver([&](size_t) {
    Answer answer;
    if (!signalled.exchange(true)) {
      first_arrived.set_value();
      // Holds the first request a little, so the second flush starts meanwhile.
      answer.before = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    }
    return answer;
  });
  a = std::make_shared<test::AnalyticsHarness>(receiver.url());
  track_numbered(a->app(), 0, 30);
  std::thread first([] { flush_analytics(std::chrono::seconds(10)); });
  first_arrived.get_future().wait();
  track_numbered(a->app(), 30, 40);
  flush_analytics(std::chrono::seconds(10));
  first.join();
  std::vector<int> sent;
  for (const auto& b : receiver.batches())
    for (int n : numbers(b.events)) sent.push_back(n);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, range(0, 40));
  a.reset();
}

// The exit thread's body delivers, and ends by itself even when the service never answers, so
// the exit sequence's wait of 2.2 s is not the only bound.
TEST(Delivery, ExitFlushDeliversAndEndsWithinItsDeadline) {
  struct Case {
    bool hang;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    test::Receiver receiver([&](size_t) {
      Answer answer;
      answer.hang = c.hang;
      return answer;
    });
    test::AnalyticsHarness a(receiver.url());
    track_event(a.app(), "app_started");
    track_event(a.app(), "app_exited");
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread(analytics_exit_flush, done).detach();
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(8)), std::future_status::ready) << c.hang;
    const auto batches = receiver.batches();
    ASSERT_EQ(batches.size(), 1u) << c.hang;
    EXPECT_EQ(batches[0].names(), (std::vector<std::string>{"app_started", "app_exited"}));
  }
}

}  // namespace
}  // namespace dz
