// The application object: long-lived state, events between backend and pages, the main thread,
// the worker pool for command bodies, and the routing of page calls to commands and plugins.
#pragma once

#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "shell/access.hpp"

namespace dz::shell {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// One call from a page (or a test): a command name, its JSON arguments, the calling window and a
// reply that is given exactly once; later answers are ignored.
class Invocation {
 public:
  using ReplyFn = std::function<void(bool ok, Json value)>;
  Invocation(std::string command, Json args, std::string window, ReplyFn reply)
      : command_(std::move(command)), args_(std::move(args)), window_(std::move(window)), reply_(std::move(reply)) {}

  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  const std::string& window() const { return window_; }

  void resolve(Json value) { answer(true, std::move(value)); }
  void reject(Json value) { answer(false, std::move(value)); }
  bool answered() const { return answered_.load(); }
  // The scopes a plugin command was admitted with; none for the application's own commands and
  // for apps without access tables.
  const CallScope* scope() const { return scope_ ? &*scope_ : nullptr; }
  void set_scope(CallScope scope) { scope_ = std::move(scope); }

 private:
  void answer(bool ok, Json value) {
    if (answered_.exchange(true)) return;
    if (reply_) reply_(ok, std::move(value));
  }
  std::string command_;
  Json args_;
  std::string window_;
  ReplyFn reply_;
  std::optional<CallScope> scope_;
  std::atomic<bool> answered_{false};
};
using InvocationPtr = std::shared_ptr<Invocation>;

struct WindowSpec {
  std::string label;
  std::string url = "index.html";  // path and query inside the embedded front end
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus = true;  // takes focus when shown
  bool skip_taskbar = false;
  bool center = true;
  std::optional<std::string> related_to;  // share this window's web process
  bool ignore_cursor = false;             // clicks pass through to the windows below
  bool all_workspaces = false;            // shown on every virtual desktop
  bool shadow = true;
  // "light" or "dark": the colours the window shows until its page paints (else the system's).
  std::optional<std::string> theme;
  // Called on the main thread each time a page has finished loading in the window.
  std::function<void(const std::string& label, const std::string& url)> on_page_loaded;
};

enum class WindowOp { Show, Hide, Focus, Unminimize, Minimize, Maximize, Unmaximize, Close, Destroy };

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A monitor in physical pixels with its scale factor, and its work area (what panels and docks
// leave free; empty when the host cannot tell).
struct MonitorInfo {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
  WindowGeometry work{};
  // The work area, else the whole monitor.
  WindowGeometry work_area() const {
    return work.width > 0 && work.height > 0 ? work : WindowGeometry{x, y, width, height};
  }
};

enum class RunEvent { Ready, ExitRequested, Exit };

// Runs a task handed to the main loop: an exception escaping it would pass through the loop's C
// code and end the program, so it is logged instead.
void run_main_task(const std::function<void()>& fn) noexcept;

// Windows and the main loop: GTK in the program, a recording implementation in tests.
class Host {
 public:
  virtual ~Host() = default;
  virtual void post_to_main(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
  // Delivers an event to one window's page, or to every window's page when `label` is none.
  virtual void send_event(const std::optional<std::string>& label, const std::string& event, const Json& payload) = 0;
  virtual Result<> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<> window_op(const std::string& label, WindowOp op) = 0;
  virtual Result<bool> window_visible(const std::string& label) const = 0;
  virtual Result<> set_window_geometry(const std::string& label, const WindowGeometry& g) = 0;
  // The monitor under the pointer, else the primary one; none when there is no monitor.
  virtual Result<std::optional<MonitorInfo>> monitor_at_cursor() const { return std::optional<MonitorInfo>{}; }
  // A window's outer top-left corner in physical pixels; none when the host cannot tell.
  virtual Result<std::optional<std::pair<int, int>>> window_position(const std::string&) const {
    return std::optional<std::pair<int, int>>{};
  }
  // Moves a window's outer top-left corner to physical pixels (x, y).
  virtual Result<> move_window(const std::string&, int, int) { return {}; }
  // Sets a window's size in logical pixels, a fixed-size one too, smaller as well as larger.
  virtual Result<> resize_window(const std::string&, int, int) { return {}; }
  // Asks the main loop to end; the run events follow.
  virtual void exit(int code) = 0;

  // The window's colour theme: "light", "dark", or none to follow the desktop.
  virtual Result<> set_window_theme(const std::string& label, const std::optional<std::string>& theme) = 0;
  virtual Result<std::string> window_theme(const std::string& label) const = 0;
  // While on, closing the window by its title bar sends "close-requested" to its page instead, and
  // the page closes it (or not) with a Destroy.
  virtual Result<> set_close_intercept(const std::string& label, bool on) = 0;
  // A page's interest in an event: hosts may deliver to a page only the events it listens to.
  virtual void page_listen(const std::string& label, const std::string& event, bool on) {
    (void)label, (void)event, (void)on;
  }
  // Writes the geometry of the tracked windows to the window-state file now.
  virtual Result<> save_window_state() { return {}; }
  // Applies the stored geometry to a window (never its visibility).
  virtual Result<> restore_window_state(const std::string& label) {
    (void)label;
    return {};
  }
};

struct AppPaths {
  std::optional<fs::path> config_dir;      // $XDG_CONFIG_HOME/<identifier>
  std::optional<fs::path> local_data_dir;  // $XDG_DATA_HOME/<identifier>
  std::optional<fs::path> cache_dir;       // $XDG_CACHE_HOME/<identifier>
  std::optional<fs::path> resource_dir;    // the folder of the shipped programs
  static AppPaths from_environment();
};

class App {
 public:
  using Listener = std::function<void(const Json& payload)>;
  using ListenerId = uint64_t;
  using Dispatcher = std::function<bool(App&, const InvocationPtr&)>;
  using PluginCommand = std::function<void(App&, const InvocationPtr&)>;

  App(std::unique_ptr<Host> host, AppPaths paths, std::vector<std::string> argv = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Long-lived state, one value per type. A second registration keeps the first value.
  template <class T>
  std::shared_ptr<T> manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    auto [it, inserted] = state_.try_emplace(std::type_index(typeid(T)), std::move(value));
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Events. `emit` reaches every window and every backend listener; `emit_to` one window's page.
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  ListenerId listen(const std::string& event, Listener fn);
  void unlisten(ListenerId id);
  // An event that a page emitted: reaches the backend listeners (and, as pages expect, the other
  // windows' pages through the host).
  void page_event(const std::string& event, const Json& payload);

  // Threads.
  void post_to_main(std::function<void()> fn) { host_->post_to_main(std::move(fn)); }
  bool is_main_thread() const { return host_->is_main_thread(); }
  void spawn(std::function<void()> fn);  // on the worker pool

  // Commands: names beginning "plugin:" go to the plugin table, the rest to the dispatcher.
  void set_dispatcher(Dispatcher d) { dispatcher_ = std::move(d); }
  void add_plugin_command(const std::string& plugin, const std::string& command, PluginCommand fn);
  // From then on every plugin command is checked against the tables before it runs. An app
  // without tables (tests, console mode: no pages) admits every plugin command.
  void set_access_tables(std::shared_ptr<const AccessTables> tables);
  std::shared_ptr<const AccessTables> access_tables() const;
  void invoke(const InvocationPtr& call);

  // Run events (exit requested, exit) reach these handlers in order.
  void on_run_event(std::function<void(App&, RunEvent)> fn);
  void run_event(RunEvent ev);

  Host& host() { return *host_; }
  const AppPaths& paths() const { return paths_; }
  const std::vector<std::string>& argv() const { return argv_; }
  void exit(int code) { host_->exit(code); }

  // Stops the worker pool; pending bodies finish first.
  void shutdown_workers();

  // The end of the program: running work is told to stop (each hook runs once, at once when the
  // end has begun already) and the pool takes no new work.
  void begin_shutdown();
  bool shutting_down() const { return shutting_down_.load(); }
  ListenerId on_shutdown(std::function<void()> fn);
  void remove_shutdown_hook(ListenerId id);
  // Waits until no body runs on the pool, at most `limit`; false when some still run.
  bool wait_for_workers(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<Host> host_;
  AppPaths paths_;
  std::vector<std::string> argv_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::mutex listeners_mutex_;
  std::multimap<std::string, std::pair<ListenerId, std::shared_ptr<Listener>>> listeners_;
  std::atomic<ListenerId> next_listener_{1};
  Dispatcher dispatcher_;
  mutable std::mutex plugins_mutex_;
  std::unordered_map<std::string, PluginCommand> plugins_;
  std::shared_ptr<const AccessTables> access_;
  std::mutex run_mutex_;
  std::vector<std::function<void(App&, RunEvent)>> run_handlers_;
  std::unique_ptr<asio::thread_pool> workers_;
  std::atomic<bool> shutting_down_{false};
  std::mutex shutdown_mutex_;
  std::map<ListenerId, std::function<void()>> shutdown_hooks_;
  std::mutex busy_mutex_;
  std::condition_variable busy_cv_;
  size_t busy_ = 0;  // bodies posted to the pool and not yet finished
};

}  // namespace dz::shell
