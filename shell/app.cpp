#include "shell/app.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <thread>

#include "build_identity.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace dz::shell {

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

App::~App() { shutdown_workers(); }

void App::shutdown_workers() {
  if (workers_) {
    workers_->join();
    workers_.reset();
  }
}

void App::spawn(std::function<void()> fn) {
  if (!workers_) return;
  asio::post(*workers_, std::move(fn));
}

void App::emit(const std::string& event, const Json& payload) {
  host_->send_event(std::nullopt, event, payload);
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [b, e] = listeners_.equal_range(event);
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

void App::set_plugin_grants(const std::string& label, std::vector<std::string> commands) {
  std::lock_guard lock(plugins_mutex_);
  grants_[label] = std::move(commands);
}

void App::invoke(const InvocationPtr& call) {
  const std::string& name = call->command();
  if (name.starts_with("plugin:")) {
    PluginCommand fn;
    {
      std::lock_guard lock(plugins_mutex_);
      if (auto g = grants_.find(call->window()); g != grants_.end()) {
        if (std::find(g->second.begin(), g->second.end(), name) == g->second.end()) {
          call->reject(Json(name + " not allowed for window " + call->window()));
          return;
        }
      }
      if (auto it = plugins_.find(name); it != plugins_.end()) fn = it->second;
    }
    if (!fn) {
      call->reject(Json("Command " + name + " not found"));
      return;
    }
    fn(*this, call);
    return;
  }
  if (!dispatcher_ || !dispatcher_(*this, call)) call->reject(Json("Command " + name + " not found"));
}

void App::on_run_event(std::function<void(App&, RunEvent)> fn) {
  std::lock_guard lock(run_mutex_);
  run_handlers_.push_back(std::move(fn));
}

void App::run_event(RunEvent ev) {
  std::vector<std::function<void(App&, RunEvent)>> handlers;
  {
    std::lock_guard lock(run_mutex_);
    handlers = run_handlers_;
  }
  for (auto& h : handlers) h(*this, ev);
}

}  // namespace dz::shell
