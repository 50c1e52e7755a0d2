// The shortcuts' actions on the command line, as a desktop binding runs them.
#include <gtest/gtest.h>

#include "src/startup/command_line_action.hpp"
#include "src/startup/main_window.hpp"
#include "tests/support/headless_home.hpp"

namespace dz {
namespace {

// Checks how --dictation and --recording arguments are parsed and how a second launch passes them
// to the running program. The parser's answer has three states: no value for ordinary arguments,
// an error for a malformed action, and a target with an action otherwise. The second test follows
// one accepted action through on_second_instance to the event the main window receives.
TEST(CommandLineAction, WhatTheCommandLineAccepts) {
  struct Case {
    std::vector<std::string> args;
    const char* target;  // null: not an action; "" : refused
    const char* action;
  } cases[] = {
      {{"--dictation", "toggle"}, "dictation", "toggle"},
      {{"--dictation", "start"}, "dictation", "start"},
      {{"--dictation", "stop"}, "dictation", "stop"},
      {{"--recording", "toggle"}, "recording", "toggle"},
      // The recording shortcut only toggles.
      {{"--recording", "start"}, "", nullptr},
      {{"--dictation"}, "", nullptr},
      {{"--dictation", "Toggle"}, "", nullptr},
      {{"--dictation", "toggle", "extra"}, "", nullptr},
      {{"--hidden"}, nullptr, nullptr},
      {{"recording.wav"}, nullptr, nullptr},
      {{}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string shown = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    auto parsed = parse_command_line_action(c.args);
    // Ordinary launches end here, because the checks below dereference parsed.
    if (c.target == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << shown;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << shown;
    // An empty target marks a row that is recognised but refused; the outer value is there and
    // holds the usage error.
    if (*c.target == '\0') {
      ASSERT_FALSE(parsed->has_value()) << shown;
      EXPECT_EQ(parsed->error().message(), kCommandLineActionUsage) << shown;
      continue;
    }
    ASSERT_TRUE(parsed->has_value()) << shown;
    EXPECT_EQ((*parsed)->target, c.target) << shown;
    EXPECT_EQ((*parsed)->action, c.action) << shown;
  }
}

TEST(CommandLineAction, ALaterLaunchHandsTheActionToTheMainPageAndLeavesTheWindow) {
  testing::AppHarness h;
  (void)h.host->create_window({.label = "main", .visible = false});
  // The list begins with the program's path, as in a real launch, while the parser's table above
  // holds only the arguments after it.
  on_second_instance(*h.app, {"/usr/bin/dividavido-zavozaduzo", "--dictation", "toggle"}, "/tmp");
  auto events = h.host->events_named("command-line-action");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[0].payload, (shell::Json{{"target", "dictation"}, {"action", "toggle"}}));
  EXPECT_TRUE(h.host->events_named("single-instance").empty());
  // An unknown visibility counts as visible and fails, so the test passes only if the window is
  // known to be still hidden.
  EXPECT_EQ(h.host->window_visible("main").value_or(true), false);
}

}  // namespace
}  // namespace dz
