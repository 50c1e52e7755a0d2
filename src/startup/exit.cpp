#include "src/startup/exit.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "src/analytics/analytics.hpp"
#include "src/core/error.hpp"
#include "src/server/state.hpp"
#include "src/settings/config.hpp"

namespace dz {

namespace {

std::atomic<bool> g_exit_seen{false};

// Gives queued analytics a bounded chance to leave: 2 s for delivery, 2.2 s of waiting at most.
void flush_analytics_for_exit() {
  auto done = std::make_shared<std::promise<void>>();
  auto waited = done->get_future();
  std::thread(analytics_exit_flush, done).detach();
  waited.wait_for(std::chrono::milliseconds(2200));
}

}  // namespace

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::ExitRequested && event != shell::RunEvent::Exit) return;
  if (!g_exit_seen.exchange(true)) {
    track_event(app, "app_exited");
    if (has_analytics_client()) flush_analytics_for_exit();
  }
  // Downloads, transcriptions and requests to the server stop now: the process ends shortly
  // after, and work left running would keep it alive.
  app.begin_shutdown();
  if (auto state = app.state<server::ServerState>()) state->abort_requests();
  log_error(set_api_base_url(app, std::nullopt));
  server::shutdown_server_at_exit(app);
}

}  // namespace dz
