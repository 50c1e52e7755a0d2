// Capture with a client: the event's form, the opt-out rules, the identifiers and the queue.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "receiver.hpp"
#include "shell/core_plugins.hpp"
#include "src/analytics/analytics.hpp"
#include "src/analytics/client.hpp"
#include "src/analytics/scrub.hpp"
#include "src/analytics/session.hpp"
#include "src/core/app_info.hpp"
#include "src/settings/config.hpp"

namespace dz {
namespace {

using nlohmann::json;
using namespace std::chrono;

// No request is made by capture: the address is never dialled.
constexpr const char* kUnusedUrl = "https://127.0.0.1:9/api/v0/events";

// The third group starts with 4 for the version and the fourth with 8, 9, a or b for the variant.
// Capitals do not match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A UTC moment from calendar parts: at(2025, 3, 4, 5, 6, 7, 89) is 05:06:07.089 on 4 March 2025.
sys_time<milliseconds> at(int y, unsigned m, unsigned d, int h, int min, int s, int ms) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s) + milliseconds(ms);
}

// Reading does not empty the queue: a second call in the same test returns the earlier events
// again, followed by the new ones.
std::vector<json> queued() { return analytics::queued_events_for_tests(); }

TEST(Capture, EventCarriesTheServiceFormAndTheCommonProperties) {
  test::AnalyticsHarness a(kUnusedUrl);
  const auto moment = at(2025, 3, 4, 5, 6, 7, 89);
  // A fixed clock lets the timestamp and the session identifier be compared exactly.
  analytics::set_clock_for_tests([moment] { return moment; });
  track_event(a.app(), "app_started");

  const auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  // The five are timestamp, eventName, sessionId, systemProps and props; the count catches a field
  // added by accident.
  EXPECT_EQ(e.size(), 5u) << e.dump();
  EXPECT_EQ(e["timestamp"], "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(e["eventName"], "app_started");
  const std::string install_id = e["props"]["install_id"];
  EXPECT_TRUE(std::regex_match(install_id, kUuidV4)) << install_id;
  // The session identifier can be worked out again from the install identifier, the key and the
  // moment, so no stored session is needed to check it.
  EXPECT_EQ(e["sessionId"], analytics::compute_session_id(install_id, test::kTestKey, moment));
  EXPECT_EQ(e["props"], (json{{"app_commit", std::string(app_info::kCommitHash)}, {"install_id", install_id}}));
  EXPECT_EQ(std::string(app_info::kCommitHash).size(), 7u);

  const json& sys = e["systemProps"];
  EXPECT_EQ(sys["isDebug"], false);
  EXPECT_EQ(sys["engineName"], "WebKitGTK");
  EXPECT_EQ(sys["sdkVersion"], "dividavido-transcribe@1.0.0");
  EXPECT_EQ(sys["appVersion"], std::string(app_info::kVersion));
  // These depend on the machine, so only their type is checked. With the four fixed values above
  // they make up the 8 counted below.
  for (const char* key : {"osName", "osVersion", "locale", "engineVersion"}) EXPECT_TRUE(sys[key].is_string()) << key;
  EXPECT_FALSE(sys["osName"].get<std::string>().empty());
  EXPECT_EQ(sys.size(), 8u) << sys.dump();

  // Written through the settings store, so the file holds it as well.
  EXPECT_EQ(a.settings_file()["analytics_install_id"], install_id);
}

TEST(Capture, PropertiesAreTakenOverCompletedAndScrubbed) {
  // Set to fit the path in raw, so the result does not depend on who runs the test.
  test::ScopedEnv home("HOME", "/home/tester");
  test::ScopedEnv user("USER", "tester");
  test::AnalyticsHarness a(kUnusedUrl);
  // The file name holds a space: the whole of "/home/tester/Music/take 1.wav" must become <path>,
  // with the text from the colon on left alone.
  const std::string raw = "failed to open /home/tester/Music/take 1.wav: permission denied";
  struct Case {
    const char* what;
    json props;
    json expected;  // without the common properties, which are checked apart
  } cases[] = {
      {"null", json(nullptr), json::object()},
      {"array", json::array({1, 2}), json::object()},
      {"number", json(7), json::object()},
      {"empty", json::object(), json::object()},
      {"plain", {{"subcommand", "serve"}, {"exit_code", -1}}, {{"subcommand", "serve"}, {"exit_code", -1}}},
      {"error text", {{"error_message", raw}}, {{"error_message", "failed to open <path>: permission denied"}}},
      {"error number", {{"error_message", 42}}, {{"error_message", 42}}},
      {"other keys keep paths", {{"model_name", "/home/tester/m.bin"}}, {{"model_name", "/home/tester/m.bin"}}},
  };
  // Each case needs an empty queue and a started client, hence the reset and new start on the same
  // harness; otherwise the second case would find two events.
  for (const auto& c : cases) {
    analytics::reset_for_tests();
    start_analytics(a.app(), {test::kTestKey, kUnusedUrl});
    track_event(a.app(), "e", c.props);
    const auto events = queued();
    ASSERT_EQ(events.size(), 1u) << c.what;
    json props = events[0]["props"];
    EXPECT_EQ(props["app_commit"], std::string(app_info::kCommitHash)) << c.what;
    EXPECT_TRUE(props["install_id"].is_string()) << c.what;
    // Checked above, then taken out, so that what is left can be compared whole with the expected
    // properties.
    props.erase("app_commit");
    props.erase("install_id");
    EXPECT_EQ(props, c.expected) << c.what;
    // Searches the whole event, not just its properties. The case that keeps a path uses
    // /home/tester/m.bin, which this text does not match.
    EXPECT_EQ(events[0].dump().find("/home/tester/Music"), std::string::npos) << c.what;
  }

  // A caller's own common properties stay as they are.
  analytics::reset_for_tests();
  start_analytics(a.app(), {test::kTestKey, kUnusedUrl});
  track_event(a.app(), "e", {{"app_commit", "caller1"}, {"install_id", "caller-id"}});
  const auto events = queued();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["props"], (json{{"app_commit", "caller1"}, {"install_id", "caller-id"}}));
  // The session still follows the real install identifier, not the caller's.
  const auto saved = a.setting("analytics_install_id");
  // The real identifier is made and saved even though the caller's own value took its place in the
  // properties.
  ASSERT_TRUE(saved && saved->is_string());
  EXPECT_EQ(events[0]["sessionId"],
            analytics::compute_session_id(saved->get<std::string>(), test::kTestKey, system_clock::now()));
}

TEST(Capture, OptOutByEnvironmentAndSetting) {
  struct Case {
    // No value removes the variable, while "" sets it empty. Here being set is enough to opt out,
    // so "" and "0" both stop events.
    std::optional<std::string> no_analytics;
    // This one is read by value: "", "off" and " False " leave analytics on, whatever the case and
    // the spaces around, while "1", "true" and "yes" turn it off.
    std::optional<std::string> do_not_track;
    // With no setting stored analytics is on. Once one is stored only the JSON value true allows
    // it: the text "true", the number 1 and null all count as off.
    std::optional<json> setting;
    bool queued;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true},
      {std::nullopt, std::nullopt, json(true), true},
      {std::nullopt, std::nullopt, json(false), false},
      {std::nullopt, std::nullopt, json("true"), false},
      {std::nullopt, std::nullopt, json(1), false},
      {std::nullopt, std::nullopt, json(nullptr), false},
      {"", std::nullopt, std::nullopt, false},
      {"0", std::nullopt, std::nullopt, false},
      {std::nullopt, " False ", std::nullopt, true},
      {std::nullopt, "", std::nullopt, true},
      {std::nullopt, "off", std::nullopt, true},
      {std::nullopt, "1", std::nullopt, false},
      {std::nullopt, "true", std::nullopt, false},
      {std::nullopt, "yes", std::nullopt, false},
      // The environment outranks a setting that allows analytics.
      {std::nullopt, "1", json(true), false},
  };
  for (const auto& c : cases) {
    const std::string what =
        c.no_analytics.value_or("-") + "|" + c.do_not_track.value_or("-") + "|" + (c.setting ? c.setting->dump() : "-");
    test::AnalyticsHarness a(kUnusedUrl);
    // Both variables are set or removed in each case, so an opt-out in the environment of whoever
    // runs the tests cannot change the outcome.
    test::ScopedEnv no_analytics("DIVIDAVIDO_NO_ANALYTICS", c.no_analytics);
    test::ScopedEnv do_not_track("DO_NOT_TRACK", c.do_not_track);
    if (c.setting) a.set_setting("analytics_enabled", *c.setting);
    EXPECT_EQ(is_analytics_enabled(a.app()), c.queued) << what;
    track_event(a.app(), "app_started");
    EXPECT_EQ(queued().size(), c.queued ? 1u : 0u) << what;
    // A dropped event creates no identifier.
    if (!c.queued) {
      EXPECT_FALSE(a.setting("analytics_install_id").has_value()) << what;
    }
  }
}

// The Privacy switch writes "analytics_enabled" through the page's store plugin: the next event
// sees it, with nothing cached in between.
TEST(Capture, ThePagesSwitchReachesTheNextEvent) {
  test::AnalyticsHarness a(kUnusedUrl);
  // The page's plugin and the analytics code both reach the settings through open_config_store,
  // which is how a write by one is seen by the other.
  shell::register_store_plugin(a.app(), kConfigFileName, [&a] { return open_config_store(a.app()); });
  // Must return nothing, because a failed ASSERT_TRUE returns from the function it stands in: it
  // leaves this lambda, not the test.
  const auto store_call = [&a](const char* cmd, json args) {
    args["path"] = kConfigFileName;
    const auto r = shell::call(a.app(), std::string("plugin:store|") + cmd, args);
    ASSERT_TRUE(r.ok) << cmd << " " << r.value.dump();
  };
  track_event(a.app(), "first");
  store_call("set", {{"key", "analytics_enabled"}, {"value", false}});
  store_call("save", json::object());
  track_event(a.app(), "while_off");
  // The command still answers ok while the switch is off; only the queue shows that the event was
  // dropped.
  ASSERT_TRUE(shell::call(a.app(), "track_analytics_event", {{"name", "zavozaduzo_started"}}).ok);
  store_call("set", {{"key", "analytics_enabled"}, {"value", true}});
  store_call("save", json::object());
  ASSERT_TRUE(shell::call(a.app(), "track_analytics_event",
                          {{"name", "zavozaduzo_started"}, {"props", {{"source", "main"}, {"path", "/x"}}}})
                  .ok);
  const auto events = queued();
  // Four events were reported, two of them while the switch was off, so the first and the last
  // remain.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["eventName"], "first");
  EXPECT_EQ(events[1]["eventName"], "zavozaduzo_started");
  // The allowlist ran first: the unlisted property is gone, the listed one kept.
  EXPECT_EQ(events[1]["props"].value("source", ""), "main");
  EXPECT_FALSE(events[1]["props"].contains("path"));
}

TEST(Capture, InstallIdentifierFoundOrMadeAndSaved) {
  // A stored string that is not empty is used as it stands, with no check for the UUID form. An
  // empty string, another type, null or nothing stored leads to a new identifier.
  struct Case {
    std::optional<json> stored;
    std::optional<std::string> used;  // none: a new UUID, saved
  } cases[] = {
      {json("abc"), "abc"},          {json("ABC-not-a-uuid"), "ABC-not-a-uuid"},
      {json(""), std::nullopt},      {json(42), std::nullopt},
      {json(nullptr), std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string what = c.stored ? c.stored->dump() : "absent";
    test::AnalyticsHarness a(kUnusedUrl);
    if (c.stored) a.set_setting("analytics_install_id", *c.stored);
    track_event(a.app(), "one");
    // The second event shows that the identifier is found again and not made anew each time.
    track_event(a.app(), "two");
    const auto events = queued();
    ASSERT_EQ(events.size(), 2u) << what;
    const std::string id = events[0]["props"]["install_id"];
    EXPECT_EQ(events[1]["props"]["install_id"], id) << what;
    EXPECT_EQ(events[1]["sessionId"], events[0]["sessionId"]) << what;
    if (c.used) {
      EXPECT_EQ(id, *c.used) << what;
    } else {
      EXPECT_TRUE(std::regex_match(id, kUuidV4)) << what << " " << id;
      EXPECT_EQ(a.settings_file()["analytics_install_id"], id) << what;
    }
  }
}

TEST(Capture, UnsavableIdentifierFallsBackPerProcessAndIsTriedAgain) {
  test::AnalyticsHarness a(kUnusedUrl);
  test::AnalyticsLog log;
  // Opened while the folder still exists, so that what fails later is the save and not the
  // opening.
  ASSERT_TRUE(open_config_store(a.app()).has_value());
  // The store stays open, but a file stands where its folder was: the save cannot write.
  std::filesystem::remove_all(a.h.config_dir());
  test::write_file(a.h.config_dir(), "not a folder");
  track_event(a.app(), "one");
  track_event(a.app(), "two");
  auto events = queued();
  ASSERT_EQ(events.size(), 2u);
  const std::string fallback = events[0]["props"]["install_id"];
  EXPECT_TRUE(std::regex_match(fallback, kUuidV4)) << fallback;
  // Both events carry the same fallback, so it is kept in memory for the process and not made per
  // event.
  EXPECT_EQ(events[1]["props"]["install_id"], fallback);
  EXPECT_EQ(events[0]["sessionId"], analytics::compute_session_id(fallback, test::kTestKey, system_clock::now()));
  // A failed save must not leave the identifier in the settings either, or a later event would
  // take it for a saved one and not try again.
  EXPECT_FALSE(a.setting("analytics_install_id").has_value());
  size_t failures = 0;
  for (const auto& l : log.lines())
    if (l.starts_with("analytics install id could not be persisted: ")) ++failures;
  // One failure for each of the two events: the save is tried anew every time, even with a
  // fallback at hand.
  EXPECT_EQ(failures, 2u);

  // Once the folder is back, the next event saves a new identifier of its own.
  std::filesystem::remove(a.h.config_dir());
  std::filesystem::create_directories(a.h.config_dir());
  track_event(a.app(), "three");
  events = queued();
  ASSERT_EQ(events.size(), 3u);
  const std::string saved = events[2]["props"]["install_id"];
  // The fallback is not carried over into the settings: the first save that works stores a fresh
  // identifier, and the session changes with it.
  EXPECT_NE(saved, fallback);
  EXPECT_EQ(a.settings_file()["analytics_install_id"], saved);
}

TEST(Capture, ConcurrentFirstEventsShareOneIdentifier) {
  test::AnalyticsHarness a(kUnusedUrl);
  std::vector<std::thread> threads;
  // 8 threads with 20 events each give 160, well under the queue's limit of 1000, so none may be
  // missing.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&a] {
      for (int i = 0; i < 20; ++i) track_event(a.app(), "e");
    });
  for (auto& t : threads) t.join();
  const auto events = queued();
  ASSERT_EQ(events.size(), 160u);
  std::set<std::string> ids;
  for (const auto& e : events) ids.insert(e["props"]["install_id"].get<std::string>());
  // Finding, making and saving the identifier has to act as one step. If two threads could both
  // find none, each would make its own and this set would hold more than one.
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(a.settings_file()["analytics_install_id"], *ids.begin());
}

TEST(Capture, QueueKeepsTheNewestThousand) {
  test::AnalyticsHarness a(kUnusedUrl);
  // Numbered 0 to 1000, one more than the queue holds: event 0 is pushed out, so the front is 1
  // and the back 1000.
  for (int i = 0; i < 1001; ++i) track_event(a.app(), "e", {{"n", i}});
  const auto events = queued();
  ASSERT_EQ(events.size(), 1000u);
  EXPECT_EQ(events.front()["props"]["n"], 1);
  EXPECT_EQ(events.back()["props"]["n"], 1000);
}

TEST(Capture, SessionChangesAtMidnightUtc) {
  test::AnalyticsHarness a(kUnusedUrl);
  // The first two moments are almost 24 hours apart but on the same UTC day; the third comes 1 ms
  // after the second, on the next day. So the date decides, not the time passed.
  std::vector<sys_time<milliseconds>> moments = {at(2025, 3, 4, 0, 0, 0, 0), at(2025, 3, 4, 23, 59, 59, 999),
                                                 at(2025, 3, 5, 0, 0, 0, 0)};
  for (const auto& m : moments) {
    analytics::set_clock_for_tests([m] { return m; });
    track_event(a.app(), "tick");
  }
  const auto events = queued();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["sessionId"], events[1]["sessionId"]);
  EXPECT_NE(events[1]["sessionId"], events[2]["sessionId"]);
  EXPECT_EQ(events[1]["timestamp"], "2025-03-04T23:59:59.999Z");
  EXPECT_EQ(events[2]["timestamp"], "2025-03-05T00:00:00.000Z");
  // 36 is the length of a UUID in text: 32 hex digits and 4 hyphens.
  for (const auto& e : events) EXPECT_EQ(e["sessionId"].get<std::string>().size(), 36u);
}

TEST(Capture, LocaleTags) {
  // The encoding after the dot and the modifier after the @ are cut and the underscore becomes a
  // hyphen: "ar_EG.UTF-8@latin" gives "ar-EG". "C", "POSIX" and an empty value name no language
  // and fall back to "en-US", and so does "C.UTF-8", encoding and all.
  struct Case {
    const char* posix;
    const char* tag;
  } cases[] = {
      {"de_DE.UTF-8", "de-DE"},
      {"ar_EG.UTF-8@latin", "ar-EG"},
      {"fr", "fr"},
      {"C", "en-US"},
      {"POSIX", "en-US"},
      {"", "en-US"},
      {"C.UTF-8", "en-US"},
  };
  for (const auto& c : cases) EXPECT_EQ(analytics::locale_tag(c.posix), c.tag) << c.posix;
}

}  // namespace
}  // namespace dz
