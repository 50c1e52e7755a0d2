// A host without GTK: a main-loop thread, windows that are only labels, and a record of every
// event sent to each window. The backend's tests and console mode run on it.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "shell/app.hpp"

namespace dz::shell {

struct RecordedEvent {
  std::string label;  // the window that received it
  std::string event;
  Json payload;
};

class HeadlessHost final : public Host {
 public:
  HeadlessHost();
  ~HeadlessHost() override;

  void post_to_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void send_event(const std::optional<std::string>& label, const std::string& event, const Json& payload) override;
  Result<> create_window(const WindowSpec& spec) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Result<> window_op(const std::string& label, WindowOp op) override;
  Result<bool> window_visible(const std::string& label) const override;
  Result<> set_window_geometry(const std::string& label, const WindowGeometry& g) override;
  void exit(int code) override;
  Result<> set_window_theme(const std::string& label, const std::optional<std::string>& theme) override;
  Result<std::string> window_theme(const std::string& label) const override;
  Result<> set_close_intercept(const std::string& label, bool on) override;
  bool close_intercepted(const std::string& label) const;
  Result<std::optional<MonitorInfo>> monitor_at_cursor() const override;
  Result<std::optional<std::pair<int, int>>> window_position(const std::string& label) const override;
  Result<> move_window(const std::string& label, int x, int y) override;
  Result<> resize_window(const std::string& label, int width, int height) override;
  // The monitor that monitor_at_cursor answers; none at first.
  void set_monitor(std::optional<MonitorInfo> monitor);

  // What the tests look at.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& event) const;
  // Waits until `pred` holds over the recorded events, or the timeout passes.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<std::pair<std::string, WindowOp>> window_ops() const;
  std::optional<WindowSpec> window_spec(const std::string& label) const;
  std::optional<int> exit_code() const;
  void clear_events();
  // Runs fn on the main thread and waits for it.
  void run_on_main(const std::function<void()>& fn);
  // How many tasks were posted to the main thread so far: a test waits for another thread's post.
  size_t posted() const { return posted_.load(); }

 private:
  struct Window {
    WindowSpec spec;
    bool visible;
    std::optional<std::string> theme;
    bool close_intercept = false;
    std::optional<std::pair<int, int>> position;
  };
  std::optional<MonitorInfo> monitor_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::thread::id main_id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, Window> windows_;
  std::vector<RecordedEvent> events_;
  std::vector<std::pair<std::string, WindowOp>> ops_;
  std::optional<int> exit_code_;
  std::atomic<size_t> posted_{0};
};

struct CallResult {
  bool ok = false;
  bool answered = false;
  Json value;
};

// Calls a command the way a page does and waits for its answer.
CallResult call(App& app, const std::string& command, Json args = Json::object(), const std::string& window = "main",
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace dz::shell
