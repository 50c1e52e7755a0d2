// The end of the GTK main loop with work still running on the pool: a worker that waits for the
// main thread must not wait for ever once nothing will serve it, or the program never ends.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "shell/gtk/gtk_host.hpp"

namespace dz::shell {
namespace {

using namespace std::chrono_literals;

bool have_display() {
  static const bool ok = [] {
    int argc = 0;
    return gtk_init_check(&argc, nullptr) != FALSE;
  }();
  return ok;
}

TEST(GtkHostExit, AWorkerWaitingForTheMainThreadIsReleasedWhenTheLoopEnds) {
  if (!have_display()) GTEST_SKIP() << "no display";
  auto owned = std::make_unique<gtk::GtkHost>(gtk::GtkHostConfig{});
  gtk::GtkHost* host = owned.get();
  App app(std::move(owned), AppPaths{});
  host->attach(&app);

  // The worker asks the main thread a question while the main thread runs the exit sequence, as a
  // transcription's progress update does when the window closes; the loop stops before it is served.
  auto answered = std::make_shared<std::promise<Result<bool>>>();
  auto result = answered->get_future();
  app.on_run_event([host, answered](App&, RunEvent ev) {
    if (ev != RunEvent::ExitRequested) return;
    std::thread([host, answered] { answered->set_value(host->window_visible("main")); }).detach();
    std::this_thread::sleep_for(200ms);
  });
  // From inside the running loop (posting from the main thread would run it before the loop).
  g_idle_add(
      [](gpointer p) -> gboolean {
        static_cast<gtk::GtkHost*>(p)->exit(0);
        return G_SOURCE_REMOVE;
      },
      host);
  EXPECT_EQ(host->run(), 0);
  EXPECT_TRUE(host->loop_ended());

  ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "the worker still waits for a loop that has ended";
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the main loop has ended");

  // From now on such calls fail at once.
  std::promise<bool> later;
  std::thread([&] { later.set_value(host->has_window("main")); }).detach();
  auto f = later.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

}  // namespace
}  // namespace dz::shell
