/*
 * Routes page calls to plugin commands or the dispatcher, passes events to pages and backend
 * listeners, and runs bodies on a worker pool. Shared tables are guarded by separate mutexes;
 * listeners, shutdown hooks and run handlers are called after these are released, so they may call
 * back in. For the end, begin_shutdown refuses new work and runs the hooks, wait_for_workers gives
 * running bodies a limited time, and shutdown_workers joins the pool.
 */
#include "shell/app.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <thread>

#include "build_identity.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace dz::shell {
namespace {

constexpr const char* kAppTarget = "dividavido_zavozaduzo::app";

// The last guard of a page call: whatever a command lets escape becomes its error answer.
template <class Fn>
void guarded(const InvocationPtr& call, Fn&& fn) {
  // Covers only what throws before the body returns; work it handed to spawn is beyond this catch.
  // If the call was answered already, the reject is ignored.
  try {
    fn();
  } catch (const std::exception& e) {
    DZ_ERROR(kAppTarget, "command {} failed: {}", call->command(), e.what());
    call->reject(Json("command " + call->command() + " failed: " + e.what()));
  }
}

}  // namespace

void run_main_task(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    DZ_ERROR(kAppTarget, "a task on the main thread failed: {}", e.what());
  } catch (...) {
    DZ_ERROR(kAppTarget, "a task on the main thread failed");
  }
}

AppPaths AppPaths::from_environment() {
  AppPaths p;
  if (auto d = platform::config_home()) p.config_dir = *d / identity::kIdentifier;
  if (auto d = platform::data_home()) p.local_data_dir = *d / identity::kIdentifier;
  if (auto d = platform::cache_home()) p.cache_dir = *d / identity::kIdentifier;
  if (auto exe = platform::current_exe()) p.resource_dir = exe->parent_path();
  return p;
}

App::App(std::unique_ptr<Host> host, AppPaths paths, std::vector<std::string> argv)
    : host_(std::move(host)), paths_(std::move(paths)), argv_(std::move(argv)) {
  // Command bodies may block (HTTP, child processes), so the pool is wider than the core count.
  const unsigned n = std::max(8u, 2 * std::thread::hardware_concurrency());
  workers_ = std::make_unique<asio::thread_pool>(n);
}

// The pool must be joined before the members go: they are destroyed in reverse order, so
// busy_mutex_ would vanish before workers_ while bodies still need it.
App::~App() { shutdown_workers(); }

void App::shutdown_workers() {
  if (workers_) {
    // Waits for the bodies, so a pool thread must not call this; the reset makes a later call do
    // nothing.
    workers_->join();
    workers_.reset();
  }
}

void App::spawn(std::function<void()> fn) {
  // Once the shutdown has begun the task is dropped, and the caller is not told.
  if (!workers_ || shutting_down_) return;
  {
    std::lock_guard lock(busy_mutex_);
    // Counted before posting, so wait_for_workers also sees bodies still queued; Done takes the
    // count back even when fn throws.
    ++busy_;
  }
  asio::post(*workers_, [this, fn = std::move(fn)] {
    struct Done {
      App* app;
      ~Done() {
        std::lock_guard lock(app->busy_mutex_);
        if (--app->busy_ == 0) app->busy_cv_.notify_all();
      }
    } done{this};
    // An exception escaping a pool thread would end the program; a call it held is then rejected
    // when its last reference goes.
    try {
      fn();
    } catch (const std::exception& e) {
      DZ_ERROR(kAppTarget, "a background task failed: {}", e.what());
    }
  });
}

bool App::wait_for_workers(std::chrono::milliseconds limit) {
  std::unique_lock lock(busy_mutex_);
  return busy_cv_.wait_for(lock, limit, [this] { return busy_ == 0; });
}

void App::begin_shutdown() {
  if (shutting_down_.exchange(true)) return;
  std::map<ListenerId, std::function<void()>> hooks;
  {
    std::lock_guard lock(shutdown_mutex_);
    hooks.swap(shutdown_hooks_);
  }
  for (auto& [id, fn] : hooks) fn();
}

App::ListenerId App::on_shutdown(std::function<void()> fn) {
  const ListenerId id = next_listener_++;
  {
    std::lock_guard lock(shutdown_mutex_);
    // begin_shutdown sets the flag before it takes this lock, so a hook is either stored in time
    // for the swap or sees the flag and runs below; none is lost or run twice.
    if (!shutting_down_) {
      shutdown_hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return id;
}

void App::remove_shutdown_hook(ListenerId id) {
  std::lock_guard lock(shutdown_mutex_);
  shutdown_hooks_.erase(id);
}

void App::emit(const std::string& event, const Json& payload) {
  host_->send_event(std::nullopt, event, payload);
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [b, e] = listeners_.equal_range(event);
    // The pointers are copied so that listeners run unlocked and may call listen or unlisten; one
    // removed meanwhile may still get this event.
    for (auto it = b; it != e; ++it) targets.push_back(it->second.second);
  }
  for (auto& fn : targets) (*fn)(payload);
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  host_->send_event(label, event, payload);
}

App::ListenerId App::listen(const std::string& event, Listener fn) {
  const ListenerId id = next_listener_++;
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(event, std::make_pair(id, std::make_shared<Listener>(std::move(fn))));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->second.first == id) {
      listeners_.erase(it);
      return;
    }
  }
}

void App::page_event(const std::string& event, const Json& payload) { emit(event, payload); }

void App::add_plugin_command(const std::string& plugin, const std::string& command, PluginCommand fn) {
  std::lock_guard lock(plugins_mutex_);
  plugins_["plugin:" + plugin + "|" + command] = std::move(fn);
}

void App::set_access_tables(std::shared_ptr<const AccessTables> tables) {
  std::lock_guard lock(plugins_mutex_);
  access_ = std::move(tables);
}

std::shared_ptr<const AccessTables> App::access_tables() const {
  std::lock_guard lock(plugins_mutex_);
  return access_;
}

void App::invoke(const InvocationPtr& call) {
  const std::string& name = call->command();
  if (name.starts_with("plugin:")) {
    PluginCommand fn;
    {
      std::lock_guard lock(plugins_mutex_);
      if (access_) {
        // Checked before the lookup, so an unknown command without a grant is reported as not
        // allowed rather than not found.
        AccessDecision d = decide_access(*access_, name, call->window());
        if (!d.allowed) {
          call->reject(Json(access_refused_text(name, call->window())));
          return;
        }
        // Set before the body runs, so that call->scope() already holds the values there.
        call->set_scope(std::move(d.scope));
      }
      // Copied so that the body runs without plugins_mutex_ and may itself invoke another plugin
      // command.
      if (auto it = plugins_.find(name); it != plugins_.end()) fn = it->second;
    }
    if (!fn) {
      call->reject(Json("Command " + name + " not found"));
      return;
    }
    guarded(call, [&] { fn(*this, call); });
    return;
  }
  bool handled = false;
  guarded(call, [&] { handled = dispatcher_ && dispatcher_(*this, call); });
  // After an exception `handled` is still false, but guarded has rejected the call by then, so
  // this second answer is ignored.
  if (!handled) call->reject(Json("Command " + name + " not found"));
}

void App::on_run_event(std::function<void(App&, RunEvent)> fn) {
  std::lock_guard lock(run_mutex_);
  run_handlers_.push_back(std::move(fn));
}

void App::run_event(RunEvent ev) {
  std::vector<std::function<void(App&, RunEvent)>> handlers;
  {
    std::lock_guard lock(run_mutex_);
    // The copy lets a handler call on_run_event without a deadlock; what it adds is first called
    // for the next event.
    handlers = run_handlers_;
  }
  for (auto& h : handlers) h(*this, ev);
}

}  // namespace dz::shell
