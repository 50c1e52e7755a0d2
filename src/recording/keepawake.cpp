// Keep-awake holds and their commands.
#include "src/recording/keepawake.hpp"

#include <pthread.h>

#include <thread>

#include "platform/log.hpp"
#include "src/core/dispatch.hpp"

namespace dz {

namespace {
// Merges the tagged wishes to keep the display or the machine awake into one power request. The
// commands change the table of holds, and each change queues the merged result on a channel shared
// with a worker thread. The worker takes the commands in order, releases its current request and,
// if asked, takes a new one. Destroying KeepAwake closes the channel, and the worker ends once the
// queue is empty.
constexpr const char* kKeepawakeTarget = "dividavido_zavozaduzo::keepawake";
}

Result<Flags> Flags::from_json(const shell::Json& j) {
  Flags f;
  if (j.is_array()) {
    // A short array leaves the remaining flags false: [true] asks for the display only.
    if (j.size() > 2) return fail(fmt::format("invalid length {}, expected struct Flags with 2 elements", j.size()));
    bool* slots[2] = {&f.display, &f.idle};
    for (size_t i = 0; i < j.size(); ++i) {
      if (!j[i].is_boolean()) return fail("invalid type: expected a boolean");
      *slots[i] = j[i].get<bool>();
    }
    return f;
  }
  if (!j.is_object()) return fail("invalid type: expected struct Flags");
  // An absent key leaves its flag false, but a null value is refused because it is not a boolean.
  for (auto [key, slot] : {std::pair{"display", &f.display}, std::pair{"idle", &f.idle}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_boolean()) return fail(fmt::format("invalid type for `{}`: expected a boolean", key));
    *slot = it->get<bool>();
  }
  return f;
}

Result<std::shared_ptr<KeepAwake>> KeepAwake::create(std::unique_ptr<keepawake::Inhibitor> inhibitor) {
  auto channel = std::make_shared<Channel>();
  try {
    std::thread worker(keepawake_worker, channel, std::move(inhibitor));
    // The name is set before detaching, because the native handle is no longer available from
    // `worker` afterwards.
    pthread_setname_np(worker.native_handle(), "keepawake");
    // The detached worker shares ownership of the channel, so it can finish after KeepAwake is
    // gone.
    worker.detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn the keepawake thread");
  }
  return std::shared_ptr<KeepAwake>(new KeepAwake(std::move(channel)));
}

// Does not wait for the worker. Commands already queued are still handled before it gives up its
// request and exits.
KeepAwake::~KeepAwake() {
  std::lock_guard lock(channel_->mutex);
  channel_->closed = true;
  channel_->cv.notify_all();
}

void KeepAwake::start(const std::string& tag, Flags flags) {
  std::lock_guard lock(holds_mutex_);
  // A second start with the same tag replaces its flags instead of adding another hold, so one
  // stop ends it.
  holds_[tag] = flags;
  apply_keepawake_flags();
}

void KeepAwake::stop(const std::string& tag) {
  std::lock_guard lock(holds_mutex_);
  holds_.erase(tag);
  apply_keepawake_flags();
}

// Any hold can switch a flag on. With one tag asking for display and another for idle, both are
// requested; stopping the first leaves idle alone. Tags whose flags are all false hold nothing.
void KeepAwake::apply_keepawake_flags() {
  Command c;
  for (const auto& [tag, f] : holds_) {
    c.display = c.display || f.display;
    c.idle = c.idle || f.idle;
  }
  c.hold = c.display || c.idle;
  if (!c.hold) c.display = c.idle = false;
  // Taken inside the table's lock, which is what keeps the queue in the order of the table
  // changes.
  std::lock_guard lock(channel_->mutex);
  channel_->queue.push_back(c);
  channel_->cv.notify_one();
}

void KeepAwake::keepawake_worker(std::shared_ptr<Channel> channel, std::unique_ptr<keepawake::Inhibitor> inhibitor) {
  std::unique_ptr<keepawake::PowerRequest> current;
  for (;;) {
    Command c;
    {
      std::unique_lock lock(channel->mutex);
      channel->cv.wait(lock, [&] { return channel->closed || !channel->queue.empty(); });
      if (channel->queue.empty()) break;  // closed and drained
      c = channel->queue.front();
      channel->queue.pop_front();
    }
    current.reset();  // every command first gives back what was held
    if (!c.hold) continue;
    // Called without the channel lock, so a slow power service does not block start and stop.
    auto taken = inhibitor->hold(c.display, c.idle);
    if (taken) {
      current = std::move(*taken);
    } else {
      // Nothing is held after a failure, and the next attempt comes only with another command.
      DZ_ERROR(kKeepawakeTarget, "could not keep the machine awake: {}", taken.error().message());
    }
  }
  current.reset();
}

Result<> register_keepawake(shell::App& app) {
  auto ka = KeepAwake::create(keepawake::dbus_inhibitor());
  if (!ka) return std::unexpected(ka.error());
  app.manage(std::move(*ka));
  return {};
}

DZ_COMMANDS(register_keepawake_commands) {
  table.sync("keepawake_start", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(tag, std::string, "tag");
    DZ_ARG(flags, Flags, "flags");
    DZ_STATE(state, KeepAwake, "state");
    state->start(tag, flags);
    return shell::Json();
  });
  table.sync("keepawake_stop", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(tag, std::string, "tag");
    DZ_STATE(state, KeepAwake, "state");
    state->stop(tag);
    return shell::Json();
  });
}

}  // namespace dz
