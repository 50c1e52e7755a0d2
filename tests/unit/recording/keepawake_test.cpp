// Keep-awake holds by tag, through the commands, against the recording power seam.
#include <gtest/gtest.h>

#include <thread>

#include "shell/headless.hpp"
#include "src/core/dispatch.hpp"
#include "src/recording/keepawake.hpp"

namespace dz {
namespace {

using namespace std::chrono_literals;
using shell::Json;

// Sends the keep-awake commands through an app and checks the log that a recording inhibitor
// writes in place of real power locks. A command answers before the worker has acted on it, so the
// tests wait on the log through lines() instead of reading it right after the call. The log is
// shared between harness and inhibitor, which is how it stays readable after the inhibitor has
// moved into KeepAwake.
struct KeepAwakeHarness {
  std::unique_ptr<shell::App> app;
  std::shared_ptr<keepawake::RecordingInhibitor::Log> log = std::make_shared<keepawake::RecordingInhibitor::Log>();
  KeepAwakeHarness() {
    app = std::make_unique<shell::App>(std::make_unique<shell::HeadlessHost>(), shell::AppPaths{});
    app->set_dispatcher(cmd::dispatch_command);
    auto ka = KeepAwake::create(std::make_unique<keepawake::RecordingInhibitor>(log));
    app->manage(std::move(*ka));
  }
  // Waits until the worker has written `n` lines.
  std::vector<std::string> lines(size_t n) {
    // Gives up after about 1 s and returns what there is, so a missing line shows up as a failed
    // comparison rather than a hang.
    for (int i = 0; i < 200 && log->snapshot().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return log->snapshot();
  }
};

TEST(KeepAwake, CombinedRequestFollowsTheTags) {
  KeepAwakeHarness h;
  struct Step {
    const char* command;
    Json args;
    std::vector<std::string> new_lines;  // what the worker does for it
  } steps[] = {
      {"keepawake_start", Json{{"tag", "a"}, {"flags", {{"display", true}}}}, {"hold display=1 idle=0"}},
      {"keepawake_start", Json{{"tag", "b"}, {"flags", {{"idle", true}}}}, {"release", "hold display=1 idle=1"}},
      {"keepawake_stop", Json{{"tag", "a"}}, {"release", "hold display=0 idle=1"}},
      {"keepawake_stop", Json{{"tag", "never"}}, {"release", "hold display=0 idle=1"}},
      {"keepawake_stop", Json{{"tag", "b"}}, {"release"}},
      {"keepawake_start", Json{{"tag", "empty"}, {"flags", Json::object()}}, {}},
      {"keepawake_start", Json{{"tag", "arr"}, {"flags", {true}}}, {"hold display=1 idle=0"}},
      {"keepawake_start", Json{{"tag", "arr"}, {"flags", Json::array()}}, {"release"}},
  };
  // Grows with each step and is compared with the whole log. A stray line written late by a step
  // that expects none is therefore caught by the next step.
  std::vector<std::string> expected;
  for (const auto& s : steps) {
    auto r = shell::call(*h.app, s.command, s.args);
    ASSERT_TRUE(r.ok) << s.command << " " << s.args.dump() << ": " << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    // A change of request releases first and then holds the union of the tags: "a" with display
    // and "b" with idle give display=1 idle=1. Stopping an unknown tag renews the same hold, and
    // starting a tag again replaces its flags.
    expected.insert(expected.end(), s.new_lines.begin(), s.new_lines.end());
    EXPECT_EQ(h.lines(expected.size()), expected) << s.command << " " << s.args.dump();
  }
}

TEST(KeepAwake, FlagArgumentTable) {
  KeepAwakeHarness h;
  struct Case {
    const char* why;
    Json flags;
    bool ok;
  } cases[] = {
      {"object", Json{{"display", true}, {"idle", false}}, true},
      {"other keys ignored", Json{{"idle", true}, {"x", 1}}, true},
      {"two-value array", Json::array({true, false}), true},
      {"three values", Json::array({true, false, true}), false},
      {"a string", Json("yes"), false},
      {"a number", Json(1), false},
      {"null value", Json{{"display", nullptr}}, false},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, "keepawake_start", Json{{"tag", "t"}, {"flags", c.flags}});
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    // A refusal must name the argument at fault, whichever form the bad value had.
    if (!c.ok) {
      EXPECT_NE(r.value.get<std::string>().find("`flags`"), std::string::npos) << c.why;
    }
  }
}

TEST(KeepAwake, FailedHoldLeavesNothingHeld) {
  KeepAwakeHarness h;
  h.log->fail_next = true;
  // Still succeeds although the hold will fail: the command only records the tag, and the failure
  // shows in the worker's log.
  ASSERT_TRUE(shell::call(*h.app, "keepawake_start", Json{{"tag", "q"}, {"flags", {{"idle", true}}}}).ok);
  EXPECT_EQ(h.lines(1), std::vector<std::string>{"failed"});
  // No request was current, so the stop releases nothing.
  ASSERT_TRUE(shell::call(*h.app, "keepawake_stop", Json{{"tag", "q"}}).ok);
  // There is no line to wait for when nothing should happen, so the worker gets a fixed time in
  // which a wrong "release" would appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.log->snapshot(), std::vector<std::string>{"failed"});
}

}  // namespace
}  // namespace dz
