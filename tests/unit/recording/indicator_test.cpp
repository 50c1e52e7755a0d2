// The dictation indicator: placement, stored state, sessions, the setting and the page-load hide.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/log.hpp"
#include "shell/headless.hpp"
#include "shell/store.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/overlay_window.hpp"
#include "src/recording/dictation_indicator.hpp"
#include "src/recording/recorder.hpp"
#include "tests/support/log_lines.hpp"

namespace dz {
namespace {

using shell::Json;
using shell::WindowOp;
namespace fs = std::filesystem;

// Drives the dictation indicator through its commands on a headless host and reads back what that
// host recorded: windows, operations, events and positions. Two tables of pure calculations come
// first, one for the window's place and one for its height. The other tests each build a Harness,
// whose app routes shell::call to the command dispatcher, so arguments are parsed and the enabled
// setting is consulted before a window is touched. The stored state ties the tests together: it
// decides whether a page load hides the window, and it goes when its own session hides it or the
// setting is switched off.
TEST(DictationIndicator, PlacementTable) {
  struct Case {
    const char* why;
    shell::MonitorInfo monitor;
    // In logical pixels, like the window's width of 280 and its bottom gap of 48. The expected
    // position is in physical pixels, so these lengths are multiplied by the scale first.
    int height;
    std::pair<int32_t, int32_t> at;
  } cases[] = {
      {"scale 1.5", {0, 0, 1920, 1080, 1.5}, 80, {750, 888}},
      {"scale 1", {0, 0, 1920, 1080, 1.0}, 80, {820, 952}},
      {"second monitor", {1920, 0, 2560, 1440, 2.0}, 80, {1920 + 1000, 1440 - 160 - 96}},
      {"negative origin", {-1280, -200, 1280, 1024, 1.0}, 80, {-1280 + 500, -200 + 1024 - 128}},
      {"half rounds away from zero", {0, 0, 281, 200, 1.0}, 80, {1, 72}},
      {"huge saturates", {2147483000, 0, 2000000, 100, 1.0}, 80, {2147483647, -28}},
      {"not a number", {0, 0, 100, 100, std::nan("")}, 80, {0, 0}},
      // Grown, it keeps its bottom gap: the top moves up by what it grew.
      {"grown", {0, 0, 1920, 1080, 1.0}, 164, {820, 1080 - 164 - 48}},
      {"grown at scale 2", {0, 0, 3840, 2160, 2.0}, 164, {1640, 2160 - 328 - 96}},
      // A bottom panel: above the panel, centred in what the side dock leaves.
      {"work area", {0, 0, 1920, 1080, 1.0, {64, 0, 1856, 1040}}, 80, {64 + 788, 1040 - 128}},
  };
  // At scale 1.5 the width is 280 * 1.5 = 420, so x = (1920 - 420) / 2 = 750, and y = 1080 - 120 -
  // 72 = 888. In the rounding case (281 - 280) / 2 = 0.5 becomes 1. An x beyond int32_t stops at
  // 2147483647 instead of wrapping, and a NaN scale gives 0, 0.
  for (const auto& c : cases) EXPECT_EQ(dictation_indicator_position(c.monitor, c.height), c.at) << c.why;
}

// The asked height is rounded up and held between the base of 80 and the lower of two limits:
// kOverlayMaxHeight and the screen's logical height less a gap of 48 at top and bottom. Where the
// limits cross, the base wins.
TEST(OverlayWindow, FittedHeightTable) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* why;
    double asked;
    shell::MonitorInfo monitor;
    int fitted;
  } cases[] = {
      {"as asked", 120, {0, 0, 1600, 1000, 1.0}, 120},
      {"a fraction rounds up, never cuts a pixel", 120.2, {0, 0, 1600, 1000, 1.0}, 121},
      {"never below the base", 30, {0, 0, 1600, 1000, 1.0}, 80},
      {"negative", -5, {0, 0, 1600, 1000, 1.0}, 80},
      {"not a number", nan, {0, 0, 1600, 1000, 1.0}, 80},
      {"never above the largest", 2000, {0, 0, 1600, 1000, 1.0}, kOverlayMaxHeight},
      {"infinite", inf, {0, 0, 1600, 1000, 1.0}, kOverlayMaxHeight},
      {"a low screen: its height less the gaps", 900, {0, 0, 900, 400, 1.0}, 400 - 96},
      {"the work area, not the monitor", 900, {0, 0, 900, 620, 1.0, {0, 0, 900, 300}}, 300 - 96},
      {"logical pixels at scale 2", 900, {0, 0, 1800, 800, 2.0}, 400 - 96},
      {"a screen lower than the base keeps the base", 900, {0, 0, 900, 100, 1.0}, 80},
      {"no monitor known", 300, {}, 300},
  };
  // At scale 2 a monitor 800 high has 400 logical pixels, and 400 - 2 * 48 leaves 304. A monitor
  // 100 high leaves only 4, so the base of 80 stands. An empty MonitorInfo sets no screen limit,
  // so 300 passes unchanged.
  for (const auto& c : cases) EXPECT_EQ(fitted_overlay_height(c.asked, 80, c.monitor, 48), c.fitted) << c.why;
}

struct Harness {
  // Borrowed: the app owns the host, so this pointer is good only as long as app lives.
  shell::HeadlessHost* host;
  std::unique_ptr<shell::App> app;
  fs::path config;
  Harness() {
    // The random name gives each harness its own directory, so a setting saved in one test is not
    // read by the next.
    config = fs::temp_directory_path() / ("dz-ind-" + recording::random_file_stem());
    fs::create_directories(config);
    auto h = std::make_unique<shell::HeadlessHost>();
    // Taken before the move into the app, which leaves h empty.
    host = h.get();
    shell::AppPaths paths;
    paths.config_dir = config;
    app = std::make_unique<shell::App>(std::move(h), paths);
    app->set_dispatcher(cmd::dispatch_command);
    (void)host->create_window({.label = "main"});
    register_dictation_indicator(*app);
  }
  ~Harness() {
    shell::Store::forget_all_for_tests();
    // This body runs before the members are destroyed, so the app still exists while its directory
    // is removed. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(config, ec);
  }
  size_t ops(WindowOp op) const {
    size_t n = 0;
    // The host lists operations of all its windows, so the label must match too; a match adds true
    // as 1.
    for (const auto& [label, o] : host->window_ops()) n += (label == kDictationIndicatorLabel && o == op);
    return n;
  }
};

using test::LogLines;

TEST(DictationIndicator, TheStartSaysWhetherItIsEnabled) {
  struct Case {
    const char* why;
    // Empty means the setting is never written, which tests the default rather than a stored true.
    std::optional<bool> setting;
    std::vector<std::string> logged;
    bool window;
  } cases[] = {
      {"no setting",
       std::nullopt,
       {"Initializing dictation indicator (enabled=true)", "Dictation indicator window initialized hidden"},
       true},
      {"switched off", false, {"Initializing dictation indicator (enabled=false)"}, false},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.setting) {
      ASSERT_TRUE(shell::call(*h.app, "set_dictation_indicator_enabled", Json{{"enabled", *c.setting}}).ok);
    }
    // Made after the setting is written, so that the exact comparison below covers only what the
    // initialization logs.
    LogLines log;
    init_dictation_indicator_window(*h.app);
    EXPECT_EQ(log.lines(), c.logged) << c.why;
    EXPECT_EQ(h.host->has_window(kDictationIndicatorLabel), c.window) << c.why;
  }
}

TEST(DictationIndicator, StartsHiddenOnceItsPageLoads) {
  Harness h;
  init_dictation_indicator_window(*h.app);
  auto spec = h.host->window_spec(kDictationIndicatorLabel);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->url, "index.html?window=dictation-indicator");
  EXPECT_EQ(spec->width, 280);
  EXPECT_EQ(spec->height, 80);
  EXPECT_TRUE(spec->transparent && spec->always_on_top && spec->ignore_cursor && spec->all_workspaces);
  EXPECT_FALSE(spec->decorations || spec->resizable || spec->focus || spec->shadow);
  EXPECT_TRUE(spec->skip_taskbar);
  ASSERT_TRUE(spec->on_page_loaded);
  // No page is loaded here: the test calls the callback by hand to play the part of the finished
  // load.
  spec->on_page_loaded(kDictationIndicatorLabel, "app://localhost/index.html?window=dictation-indicator");
  EXPECT_EQ(h.ops(WindowOp::Hide), 1u);

  // A reload while a state is stored keeps it on screen.
  ASSERT_TRUE(
      shell::call(*h.app, "show_dictation_indicator", Json{{"state", {{"sessionId", 1}, {"status", "recording"}}}}).ok);
  // The count is cumulative, so staying at 1 shows that this second load added no hide.
  spec->on_page_loaded(kDictationIndicatorLabel, "app://localhost/index.html?window=dictation-indicator");
  EXPECT_EQ(h.ops(WindowOp::Hide), 1u);
}

TEST(DictationIndicator, SessionsAndStoredState) {
  Harness h;
  auto show =
      shell::call(*h.app, "show_dictation_indicator", Json{{"state", {{"sessionId", 7}, {"status", "recording"}}}});
  ASSERT_TRUE(show.ok) << show.value.dump();
  EXPECT_TRUE(h.host->has_window(kDictationIndicatorLabel));  // created on demand
  EXPECT_EQ(h.ops(WindowOp::Show), 1u);
  // The fields left out of the call are stored as explicit nulls, and the event and the getter
  // must both give this same full form.
  const Json stored = {{"sessionId", 7}, {"status", "recording"}, {"output", nullptr}, {"message", nullptr}};
  auto evs = h.host->events_named("dictation-indicator-state");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().payload, stored);
  EXPECT_EQ(shell::call(*h.app, "get_dictation_indicator_state").value, stored);

  // An older session's hide leaves the newer one alone.
  ASSERT_TRUE(shell::call(*h.app, "hide_dictation_indicator", Json{{"sessionId", 6}}).ok);
  EXPECT_EQ(h.ops(WindowOp::Hide), 0u);
  EXPECT_EQ(shell::call(*h.app, "get_dictation_indicator_state").value, stored);

  // The matching session both hides the window and clears the state, so the getter answers null
  // from here on.
  ASSERT_TRUE(shell::call(*h.app, "hide_dictation_indicator", Json{{"sessionId", 7}}).ok);
  EXPECT_EQ(h.ops(WindowOp::Hide), 1u);
  EXPECT_TRUE(shell::call(*h.app, "get_dictation_indicator_state").value.is_null());
}

TEST(DictationIndicator, GrowsForALongMessageAndShrinksBack) {
  Harness h;
  h.host->set_monitor(shell::MonitorInfo{0, 0, 1600, 1000, 1.0});
  ASSERT_TRUE(
      shell::call(*h.app, "show_dictation_indicator", Json{{"state", {{"sessionId", 1}, {"status", "error"}}}}).ok);
  // The last argument is the label of the calling window. The command takes no target, so the
  // caller is the window that gets resized.
  auto fit = [&](Json height) {
    return shell::call(*h.app, "fit_small_window", Json{{"height", height}}, kDictationIndicatorLabel);
  };
  auto geometry = [&] {
    auto spec = h.host->window_spec(kDictationIndicatorLabel);
    auto pos = h.host->window_position(kDictationIndicatorLabel).value();
    // An unset position becomes -1, which equals none of the expected tops and so fails the
    // comparison.
    return std::tuple(spec->width, spec->height, pos ? pos->second : -1);
  };
  // With 1000 logical pixels at scale 1 the top is 1000 - 80 - 48 = 872. Growing to 164 moves it
  // to 788, up by the 84 pixels gained, and the bottom edge stays at 952.
  EXPECT_EQ(geometry(), std::tuple(280, 80, 1000 - 80 - 48));
  ASSERT_TRUE(fit(164).ok);
  EXPECT_EQ(geometry(), std::tuple(280, 164, 1000 - 164 - 48));
  // 64 is under the base height, so it is accepted as a request but raised to 80.
  ASSERT_TRUE(fit(64).ok);
  EXPECT_EQ(geometry(), std::tuple(280, 80, 1000 - 80 - 48)) << "back to the base height";
  ASSERT_TRUE(fit(164).ok);
  // Shown again for the next dictation, it stays on the monitor and at the height it has.
  ASSERT_TRUE(
      shell::call(*h.app, "show_dictation_indicator", Json{{"state", {{"sessionId", 2}, {"status", "recording"}}}}).ok);
  EXPECT_EQ(geometry(), std::tuple(280, 164, 1000 - 164 - 48));
  // A new window (switched off and on) starts at the base height again.
  ASSERT_TRUE(shell::call(*h.app, "set_dictation_indicator_enabled", Json{{"enabled", false}}).ok);
  ASSERT_TRUE(shell::call(*h.app, "set_dictation_indicator_enabled", Json{{"enabled", true}}).ok);
  EXPECT_EQ(geometry(), std::tuple(280, 80, 1000 - 80 - 48));

  // Only the small windows may ask, and only with a number.
  auto from_main = shell::call(*h.app, "fit_small_window", Json{{"height", 300}}, "main");
  EXPECT_FALSE(from_main.ok);
  EXPECT_EQ(from_main.value, Json("fit_small_window is not allowed for window main"));
  // Text is refused even when it reads as a number; there is no conversion.
  EXPECT_FALSE(fit("300").ok);
  EXPECT_FALSE(shell::call(*h.app, "fit_small_window", Json::object(), kDictationIndicatorLabel).ok);
  // The refused calls must leave size and position as they were.
  EXPECT_EQ(geometry(), std::tuple(280, 80, 1000 - 80 - 48));
}

TEST(DictationIndicator, ArgumentTable) {
  Harness h;
  struct Case {
    const char* why;
    // Either an object with named fields or an array in the order session, status, output,
    // message. The session is an unsigned 64-bit number, so 18446744073709551615 is the last value
    // that fits.
    Json state;
    bool ok;
  } cases[] = {
      {"full", Json{{"sessionId", 1}, {"status", "completed"}, {"output", "type"}, {"message", nullptr}}, true},
      {"array form", Json::array({2, "error", nullptr, "boom"}), true},
      {"largest session", Json{{"sessionId", 18446744073709551615ULL}, {"status", "x"}}, true},
      {"negative session", Json{{"sessionId", -1}, {"status", "x"}}, false},
      {"fractional session", Json{{"sessionId", 1.5}, {"status", "x"}}, false},
      {"no status", Json{{"sessionId", 1}}, false},
      {"output not text", Json{{"sessionId", 1}, {"status", "x"}, {"output", 3}}, false},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, "show_dictation_indicator", Json{{"state", c.state}});
    // Checked first, so that a command that never replied is not mistaken for one that refused its
    // arguments.
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
  }
}

TEST(DictationIndicator, SettingSwitchesTheWindow) {
  Harness h;
  EXPECT_EQ(shell::call(*h.app, "get_dictation_indicator_enabled").value, true);
  ASSERT_TRUE(shell::call(*h.app, "set_dictation_indicator_enabled", Json{{"enabled", false}}).ok);
  EXPECT_EQ(shell::call(*h.app, "get_dictation_indicator_enabled").value, false);
  // Off: nothing stored, no window made.
  ASSERT_TRUE(
      shell::call(*h.app, "show_dictation_indicator", Json{{"state", {{"sessionId", 3}, {"status", "recording"}}}}).ok);
  EXPECT_FALSE(h.host->has_window(kDictationIndicatorLabel));
  EXPECT_TRUE(shell::call(*h.app, "get_dictation_indicator_state").value.is_null());
  init_dictation_indicator_window(*h.app);
  EXPECT_FALSE(h.host->has_window(kDictationIndicatorLabel));

  ASSERT_TRUE(shell::call(*h.app, "set_dictation_indicator_enabled", Json{{"enabled", true}}).ok);
  EXPECT_TRUE(h.host->has_window(kDictationIndicatorLabel));
  ASSERT_TRUE(
      shell::call(*h.app, "show_dictation_indicator", Json{{"state", {{"sessionId", 4}, {"status", "recording"}}}}).ok);
  ASSERT_TRUE(shell::call(*h.app, "set_dictation_indicator_enabled", Json{{"enabled", false}}).ok);
  EXPECT_TRUE(shell::call(*h.app, "get_dictation_indicator_state").value.is_null());
  // Only the second switch-off found a window to close. The first came before any window existed
  // and must not be counted.
  EXPECT_EQ(h.ops(WindowOp::Close), 1u);
}

}  // namespace
}  // namespace dz
