// The backend's own events reach the client from where they happen: a server that cannot start,
// in the desktop's model load and in console mode (with its 2 s flush before the error returns).
#include <gtest/gtest.h>

#include <filesystem>

#include "receiver.hpp"
#include "shell/headless.hpp"
#include "src/analytics/analytics.hpp"
#include "src/analytics/client.hpp"
#include "src/core/app_info.hpp"
#include "src/server/state.hpp"
#include "src/startup/console_mode.hpp"

namespace dz {
namespace {

using nlohmann::json;

// A server program that is there but cannot be run: not executable.
void plant_unstartable_server(const shell::App& app) {
  const auto dir = *app.paths().resource_dir;
  std::filesystem::create_directories(dir);
  test::write_file(dir / std::string(app_info::kServerProgram), "not a program\n");
  std::filesystem::permissions(dir / std::string(app_info::kServerProgram), std::filesystem::perms::owner_read);
}

TEST(BackendEvents, ServerThatCannotStartIsReportedScrubbed) {
  test::AnalyticsHarness a("https://127.0.0.1:9/api/v0/events");
  a.app().manage(std::make_shared<server::ServerState>());
  plant_unstartable_server(a.app());
  const auto r =
      shell::call(a.app(), "load_model", {{"modelPath", "/nowhere/ggml-tiny.bin"}, {"unloadTimeoutMinutes", 0}});
  ASSERT_TRUE(r.answered);
  EXPECT_FALSE(r.ok);
  const auto events = analytics::queued_events_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["eventName"], "dozuz_spawn_failed");
  const std::string message = events[0]["props"]["error_message"];
  EXPECT_FALSE(message.empty());
  // The program's path went through the scrubber.
  EXPECT_EQ(message.find(a.h.dir.path.string()), std::string::npos) << message;
  EXPECT_EQ(message.find(app_info::kServerProgram), std::string::npos) << message;
}

TEST(BackendEvents, ConsoleModeDeliversTheSpawnFailureBeforeItReturns) {
  test::Receiver receiver;
  test::AnalyticsHarness base(receiver.url());
  analytics::reset_for_tests();
  // Console mode's own application: launched as "serve --port 1".
  shell::AppPaths paths = base.app().paths();
  auto host = std::make_unique<shell::HeadlessHost>();
  shell::App app(std::move(host), paths, {"/usr/bin/dividavido-zavozaduzo", "serve", "--port", "1"});
  start_analytics(app, {test::kTestKey, receiver.url()});
  plant_unstartable_server(app);

  const auto r = run_cli(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("failed to spawn server: ")) << r.error().message();
  // The flush ran before run_cli returned: the receiver has both events already.
  const auto batches = receiver.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].names(), (std::vector<std::string>{"cli_started", "cli_spawn_failed"}));
  EXPECT_EQ(batches[0].events[0]["props"]["subcommand"], "serve");
  EXPECT_EQ(batches[0].events[1]["props"]["subcommand"], "serve");
  const std::string message = batches[0].events[1]["props"]["error_message"];
  EXPECT_TRUE(message.starts_with("failed to spawn server: ")) << message;
  analytics::reset_for_tests();
}

}  // namespace
}  // namespace dz
