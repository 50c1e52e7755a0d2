/*
 * Runs an asio loop on a thread of its own as the main thread and keeps the windows as plain
 * records in a map. Window calls don't go through that loop: they change or read the records
 * directly on the caller's thread, under the one mutex. Events, window operations and the exit
 * code are stored for later queries, and a condition variable wakes wait_for when something is
 * sent. The free function call takes the longer path: it posts an invocation through the App and
 * blocks until the answer or the timeout.
 */
#include "shell/headless.hpp"

#include <asio/post.hpp>

#include <future>

namespace dz::shell {

// The work guard keeps io_.run() from returning while no task is queued.
HeadlessHost::HeadlessHost() : guard_(asio::make_work_guard(io_)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    io_.run();
  });
  // Waiting for the thread to report its id means main_id_ is set before the constructor returns
  // and is_main_thread can be asked.
  main_id_ = id.get();
}

// Stopping drops tasks that are still queued instead of running them. The join must come before
// the members go, since the thread uses io_, and so the host can't be destroyed on its own loop
// thread.
HeadlessHost::~HeadlessHost() {
  guard_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void HeadlessHost::post_to_main(std::function<void()> fn) {
  asio::post(io_, [fn = std::move(fn)] { run_main_task(fn); });
  // Counted after queueing: once posted() shows the new number the task is in the loop, though it
  // may have run already.
  ++posted_;
}
bool HeadlessHost::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

void HeadlessHost::run_on_main(const std::function<void()>& fn) {
  // Posting and then waiting on the main thread would block the very loop that has to run the
  // task.
  if (is_main_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  post_to_main([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// An event for an unknown label is dropped silently. Without a label each window gets its own
// record, in label order: with windows "a" and "main", one call adds two.
void HeadlessHost::send_event(const std::optional<std::string>& label, const std::string& event, const Json& payload) {
  std::lock_guard lock(mutex_);
  if (label) {
    if (windows_.count(*label) != 0) events_.push_back({*label, event, payload});
  } else {
    for (const auto& [l, w] : windows_) events_.push_back({l, event, payload});
  }
  cv_.notify_all();
}

Result<std::optional<MonitorInfo>> HeadlessHost::monitor_at_cursor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

void HeadlessHost::set_monitor(std::optional<MonitorInfo> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

Result<std::optional<std::pair<int, int>>> HeadlessHost::window_position(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: " + label);
  return it->second.position;
}

Result<> HeadlessHost::move_window(const std::string& label, int x, int y) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: " + label);
  it->second.position = std::pair{x, y};
  return {};
}

Result<> HeadlessHost::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (windows_.count(spec.label) != 0) return fail("a window with the label `" + spec.label + "` already exists");
  windows_[spec.label] = Window{spec, spec.visible, std::nullopt, false, std::nullopt};
  return {};
}

bool HeadlessHost::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.count(label) != 0;
}

std::vector<std::string> HeadlessHost::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [l, w] : windows_) out.push_back(l);
  return out;
}

// The operation is recorded before it is applied, so a Close can still be seen after its window is
// gone; one on an unknown label fails and leaves no record. Close erases the window at once,
// whatever close_intercept says.
Result<> HeadlessHost::window_op(const std::string& label, WindowOp op) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: " + label);
  ops_.emplace_back(label, op);
  if (op == WindowOp::Show) it->second.visible = true;
  if (op == WindowOp::Hide) it->second.visible = false;
  // Stays the last use of the iterator, which erase invalidates.
  if (op == WindowOp::Close || op == WindowOp::Destroy) windows_.erase(it);
  cv_.notify_all();
  return {};
}

Result<bool> HeadlessHost::window_visible(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: " + label);
  return it->second.visible;
}

Result<> HeadlessHost::set_window_geometry(const std::string& label, const WindowGeometry& g) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: " + label);
  // The stored spec itself changes, so window_spec reports the new size and not the one at
  // creation.
  it->second.spec.width = g.width;
  it->second.spec.height = g.height;
  return {};
}

Result<> HeadlessHost::resize_window(const std::string& label, int width, int height) {
  // Takes no lock here, because set_window_geometry locks the same non-recursive mutex. The two
  // zeros are not read there.
  return set_window_geometry(label, {0, 0, width, height});
}

// Only records the code, a later one replacing an earlier; the loop runs on until the destructor.
void HeadlessHost::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  cv_.notify_all();
}

Result<> HeadlessHost::set_window_theme(const std::string& label, const std::optional<std::string>& theme) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: " + label);
  it->second.theme = theme;
  return {};
}

Result<std::string> HeadlessHost::window_theme(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: " + label);
  return it->second.theme.value_or("light");
}

Result<> HeadlessHost::set_close_intercept(const std::string& label, bool on) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found: " + label);
  it->second.close_intercept = on;
  return {};
}

bool HeadlessHost::close_intercepted(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.close_intercept;
}

std::vector<RecordedEvent> HeadlessHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> HeadlessHost::events_named(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.event == event) out.push_back(e);
  return out;
}

// The predicate is tested at once, so events already recorded count, and again after each wake-up.
// It runs with mutex_ held and must not call the host's locking methods, which would deadlock.
bool HeadlessHost::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

std::vector<std::pair<std::string, WindowOp>> HeadlessHost::window_ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

std::optional<WindowSpec> HeadlessHost::window_spec(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.spec;
}

std::optional<int> HeadlessHost::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Operations, the exit code and the posted count are kept.
void HeadlessHost::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

CallResult call(App& app, const std::string& command, Json args, const std::string& window,
                std::chrono::milliseconds timeout) {
  // Shared with the answer callback, which may fire after a timeout has ended this function.
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  auto inv = std::make_shared<Invocation>(command, std::move(args), window, [promise](bool ok, Json value) {
    promise->set_value(CallResult{ok, true, std::move(value)});
  });
  // Pages call on the main thread; so do the tests.
  app.post_to_main([&app, inv] { app.invoke(inv); });
  // A timeout gives answered = false, while a rejected command gives ok = false with answered =
  // true. The posted task may still run later, so the App must outlive it.
  if (future.wait_for(timeout) != std::future_status::ready) return CallResult{false, false, Json()};
  return future.get();
}

}  // namespace dz::shell
