// The meeting prompt on the headless host, its detector replaced by a script of reports.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "shell/headless.hpp"
#include "shell/store.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/overlay_window.hpp"
#include "src/meeting/meeting_prompt.hpp"
#include "src/recording/recording_events.hpp"
#include "src/settings/config.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using meeting::MeetingState;
using shell::Json;
using shell::WindowOp;

// The prompt is 320 wide with a margin of 20, both multiplied by the scale, so x is the right edge
// less 340 times the scale and y is the top plus 20 times the scale. On the first monitor that
// gives 1920 - 340 = 1580 and 20; at 150 % the 340 becomes 510 and the 20 becomes 30.
TEST(MeetingPrompt, PlacementTable) {
  struct Case {
    // Filled as x, y, width, height and scale, with an optional work area after them. Where a work
    // area is given it replaces the monitor's own bounds: 1856 - 340 = 1516 and 32 + 20 = 52 in
    // the last row.
    shell::MonitorInfo monitor;
    std::pair<int32_t, int32_t> at;
  };
  // Converting a NaN to an integer is undefined in C++, so its row pins the answer to 0, 0. The
  // row with huge coordinates pins the other end: its x would pass the largest int32_t and is held
  // at 2147483647, while its y of 2147483620 still fits.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{0, 0, 1920, 1080, 1.0}, {1580, 20}},
      {{1920, 0, 2880, 1620, 1.5}, {1920 + 2880 - 510, 30}},  // secondary monitor at 150 %
      {{-1280, -200, 1280, 1024, 1.0}, {-340, -180}},
      {{0, 0, 1920, 1080, 1.1}, {1546, 22}},        // 1546.0 and 22.0
      {{0, -1000, 1000, 800, 1.025}, {652, -980}},  // 651.5 and -979.5 round away from zero
      {{0, 0, 1920, 1080, nan}, {0, 0}},
      {{2147483000, 2147483600, 100000, 1, 1.0}, {2147483647, 2147483620}},
      // A panel along the top and one along the right: the work area's corner.
      {{0, 0, 1920, 1080, 1.0, {0, 32, 1856, 1048}}, {1516, 52}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meeting_prompt_position(c.monitor), c.at) << c.monitor.x << "," << c.monitor.y << " x" << c.monitor.scale;
  }
}

// A detector that sends what the test scripts, until it is stopped.
struct Script {
  // Holds the test's reports until a detector run takes them, so a report made before detection is
  // switched on waits here. It is separate from cfg.events, the channel the code under test reads.
  std::shared_ptr<meeting::Channel<MeetingState>> reports = std::make_shared<meeting::Channel<MeetingState>>();
  // Counts the runs begun over the whole test and is not lowered when one ends, so a second start
  // reads 2.
  std::atomic<int> started{0};
  // The runs now inside the loop; 0 means that every run begun so far has ended.
  std::atomic<int> running{0};
  // Together with forwarded it tells settle() how far the script has got: sent is raised when a
  // report is queued here, forwarded once it has been passed on.
  std::atomic<int> sent{0};
  std::atomic<int> forwarded{0};
  // The returned function holds a pointer to this Script, so the Script has to outlive the thread
  // that runs it.
  std::function<void(meeting::MeetingDetectorConfig)> detector() {
    return [this](meeting::MeetingDetectorConfig cfg) {
      ++started;
      ++running;
      for (;;) {
        std::optional<meeting::Empty> stop;
        // Timeout means that nothing has come yet. A stop message and a closed channel both give
        // something else, and either ends the run.
        if (cfg.stop.try_receive(stop) != meeting::Receiver<meeting::Empty>::Wait::Timeout) break;
        std::optional<MeetingState> s;
        // The wait is cut into 20 ms pieces so that a stop is noticed soon even when the test
        // reports nothing.
        if (reports->receive_until(std::chrono::steady_clock::now() + 20ms, s) !=
            meeting::Channel<MeetingState>::Wait::Value)
          continue;
        // A failed send ends the run, and that report is not counted as forwarded.
        if (!cfg.events.send(*s)) break;
        ++forwarded;
      }
      // Both ways out of the loop lead here, so running falls back to 0 however the run ended.
      --running;
    };
  }
};

const MeetingState kZoom{true, MeetingSource::Zoom};
const MeetingState kTeams{true, MeetingSource::Teams};
const MeetingState kOff{false, std::nullopt};

// One app on a headless host with its own config directory. The App owns the host, and the raw
// pointer beside it is for looking at what the app did. Tests queue reports with report(), call
// settle(), and then read the window, the events or the runtime's state.
struct Harness {
  shell::HeadlessHost* host;
  std::unique_ptr<shell::App> app;
  fs::path config;
  Script script;
  std::shared_ptr<MeetingPromptRuntime> rt;
  explicit Harness(bool with_runtime = true) {
    // The process id separates test processes running side by side, and rand() separates the
    // harnesses within one process.
    config = fs::temp_directory_path() / ("dz-meeting-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(config);
    auto h = std::make_unique<shell::HeadlessHost>();
    // Taken before the host is moved into the App; it is valid until app.reset() in the
    // destructor.
    host = h.get();
    shell::AppPaths paths;
    paths.config_dir = config;
    app = std::make_unique<shell::App>(std::move(h), paths);
    app->set_dispatcher(cmd::dispatch_command);
    (void)host->create_window({.label = "main"});
    // With this monitor the prompt belongs at 1600 - 340 = 1260 and 20, the position several tests
    // expect.
    host->set_monitor(shell::MonitorInfo{0, 0, 1600, 1000, 1.0});
    if (with_runtime) {
      register_meeting_prompt(*app);
      rt = app->state<MeetingPromptRuntime>();
      // Replaced before detection is switched on, so the first run already uses the script.
      rt->run_detector = script.detector();
    }
  }
  // The app is shut down and destroyed while the script still exists, because the detector
  // function points into it. The stores are forgotten and the directory removed after that, when
  // the app no longer uses them. The error_code overload keeps a failed removal from throwing out
  // of the destructor.
  ~Harness() {
    app->begin_shutdown();
    app.reset();
    shell::Store::forget_all_for_tests();
    std::error_code ec;
    fs::remove_all(config, ec);
  }
  shell::CallResult call(const std::string& command, Json args = Json::object(), const std::string& window = "main") {
    return shell::call(*app, command, std::move(args), window);
  }
  // Detection on, with the window made as the start makes it once the main window is idle.
  void enable() {
    // A failed ASSERT returns from enable() alone; the test that called it goes on with the
    // failure recorded.
    ASSERT_TRUE(call("set_meeting_detection_enabled", {{"enabled", true}}).ok);
    init_meeting_prompt_window(*app);
  }
  void report(const MeetingState& s) {
    // Raised before the report is queued, so forwarded cannot run ahead of sent.
    ++script.sent;
    script.reports->send(s);
  }
  // Waits until the prompt thread has acted on everything scripted so far, the main thread's part
  // included (a busy machine can take longer than any fixed pause).
  void settle() {
    // First the script has to pass on everything sent, for at most about 5 s. Running out of time
    // is not a failure here; the caller's expectations then show what is missing.
    for (int i = 0; i < 500 && script.forwarded.load() < script.sent.load(); ++i) std::this_thread::sleep_for(10ms);
    const auto forwarded = static_cast<uint64_t>(script.forwarded.load());
    // Then the runtime has to have handled as many reports as were forwarded, for at most about 10
    // s.
    for (int i = 0; i < 1000 && rt->handled.load() < forwarded; ++i) std::this_thread::sleep_for(10ms);
    // An empty task run on the main thread lets work queued there earlier finish first.
    host->run_on_main([] {});
  }
  void wait_started(int n) {
    for (int i = 0; i < 1000 && script.started.load() < n; ++i) std::this_thread::sleep_for(10ms);
  }
  std::vector<Json> states() const {
    std::vector<Json> out;
    for (const auto& e : host->events_named("meeting-prompt-state")) {
      // Counting the events addressed to the main window gives one entry for each state told to
      // it, whatever other windows receive.
      if (e.label == "main") out.push_back(e.payload);
    }
    return out;
  }
  // No answer from the host, as for a window that does not exist, counts as not visible.
  bool visible() const {
    auto v = host->window_visible(kMeetingPromptLabel);
    return v && *v;
  }
  // The prompt thread changes these fields too, so this and the two readers below take the
  // runtime's mutex.
  std::optional<MeetingSource> shown() {
    std::lock_guard lock(rt->mutex);
    return rt->shown_source;
  }
  bool suppressed() {
    std::lock_guard lock(rt->mutex);
    return rt->suppressed;
  }
  uint32_t recordings() {
    std::lock_guard lock(rt->mutex);
    return rt->active_recordings;
  }
};

Json zoom_json() { return Json{{"source", "zoom"}}; }

TEST(MeetingPrompt, AMeetingRunningWhenDetectionStartsShowsAtOnce) {
  Harness h;
  // The window is made first: the detector's first report can come before enable() makes it, and a
  // window made for a showing waits for its page, which the headless host has not.
  ASSERT_TRUE(ensure_meeting_prompt_window(*h.app));
  // Queued before detection is on, so it is the first thing the detector passes on.
  h.report(kZoom);
  h.enable();
  h.settle();
  EXPECT_TRUE(h.visible());
  EXPECT_EQ(h.states(), std::vector<Json>{zoom_json()});
  EXPECT_EQ(h.host->window_position(kMeetingPromptLabel).value(), (std::pair{1260, 20}));
  EXPECT_EQ(h.call("get_meeting_prompt_state").value, zoom_json());
  EXPECT_EQ(h.call("get_meeting_prompt_state").value.dump(), R"({"source":"zoom"})");
  auto spec = h.host->window_spec(kMeetingPromptLabel);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "index.html?window=meeting-prompt");
  EXPECT_EQ(std::pair(spec->width, spec->height), std::pair(320, 184));
  // The flags are joined with || so that any one being set fails the line; the next line joins
  // with && so that any one missing does.
  EXPECT_FALSE(spec->focus || spec->decorations || spec->resizable || spec->visible || spec->shadow);
  EXPECT_TRUE(spec->always_on_top && spec->all_workspaces && spec->skip_taskbar && spec->transparent);
}

TEST(MeetingPrompt, RecordingsKeepThePromptAway) {
  Harness h;
  h.enable();
  h.report(kZoom);
  h.settle();
  ASSERT_TRUE(h.visible());
  // As the recorder tells it, through its events.
  recording::announce_recording(*h.app, recording::RecordingEvent::started);
  EXPECT_FALSE(h.visible()) << "a recording hides the prompt";
  EXPECT_TRUE(h.suppressed());
  EXPECT_FALSE(h.shown());
  recording::announce_recording(*h.app, recording::RecordingEvent::ended);
  // The count is back at 0 and yet the Teams report below shows nothing: suppression outlives the
  // recording and is lifted by the report that the meeting is over.
  EXPECT_EQ(h.recordings(), 0u);
  h.report(kTeams);
  h.settle();
  EXPECT_FALSE(h.visible()) << "suppressed for the rest of the meeting";
  h.report(kOff);
  h.settle();
  EXPECT_FALSE(h.suppressed());
  h.report(kZoom);
  h.settle();
  EXPECT_TRUE(h.visible()) << "the next meeting brings it back";
}

TEST(MeetingPrompt, AMeetingDuringARecordingIsSuppressed) {
  Harness h;
  h.enable();
  // Counting a recording does not suppress anything by itself; suppression is set when a meeting
  // is reported while the count is above zero.
  count_meeting_prompt_recording(*h.app);
  EXPECT_EQ(h.recordings(), 1u);
  EXPECT_FALSE(h.suppressed()) << "no meeting detected yet";
  h.report(kZoom);
  h.settle();
  EXPECT_FALSE(h.visible());
  EXPECT_TRUE(h.suppressed());
  EXPECT_TRUE(h.states().empty());
}

TEST(MeetingPrompt, RecordingCountSaturates) {
  Harness h;
  count_meeting_prompt_recording(*h.app);
  count_meeting_prompt_recording(*h.app);
  release_meeting_prompt_recording(*h.app);
  EXPECT_EQ(h.recordings(), 1u);
  release_meeting_prompt_recording(*h.app);
  // One release more than there were recordings: the count stays at 0 instead of wrapping round to
  // 4294967295.
  release_meeting_prompt_recording(*h.app);
  EXPECT_EQ(h.recordings(), 0u);
  {
    std::lock_guard lock(h.rt->mutex);
    // Set directly, since counting up to 4294967295 one by one would take too long. One more
    // recording must then leave it there rather than wrap to 0.
    h.rt->active_recordings = std::numeric_limits<uint32_t>::max();
  }
  count_meeting_prompt_recording(*h.app);
  EXPECT_EQ(h.recordings(), std::numeric_limits<uint32_t>::max());
}

TEST(MeetingPrompt, Dismissal) {
  struct Case {
    const char* why;
    std::vector<MeetingState> before_dismiss;
    std::vector<MeetingState> after_dismiss;
    bool visible_at_end;
  };
  const Case cases[] = {
      {"nothing detected: nothing suppressed", {}, {kZoom}, true},
      {"the same meeting stays away", {kZoom}, {kTeams}, false},
      {"a new meeting after the end shows again", {kZoom}, {kOff, kTeams}, true},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, so a suppression left by one dismissal cannot decide the
    // next.
    Harness h;
    h.enable();
    for (const auto& s : c.before_dismiss) h.report(s);
    h.settle();
    // Whether something was reported before the dismissal decides both expectations: the prompt is
    // visible before it and suppression is set after it exactly when the list is not empty.
    EXPECT_EQ(h.visible(), !c.before_dismiss.empty()) << c.why;
    ASSERT_TRUE(h.call("dismiss_meeting_prompt", Json::object(), kMeetingPromptLabel).ok);
    EXPECT_FALSE(h.visible()) << c.why;
    EXPECT_EQ(h.suppressed(), !c.before_dismiss.empty()) << c.why;
    for (const auto& s : c.after_dismiss) h.report(s);
    h.settle();
    EXPECT_EQ(h.visible(), c.visible_at_end) << c.why;
  }
}

TEST(MeetingPrompt, ASourceChangeMovesAndUpdatesTheShownPrompt) {
  Harness h;
  h.enable();
  h.report(kTeams);
  h.settle();
  ASSERT_TRUE(h.visible());
  // The prompt is placed again for the new source, so it follows to the new monitor: 1600 + 2880 -
  // 340 * 1.5 = 3970, and 20 * 1.5 = 30.
  h.host->set_monitor(shell::MonitorInfo{1600, 0, 2880, 1620, 1.5});
  h.report(kZoom);
  h.settle();
  EXPECT_TRUE(h.visible());
  EXPECT_EQ(h.host->window_position(kMeetingPromptLabel).value(), (std::pair{1600 + 2880 - 510, 30}));
  EXPECT_EQ(h.states(), (std::vector<Json>{Json{{"source", "teams"}}, zoom_json()}));
  size_t hides = 0;
  // Adds 1 for each Hide of the prompt window and 0 for every other operation.
  for (const auto& [label, op] : h.host->window_ops()) hides += label == kMeetingPromptLabel && op == WindowOp::Hide;
  EXPECT_EQ(hides, 0u) << "not hidden in between";
}

TEST(MeetingPrompt, SettingOffInTheFileKeepsThePromptAway) {
  Harness h;
  h.enable();
  auto store = open_config_store(*h.app);
  ASSERT_TRUE(store);
  (*store)->set(kMeetingDetectionKey, false);  // as another program editing the file would
  h.report(kZoom);
  h.settle();
  EXPECT_FALSE(h.visible());
  // The setting is looked at when the prompt would be shown, while the source is recorded
  // regardless, so the command answers zoom with the window still hidden.
  EXPECT_EQ(h.call("get_meeting_prompt_state").value, zoom_json()) << "the source is still the shown one";
}

TEST(MeetingPrompt, SwitchingOnTwiceMakesOneThread) {
  Harness h;
  h.enable();
  h.enable();
  h.wait_started(1);
  std::this_thread::sleep_for(300ms);  // time for a second thread to show itself
  EXPECT_EQ(h.script.started.load(), 1);
  EXPECT_EQ(h.call("get_meeting_detection_enabled").value, Json(true));
  ASSERT_TRUE(h.call("set_meeting_detection_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(h.call("get_meeting_detection_enabled").value, Json(false));
  for (int i = 0; i < 300 && h.script.running.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(h.script.running.load(), 0) << "switching off ends the detector";
  h.enable();
  // started keeps counting across runs, so the new run is number 2.
  h.wait_started(2);
  EXPECT_EQ(h.script.started.load(), 2) << "switching on again starts afresh";
}

// Detection switched off while the prompt thread waits for the main thread to show the prompt:
// neither thread waits for the other, both end, and the prompt stays hidden.
TEST(MeetingPrompt, SwitchingOffWhileAShowingWaitsForTheMainThread) {
  struct Case {
    const char* why;
    bool command_first;  // the command reaches the main thread before the showing does
  };
  for (const Case c : {Case{"command first", true}, Case{"showing first", false}}) {
    Harness h;
    h.enable();
    h.settle();
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the main thread until release is set, so whatever is posted meanwhile stays queued in
    // the order it came.
    h.app->post_to_main([released] { released.wait(); });  // the main thread is busy
    // Each step goes on once its task is queued behind the busy main thread, so the order holds.
    const auto posted_after = [&](size_t before) {
      for (int i = 0; i < 1000 && h.host->posted() <= before; ++i) std::this_thread::sleep_for(10ms);
    };
    std::future<shell::CallResult> off;
    auto switch_off = [&] {
      // Read before the command's thread starts. Read later, the count could already include the
      // command's own task, and posted_after would wait for one more that need not come.
      const size_t before = h.host->posted();
      // The command needs the main thread, which is busy, so it runs on a thread of its own and
      // leaves this one free to release it.
      off = std::async(std::launch::async, [&] {
        return h.call("set_meeting_detection_enabled", {{"enabled", false}});
      });
      posted_after(before);
    };
    if (c.command_first) switch_off();
    const size_t before_report = h.host->posted();
    h.report(kZoom);
    if (!c.command_first) {
      posted_after(before_report);  // the prompt thread has posted its showing
      switch_off();
    } else {
      std::this_thread::sleep_for(300ms);  // time for the prompt thread to take the report
    }
    release.set_value();
    // This is the deadlock check: if the command and the prompt thread waited for each other, the
    // result would not be ready within 10 s.
    ASSERT_EQ(off.wait_for(10s), std::future_status::ready) << c.why;
    EXPECT_TRUE(off.get().ok) << c.why;
    for (int i = 0; i < 300 && h.script.running.load() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(h.script.running.load(), 0) << c.why;
    h.host->run_on_main([] {});
    EXPECT_FALSE(h.visible()) << c.why;
    EXPECT_FALSE(h.shown()) << c.why;
    // With the showing first, it may run before the command and tell its state, so the absence of
    // events is expected for the other order alone.
    if (c.command_first) {
      EXPECT_TRUE(h.states().empty()) << c.why;
    }
  }
}

TEST(MeetingPrompt, PageLoadAndReady) {
  Harness h;
  ASSERT_TRUE(ensure_meeting_prompt_window(*h.app));
  // Shown by force, so that the page load has something to hide.
  ASSERT_TRUE(h.host->window_op(kMeetingPromptLabel, WindowOp::Show));
  on_meeting_prompt_page_load(*h.app, "app://localhost/index.html?window=meeting-prompt");
  EXPECT_FALSE(h.visible()) << "a page that loads while nothing is due stays hidden";
  ASSERT_TRUE(h.call("meeting_prompt_ready", Json::object(), kMeetingPromptLabel).ok);
  EXPECT_FALSE(h.visible());
  EXPECT_TRUE(h.states().empty());
  {
    std::lock_guard lock(h.rt->mutex);
    // Set by hand in place of a detected meeting: a ready page shows the prompt when a source is
    // recorded, and the calls above had none.
    h.rt->shown_source = MeetingSource::Meet;
  }
  // Without a monitor the prompt is placed from the main window instead, 20 in from its corner:
  // 100 + 20 and 50 + 20.
  h.host->set_monitor(std::nullopt);
  ASSERT_TRUE(h.host->move_window("main", 100, 50));
  ASSERT_TRUE(h.call("meeting_prompt_ready", Json::object(), kMeetingPromptLabel).ok);
  EXPECT_TRUE(h.visible());
  EXPECT_EQ(h.states(), (std::vector<Json>{Json{{"source", "meet"}}}));
  EXPECT_EQ(h.host->window_position(kMeetingPromptLabel).value(), (std::pair{120, 70}));
}

TEST(MeetingPrompt, TheFirstMeetingMakesTheWindowAndItsPageShowsIt) {
  Harness h;
  // Calls the command alone, not enable(), because enable() would also make the window.
  ASSERT_TRUE(h.call("set_meeting_detection_enabled", {{"enabled", true}}).ok);
  EXPECT_FALSE(h.host->has_window(kMeetingPromptLabel)) << "switching detection on makes no window";
  h.report(kZoom);
  h.settle();
  ASSERT_TRUE(h.host->has_window(kMeetingPromptLabel));
  EXPECT_FALSE(h.visible()) << "an empty window is not shown before its page has drawn the card";
  ASSERT_TRUE(h.call("meeting_prompt_ready", Json::object(), kMeetingPromptLabel).ok);
  EXPECT_TRUE(h.visible());
  EXPECT_EQ(h.states(), std::vector<Json>{zoom_json()});
  EXPECT_EQ(h.host->window_position(kMeetingPromptLabel).value(), (std::pair{1260, 20}));
}

TEST(MeetingPrompt, TheWindowTakesTheCardsHeight) {
  Harness h;
  h.enable();
  h.report(kZoom);
  h.settle();
  ASSERT_TRUE(h.visible());
  // The rows share one window and run in order. Heights are rounded up, so 236.4 gives 237, and
  // are kept between 120 and kOverlayMaxHeight; the refused call in the last row leaves the height
  // of the row before it.
  struct Case {
    const char* why;
    Json height;
    bool ok;
    int window;
  } cases[] = {
      {"a long question", 236.4, true, 237},
      {"short again", 150, true, 150},
      {"below the smallest", 12, true, 120},
      {"taller than the screen allows", 5000, true, kOverlayMaxHeight},
      {"not a number", "tall", false, kOverlayMaxHeight},
  };
  for (const auto& c : cases) {
    auto r = h.call("fit_small_window", {{"height", c.height}}, kMeetingPromptLabel);
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    auto spec = h.host->window_spec(kMeetingPromptLabel);
    ASSERT_TRUE(spec);
    EXPECT_EQ(std::pair(spec->width, spec->height), std::pair(kMeetingPromptWidth, c.window)) << c.why;
    EXPECT_EQ(h.host->window_position(kMeetingPromptLabel).value(), (std::pair{1260, 20})) << c.why;
  }
  // Shown next on a low screen, its work area bounds it: 400 less 20 above and below.
  h.host->set_monitor(shell::MonitorInfo{0, 0, 900, 400, 1.0});
  // The end of the meeting comes first so that the Teams report is a new showing, placed and
  // bounded by the low screen: x is 900 - 340 = 560.
  h.report(kOff);
  h.report(kTeams);
  h.settle();
  ASSERT_TRUE(h.call("fit_small_window", {{"height", 900}}, kMeetingPromptLabel).ok);
  EXPECT_EQ(h.host->window_spec(kMeetingPromptLabel)->height, 360);
  EXPECT_EQ(h.host->window_position(kMeetingPromptLabel).value(), (std::pair{560, 20}));
}

TEST(MeetingPrompt, CommandsWithoutTheRuntime) {
  Harness h(false);
  const char* kNoRuntime = "meeting prompt runtime is not initialized";
  for (const char* c : {"dismiss_meeting_prompt", "get_meeting_prompt_state", "meeting_prompt_ready"}) {
    auto r = h.call(c);
    EXPECT_FALSE(r.ok) << c;
    EXPECT_EQ(r.value, Json(kNoRuntime)) << c;
  }
  auto on = h.call("set_meeting_detection_enabled", {{"enabled", true}});
  EXPECT_EQ(on.value, Json(kNoRuntime));
  // Switching on needs the runtime and fails with its message, switching off succeeds without it,
  // and a value that is not a boolean is refused.
  EXPECT_TRUE(h.call("set_meeting_detection_enabled", {{"enabled", false}}).ok);
  EXPECT_FALSE(h.call("set_meeting_detection_enabled", {{"enabled", "yes"}}).ok);
  // The recorder's operations do nothing.
  count_meeting_prompt_recording(*h.app);
  release_meeting_prompt_recording(*h.app);
}

}  // namespace
}  // namespace dz
