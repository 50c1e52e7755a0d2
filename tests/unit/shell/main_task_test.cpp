// A task handed to the main loop that throws: the loop logs it and goes on with the next task,
// in each host (an exception through GLib's or asio's dispatch would end the program).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include "shell/glib_host.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/headless.hpp"

namespace dz::shell {
namespace {

using namespace std::chrono_literals;

void post_throwing_tasks(Host& host) {
  host.post_to_main([] { throw std::runtime_error("a failing task"); });
  host.post_to_main([] { throw 42; });
}

TEST(MainLoopTasks, AThrowingTaskLeavesTheHeadlessLoopServing) {
  HeadlessHost host;
  post_throwing_tasks(host);
  std::promise<void> next;
  host.post_to_main([&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
}

// Posts from inside the running loop: posted from the main thread before it, a task runs at once.
void from_the_loop(std::function<void()> fn) {
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)));
}

// The loop hosts: the task after the throwing ones ends the loop, so run() returns only if they
// were survived.
TEST(MainLoopTasks, AThrowingTaskLeavesTheGlibLoopRunning) {
  auto owned = std::make_unique<GlibHost>();
  GlibHost* host = owned.get();
  App app(std::move(owned), AppPaths{});
  host->attach(&app);
  bool ran = false;
  from_the_loop([&] {
    post_throwing_tasks(*host);
    host->post_to_main([&] {
      ran = true;
      host->exit(3);
    });
  });
  EXPECT_EQ(host->run(), 3);
  EXPECT_TRUE(ran);
}

TEST(MainLoopTasks, AThrowingTaskLeavesTheGtkLoopRunning) {
  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) GTEST_SKIP() << "no display";
  auto owned = std::make_unique<gtk::GtkHost>(gtk::GtkHostConfig{});
  gtk::GtkHost* host = owned.get();
  App app(std::move(owned), AppPaths{});
  host->attach(&app);
  bool ran = false;
  from_the_loop([&] {
    post_throwing_tasks(*host);
    host->post_to_main([&] {
      ran = true;
      host->exit(4);
    });
  });
  EXPECT_EQ(host->run(), 4);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace dz::shell
