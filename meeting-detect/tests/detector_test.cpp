// Classification, the Meet title test, one detection pass and the detector loop's debounce, over
// substitute sources and a clock that jumps to each deadline.
#include <gtest/gtest.h>

#include <thread>

#include "meeting-detect/detector.hpp"
#include "meeting-detect/tests/fake_system.hpp"
#include "meeting-detect/window_title.hpp"

namespace dz::meeting {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FakeClock;
using testing::FakeSystem;
using testing::FakeWindow;
using testing::Scene;

// Splits at "/" alone, so the Windows path in the table below becomes its own name, backslashes
// included, and the classifier has to find Zoom.exe in it.
MicrophoneUser desktop(std::string path) {
  const auto cut = path.find_last_of('/');
  return MicrophoneUser{cut == std::string::npos ? path : path.substr(cut + 1), path, std::nullopt, std::nullopt};
}
// The same shape that LinuxMeetingSystem gives a sandboxed application: the id as both name and
// package id, with no path.
MicrophoneUser packaged(std::string id) { return MicrophoneUser{id, std::nullopt, id, std::nullopt}; }

TEST(ClassifyMeetingApp, TablesWithTheLinuxNames) {
  // An empty kind means the user must not count as a meeting application.
  struct Case {
    MicrophoneUser user;
    std::optional<MeetingAppKind> kind;
  };
  // Hits stand beside near misses: msteams_8wekyb3d8bbwe is Teams but msteams_1.2 is nothing, and
  // /opt/zoom/zoom is Zoom but /usr/bin/zoomer is nothing. Looser matching would break the second
  // of each pair.
  const Case cases[] = {
      {desktop("/opt/zoom/zoom"), MeetingAppKind::Zoom},
      {desktop("/opt/zoom/ZoomLauncher"), MeetingAppKind::Zoom},
      {desktop("C:\\Program Files\\Zoom\\bin\\Zoom.exe"), MeetingAppKind::Zoom},
      {MicrophoneUser{"Zoom Meetings", std::nullopt, std::nullopt, std::nullopt}, MeetingAppKind::Zoom},
      {packaged("us.zoom.Zoom"), MeetingAppKind::Zoom},
      {packaged("us.zoom.xos"), MeetingAppKind::Zoom},
      {packaged("com.microsoft.Teams"), MeetingAppKind::Teams},
      {packaged("MSTeams_1.2_8wekyb3d8bbwe"), MeetingAppKind::Teams},
      {packaged("msteams_8wekyb3d8bbwe"), MeetingAppKind::Teams},  // prefix and suffix may share the "_"
      {packaged("msteams_1.2"), std::nullopt},
      {desktop("/usr/bin/teams-for-linux"), std::nullopt},
      {desktop("/usr/share/microsoft/ms-teams"), MeetingAppKind::Teams},
      {packaged("com.google.Chrome"), MeetingAppKind::Browser},
      {packaged("com.google.ChromeDev"), MeetingAppKind::Browser},
      {packaged("org.chromium.Chromium"), MeetingAppKind::Browser},
      {packaged("com.microsoft.Edge"), MeetingAppKind::Browser},
      {packaged("org.mozilla.firefox"), MeetingAppKind::Browser},
      {packaged("com.brave.Browser"), MeetingAppKind::Browser},
      {desktop("/usr/lib/chromium/chromium"), MeetingAppKind::Browser},
      {desktop("/usr/bin/chromium-browser"), MeetingAppKind::Browser},
      {desktop("/usr/lib/firefox-esr/firefox-esr"), MeetingAppKind::Browser},
      {desktop("/usr/lib/firefox/firefox-bin"), MeetingAppKind::Browser},
      {desktop("/opt/microsoft/msedge/microsoft-edge"), MeetingAppKind::Browser},
      {desktop("/opt/brave.com/brave/brave-browser"), MeetingAppKind::Browser},
      {desktop("/opt/google/chrome/chrome"), MeetingAppKind::Browser},
      // trimmed of Unicode white space, ASCII capitals lowered, nothing else folded
      {MicrophoneUser{"\u00a0 ZOOM \t", std::nullopt, std::nullopt, std::nullopt}, MeetingAppKind::Zoom},
      {MicrophoneUser{"Z\u00d6OM", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {desktop("/usr/bin/zoomer"), std::nullopt},
      {desktop("/usr/bin/parecord"), std::nullopt},
      // a package id that is none of ours falls through to the name
      {MicrophoneUser{"firefox", std::nullopt, "org.example.App", std::nullopt}, MeetingAppKind::Browser},
  };
  for (const auto& c : cases) {
    // The message prints name, path and package id, since any of them may have decided the result;
    // "-" marks an absent one.
    EXPECT_EQ(classify_meeting_app(c.user), c.kind)
        << c.user.name << " / " << c.user.executable_path.value_or("-") << " / " << c.user.package_id.value_or("-");
  }
}

TEST(MeetingTitle, OnlyMeetCallWindows) {
  struct Case {
    std::string title;
    bool meet;
  };
  // Two forms count: "Meet", a space, a hyphen or en dash and more text, or exactly "Google Meet"
  // once outer white space is trimmed. Case matters, and "Meet" alone is not enough.
  const Case cases[] = {
      {"Meet - abc-defg-hij", true},
      {"Meet \u2013 abc", true},
      {"Google Meet ", true},
      {"  Google Meet", true},
      {"\u2003Google Meet\u00a0", true},
      {"meet", false},
      {"Meet", false},
      {"meet - abc", false},
      {"Google Meet call", false},
      {"Meet-abc", false},
      {"Meet \xff - abc", false},
      {"Meet - \xff", true},  // ill-formed bytes after the prefix are read leniently
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_meeting_title(c.title), c.meet) << c.title;
}

// Scenes: who is on the microphone, which processes run, which windows are up.
Scene zoom() { return Scene{{desktop("/opt/zoom/zoom")}, {}, {}}; }
Scene teams() { return Scene{{packaged("com.microsoft.Teams")}, {}, {}}; }
// Holds the microphone without being a meeting application, which separates "busy" from "in a
// meeting".
Scene other_recorder() { return Scene{{desktop("/usr/bin/arecord")}, {}, {}}; }
constexpr const char* kFirefox = "/usr/lib/firefox-esr/firefox-esr";
// Window 2 carries the title under test and belongs to 4243, whose path differs from the
// microphone user's in case, so it is found only by a comparison that ignores case. Window 1 is a
// decoy: a Meet title owned by bash. Process 4300 has no path and must match nothing.
Scene browser(std::string title) {
  return Scene{{desktop(kFirefox)},
               {{100, "/usr/bin/bash"}, {4242, kFirefox}, {4243, "/USR/LIB/FIREFOX-ESR/FIREFOX-ESR"}, {4300, {}}},
               {{1, 100, "Meet - xyz"}, {2, 4243, std::move(title)}}};
}
// Appends b after a without merging. Listing the weaker source first, as in both(teams(), zoom()),
// shows that the expected winner doesn't come from the order of the users.
Scene both(Scene a, const Scene& b) {
  a.users.insert(a.users.end(), b.users.begin(), b.users.end());
  a.processes.insert(a.processes.end(), b.processes.begin(), b.processes.end());
  a.windows.insert(a.windows.end(), b.windows.begin(), b.windows.end());
  return a;
}

// busy means that somebody records, browser that a browser is among them. Both can be true with no
// meeting active.
MeetingDetectionResult result(bool active, std::optional<MeetingSource> s, bool busy, bool browser) {
  return MeetingDetectionResult{active, s, busy, browser};
}

TEST(DetectMeetingOnce, Passes) {
  struct Case {
    const char* why;
    Scene scene;
    bool scan_titles;
    MeetingDetectionResult expected;
  };
  // Zoom wins over Teams, and either wins over Meet. Without the title scan Meet can't be
  // recognised, yet both flags are still set. The packaged browser has no executable path to match
  // against process 4242, so its "Google Meet" window doesn't count.
  const Case cases[] = {
      {"nobody", Scene{}, true, result(false, {}, false, false)},
      {"zoom", zoom(), true, result(true, MeetingSource::Zoom, true, false)},
      {"zoom over meet", both(browser("Meet - abc"), zoom()), true, result(true, MeetingSource::Zoom, true, true)},
      {"teams over meet", both(browser("Meet - abc"), teams()), true, result(true, MeetingSource::Teams, true, true)},
      {"zoom over teams", both(teams(), zoom()), true, result(true, MeetingSource::Zoom, true, false)},
      {"meet", browser("Meet - abc"), true, result(true, MeetingSource::Meet, true, true)},
      {"meet without title scan", browser("Meet - abc"), false, result(false, {}, true, true)},
      {"browser on another page", browser("Inbox"), true, result(false, {}, true, true)},
      {"hidden meet window",
       [] {
         // Index 1 is window 2, the browser's own; index 0 is the bash decoy.
         auto s = browser("Meet - abc");
         s.windows[1].visible = false;
         return s;
       }(),
       true, result(false, {}, true, true)},
      {"someone else", other_recorder(), true, result(false, {}, true, false)},
      {"packaged browser gets no pid",
       Scene{{packaged("org.mozilla.firefox")}, {{4242, kFirefox}}, {{2, 4242, "Google Meet"}}}, true,
       result(false, {}, true, true)},
  };
  // A new FakeSystem for each case keeps titles_read from carrying over.
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.scene = c.scene;
    EXPECT_EQ(detect_meeting_once(sys, c.scan_titles), c.expected) << c.why;
    // Titles are read only of visible windows whose process is a browser on the microphone.
    for (WindowId id : sys.titles_read) EXPECT_EQ(id, 2u) << c.why;
  }
}

TEST(DetectMeetingOnce, BrowserPidsFromTheSnapshot) {
  FakeSystem sys;
  // Firefox matches processes 4242 and 4243 and becomes two entries; the recorder stays one, which
  // makes three. The window title plays no part here.
  sys.scene = both(browser("x"), other_recorder());
  auto users = attach_browser_pids(sys.scene.users, sys);
  ASSERT_EQ(users.size(), 3u);  // one copy per matching process, in snapshot order, case aside
  EXPECT_EQ(users[0].pid, 4242u);
  EXPECT_EQ(users[1].pid, 4243u);
  EXPECT_EQ(users[2].name, "arecord");
  // A user that is not a browser passes through without a pid.
  EXPECT_FALSE(users[2].pid);

  FakeSystem no_browser;
  no_browser.scene = zoom();
  (void)attach_browser_pids(no_browser.scene.users, no_browser);
  EXPECT_EQ(no_browser.snapshots, 0) << "no process snapshot without a browser on the microphone";
}

// Runs the loop on this thread over a timeline (elapsed ms -> scene) until `until`, and answers
// every report with the elapsed time of the pass that sent it.
struct Report {
  long at_ms;
  MeetingState state;
  bool operator==(const Report&) const = default;
};
// Lets a failed comparison print readable reports. The source is read only for an active state,
// which is expected to carry one.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.at_ms << ", " << (r.state.active ? meeting_source_text(*r.state.source) : "off") << "}";
}

// pass_times holds the elapsed time at the start of each pass, and waits the length of each wait
// the loop asked of the clock.
struct LoopRun {
  std::vector<Report> reports;
  std::vector<long> pass_times;
  std::vector<milliseconds> waits;
};

// The detector runs on the calling thread and time moves only inside FakeClock's wait, so a run is
// exact and repeatable. The run ends in the wait that reaches `until`, without a further pass.
LoopRun run_loop(const std::function<Scene(long)>& timeline, milliseconds until, milliseconds poll = 500ms) {
  auto sys = std::make_shared<FakeSystem>();
  auto clock = std::make_shared<FakeClock>();
  clock->stop_after = until;
  auto [events_tx, events_rx] = make_channel<MeetingState>();
  // stop_tx has to stay in scope for the whole run, because a dropped sending side counts as a
  // stop.
  auto [stop_tx, stop_rx] = make_channel<Empty>();
  LoopRun run;
  // Stamps what is queued with the latest recorded pass time, so it must run before the next pass
  // adds its own.
  auto drain = [&] {
    std::optional<MeetingState> s;
    while (events_rx.try_receive(s) == Receiver<MeetingState>::Wait::Value) {
      run.reports.push_back({run.pass_times.back(), *s});
      s.reset();
    }
  };
  // Called at the start of a pass, before the users are read. A report sent by the pass at 0 ms is
  // collected when the pass at 500 ms begins and is still stamped 0; then the new time is recorded
  // and the scene for this pass set.
  sys->before_pass = [&] {
    // Before the first pass there is no time to stamp with, and back() on an empty vector would be
    // undefined.
    if (!run.pass_times.empty()) drain();
    run.pass_times.push_back(clock->elapsed().count());
    sys->scene = timeline(clock->elapsed().count());
  };
  MeetingDetectorConfig cfg;
  cfg.events = std::move(events_tx);
  cfg.stop = std::move(stop_rx);
  cfg.poll_interval = poll;
  cfg.system = sys;
  cfg.clock = clock;
  run_meeting_detector(std::move(cfg));
  // No pass follows the last one to collect its reports, so they are drained here.
  drain();
  run.waits = clock->waits;
  return run;
}

MeetingState on(MeetingSource s) { return MeetingState{true, s}; }
const MeetingState kOff{false, std::nullopt};

TEST(MeetingDetectorLoop, DebounceTimeline) {
  struct Case {
    const char* why;
    std::function<Scene(long)> timeline;
    long until_ms;
    std::vector<Report> expected;
  };
  // Expected times are those of passes, so they fall on the first pass at or after the debounce
  // ends. In "teams to zoom" the pass at 1150 is the first to see Zoom; the short waits lead to
  // 1300, 1450 and 1600, and 1600 is the first at least 400 ms on.
  const Case cases[] = {
      {"nothing at all: one report", [](long) { return Scene{}; }, 5000, {{0, kOff}}},
      {"zoom already running: reported by the first pass",
       [](long) { return zoom(); },
       3000,
       {{0, on(MeetingSource::Zoom)}}},
      // quiet passes at 0, 500, 1000; zoom seen at 1000, then every 150 ms: 1150, 1300, 1450
      {"zoom joins: 400 ms later",
       [](long t) { return t >= 1000 ? zoom() : Scene{}; },
       3000,
       {{0, kOff}, {1450, on(MeetingSource::Zoom)}}},
      {"a blip shorter than the debounce is never reported",
       [](long t) { return t >= 1000 && t < 1200 ? zoom() : Scene{}; },
       4000,
       {{0, kOff}}},
      // passes 0, 150 (mic just taken), 650, 1150, 1650, 2150: gone at 2150, reported 600 ms on;
      // held by another recorder: the first pass 5 s on is 2150 + 34 x 150
      {"zoom leaves, microphone free: 600 ms",
       [](long t) { return t < 2000 ? zoom() : Scene{}; },
       5000,
       {{0, on(MeetingSource::Zoom)}, {2750, kOff}}},
      {"zoom leaves, microphone still held: 5 s",
       [](long t) { return t < 2000 ? zoom() : other_recorder(); },
       9000,
       {{0, on(MeetingSource::Zoom)}, {7250, kOff}}},
      {"teams to zoom",
       [](long t) { return t < 1000 ? teams() : zoom(); },
       3000,
       {{0, on(MeetingSource::Teams)}, {1600, on(MeetingSource::Zoom)}}},
      // Meet holds while the browser keeps the microphone, even with Zoom joining; Zoom follows
      // the browser's release by 400 ms, the end of all use by 600 ms.
      {"meet then zoom",
       [](long t) {
         if (t < 1000) return browser("Meet - abc-defg-hij");
         if (t < 3000) return both(browser("Meet - abc-defg-hij"), zoom());
         if (t < 5000) return zoom();
         return Scene{};
       },
       8000,
       {{0, on(MeetingSource::Meet)}, {3600, on(MeetingSource::Zoom)}, {5700, kOff}}},
      {"meet window closed while the browser keeps the microphone: still meet",
       [](long t) { return t < 1000 ? browser("Google Meet") : browser("Inbox"); },
       4000,
       {{0, on(MeetingSource::Meet)}}},
  };
  for (const auto& c : cases) {
    auto run = run_loop(c.timeline, milliseconds(c.until_ms));
    EXPECT_EQ(run.reports, c.expected) << c.why;
    // Two reports in a row must differ: the loop reports changes, not passes.
    for (size_t i = 1; i < run.reports.size(); ++i) EXPECT_NE(run.reports[i].state, run.reports[i - 1].state);
  }
}

// The scene is empty until 2000 ms and then shows Zoom, so one run contains both quiet and pending
// waits.
TEST(MeetingDetectorLoop, WaitsFollowThePollInterval) {
  struct Case {
    milliseconds poll;
    milliseconds quiet;    // the wait with nothing pending
    milliseconds pending;  // the wait while a change is pending
  };
  // The rows fit a quiet wait equal to the poll interval but at least 50 ms, and a pending wait
  // equal to the quiet one but at most 150 ms: 500 gives 500 and 150, while 20 gives 50 and 50.
  const Case cases[] = {{500ms, 500ms, 150ms}, {20ms, 50ms, 50ms}, {100ms, 100ms, 100ms}, {150ms, 150ms, 150ms}};
  for (const auto& c : cases) {
    auto run = run_loop([](long t) { return t >= 2000 ? zoom() : Scene{}; }, 4000ms, c.poll);
    ASSERT_GE(run.waits.size(), 3u);
    EXPECT_EQ(run.waits[1], c.quiet) << c.poll.count();
    EXPECT_NE(std::find(run.waits.begin(), run.waits.end(), c.pending), run.waits.end()) << c.poll.count();
    // With equal waits the first short one can't be told from a quiet one, so the order is checked
    // only where they differ.
    if (c.quiet != c.pending) {
      // After the change: each pending pass waits the short time.
      auto first_short = std::find(run.waits.begin(), run.waits.end(), c.pending);
      // At the 500 ms poll Zoom is seen at 2000, and the next passes come at 2150 and 2300.
      EXPECT_EQ(*(first_short + 1), c.pending);
    }
  }
}

TEST(MeetingDetectorLoop, TitlesScannedAtMostOnceASecondWhenQuiet) {
  auto sys = std::make_shared<FakeSystem>();
  // A browser on the microphone gives the loop a reason to scan, and "Inbox" keeps a meeting from
  // being found. One window belongs to the browser, so each scan adds one entry to titles_read.
  sys->scene = browser("Inbox");
  auto clock = std::make_shared<FakeClock>();
  clock->stop_after = 10s;
  auto [tx, rx] = make_channel<MeetingState>();
  auto [stop_tx, stop_rx] = make_channel<Empty>();
  MeetingDetectorConfig cfg{std::move(tx), std::move(stop_rx)};
  cfg.system = sys;
  cfg.clock = clock;
  run_meeting_detector(std::move(cfg));
  // 10 s of passes every 500 ms; titles read on the first two passes and then once a second.
  EXPECT_GE(sys->passes, 19);
  // The upper bound would fail if each of the roughly twenty passes scanned; the lower one would
  // fail if scanning stopped after the start.
  EXPECT_LE(sys->titles_read.size(), 12u);
  EXPECT_GE(sys->titles_read.size(), 9u);
}

TEST(MeetingDetectorLoop, EndsWhenTheReceiverIsGone) {
  auto sys = std::make_shared<FakeSystem>();
  auto clock = std::make_shared<FakeClock>();
  // Bounds the run should the loop fail to notice the missing receiver; the fake clock would
  // otherwise let it spin without end.
  clock->stop_after = 1h;
  auto [tx, rx] = make_channel<MeetingState>();
  auto [stop_tx, stop_rx] = make_channel<Empty>();
  // Dropped before the run, so the first pass's report, due even when nothing is going on, has
  // nowhere to go.
  rx.reset();
  MeetingDetectorConfig cfg{std::move(tx), std::move(stop_rx)};
  cfg.system = sys;
  cfg.clock = clock;
  run_meeting_detector(std::move(cfg));
  EXPECT_EQ(sys->passes, 1);
  // No wait was asked for: the loop ended on the failed report itself, not at a later stop.
  EXPECT_TRUE(clock->waits.empty());
}

// Runs on a real thread and without the fake clock, so it tests that a sleeping detector is
// actually woken.
TEST(MeetingDetectorLoop, StopEndsTheThread) {
  struct Case {
    const char* why;
    bool drop_sender;
  };
  for (const Case c : {Case{"stop message", false}, Case{"sending side dropped", true}}) {
    auto [tx, rx] = make_channel<MeetingState>();
    auto [stop_tx, stop_rx] = make_channel<Empty>();
    auto sys = std::make_shared<FakeSystem>();
    sys->scene = zoom();
    MeetingDetectorConfig cfg{std::move(tx), std::move(stop_rx)};
    // A poll interval far longer than any test: the thread can only end by being woken.
    cfg.poll_interval = 24h;
    cfg.system = sys;
    std::thread t(run_meeting_detector, std::move(cfg));
    std::optional<MeetingState> first;
    // Waiting for the first report makes sure that the pass has run before the stop is given.
    ASSERT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 30s, first), Receiver<MeetingState>::Wait::Value);
    EXPECT_EQ(*first, on(MeetingSource::Zoom));
    if (c.drop_sender)
      stop_tx.reset();
    else
      stop_tx.send(Empty{});
    // Joined before the channel is looked at, so the detector's sender is gone by then and the
    // result can't depend on timing.
    t.join();
    std::optional<MeetingState> after;
    // Closed, not Value, also shows that stopping sends no final "off" report.
    EXPECT_EQ(rx.try_receive(after), Receiver<MeetingState>::Wait::Closed)
        << c.why << ": the detector dropped its sender";
  }
}

TEST(MeetingDetectorLoop, StopAlreadyThereEndsAfterThePass) {
  auto [tx, rx] = make_channel<MeetingState>();
  auto [stop_tx, stop_rx] = make_channel<Empty>();
  // Queued before the detector starts, so its first wait finds the stop at once and the test needs
  // no fake clock.
  stop_tx.send(Empty{});
  auto sys = std::make_shared<FakeSystem>();
  sys->scene = teams();
  MeetingDetectorConfig cfg{std::move(tx), std::move(stop_rx)};
  cfg.system = sys;
  run_meeting_detector(std::move(cfg));
  EXPECT_EQ(sys->passes, 1);
  std::optional<MeetingState> s;
  // The detector has already returned and dropped its sender; a report queued before that must
  // still be readable.
  ASSERT_EQ(rx.try_receive(s), Receiver<MeetingState>::Wait::Value) << "the pass's result is still reported";
  EXPECT_EQ(*s, on(MeetingSource::Teams));
}

}  // namespace
}  // namespace dz::meeting
