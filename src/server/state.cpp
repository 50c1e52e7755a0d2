/*
 * Keeps one server process in a slot and decides when it is started, reused, replaced or killed.
 * Commands reach the slot through a `Guard`, which stands for a held flag and not for the mutex
 * itself, so a thread blocked in an HTTP request or a process start owns no mutex. `ensure_server`
 * works under such a guard, and the pointer it answers is good only while the guard is held and
 * the slot is not reset. `TurnQueue` is a separate lock with its own order: having a turn gives no
 * access to the slot.
 */
#include "src/server/state.hpp"

#include <algorithm>
#include <thread>

#include "platform/log.hpp"
#include "src/server/app_services.hpp"
#include "src/server/log_fields.hpp"
#include "src/server/model_loading.hpp"
#include "src/settings/config.hpp"

namespace dz::server {

void ServerState::Guard::release() {
  // A guard that was moved from or already released has no state, so the destructor after an
  // explicit release cannot free a lock someone else took meanwhile.
  if (state_ == nullptr) return;
  {
    std::lock_guard lock(state_->mutex_);
    state_->held_ = false;
  }
  // Waking one waiter is enough: the waiters are equal and only one of them can get in.
  state_->cv_.notify_one();
  state_ = nullptr;
}

ServerState::Guard ServerState::lock() {
  std::unique_lock lock(mutex_);
  // Not recursive: a thread that calls this while it holds a guard waits for itself forever.
  // Helpers that work under the lock therefore take the guard as a parameter.
  cv_.wait(lock, [&] { return !held_; });
  held_ = true;
  return Guard(this);
}

std::optional<ServerState::Guard> ServerState::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

std::optional<TurnQueue::Turn> TurnQueue::take(std::chrono::milliseconds wait,
                                               const std::function<bool()>& interrupted) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  for (;;) {
    // Checked before the deadline, so a free queue gives a turn even with a `wait` of zero. The
    // ticket keeps the order: with 4, 5 and 6 waiting, 5 stays asleep until 4 has left the front.
    if (!held_ && waiting_.front() == ticket) {
      waiting_.pop_front();
      held_ = true;
      return Turn(this);
    }
    // `interrupted` runs with `mutex_` held, so it must not call back into this queue.
    const bool gave_up = (interrupted && interrupted()) || std::chrono::steady_clock::now() >= deadline;
    if (gave_up) {
      // The ticket may be anywhere in the line. Left behind, it would reach the front with no
      // owner and block every later taker.
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      lock.unlock();
      cv_.notify_all();  // the next one may be first now
      return std::nullopt;
    }
    // Short slices: `interrupted` is a flag of someone else's, nobody notifies us of it.
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

std::size_t TurnQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void TurnQueue::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Wakes all waiters, because only the one with the front ticket may go on and a single wake
  // could reach another.
  cv_.notify_all();
}

Result<std::shared_ptr<ServerState>> server_state(shell::App& app) {
  auto s = app.state<ServerState>();
  if (!s) return fail("state not managed: ServerState");
  return s;
}

std::optional<std::string> server_exit_error(ServerState& state, std::string_view context) {
  // Takes the lock itself, so the caller must not hold a guard. The lock stays held during the
  // wait for the exit.
  auto guard = state.lock();
  if (!guard.server()) return std::nullopt;
  return wait_server_exit(*guard.server(), context);
}

CpuVariant read_cpu_variant(const shell::App& app) {
  auto store = open_config_store(app);
  if (!store) return CpuVariant::Auto;
  auto v = (*store)->get("server.cpuVariant");
  if (!v || !v->is_string()) return CpuVariant::Auto;
  // The match is exact: "avx2" selects a build, while "AVX2" falls through to `Auto`.
  const auto& s = v->get_ref<const std::string&>();
  if (s == "avx2") return CpuVariant::Avx2;
  if (s == "baseline") return CpuVariant::Baseline;
  if (s == "sse") return CpuVariant::Sse;
  return CpuVariant::Auto;
}

Result<fs::path> server_program(const shell::App& app, const ServerState& state) {
  if (state.options().program) return *state.options().program;
  return shipped_server_path(app);
}

Result<ServerProcess> start_server(const shell::App& app, const ServerState& state, const fs::path& program,
                                   uint32_t unload_timeout_minutes, CpuVariant variant) {
  SpawnRequest req;
  req.program = program;
  req.ffmpeg = shipped_ffmpeg_path(app);
  req.unload_timeout_minutes = unload_timeout_minutes;
  req.cpu_variant = variant;
  req.staging_folder = staging_folder_path();
  req.ready_timeout = state.options().ready_timeout;
  req.aborted = state.aborted();
  return spawn_server(req);
}

std::optional<bool> server_reports_busy(const ServerProcess& server) {
  if (!server.client) return std::nullopt;
  auto resp = server.client->get(server.base_url() + "/health", std::chrono::seconds(2));
  if (!resp || resp->status != 200) return std::nullopt;
  // With exceptions turned off, a malformed body gives a discarded value, which fails the
  // `is_object` test below.
  const Json j = Json::parse(resp->body, nullptr, false);
  if (!j.is_object() || !j.contains("busy") || !j["busy"].is_boolean()) return std::nullopt;
  return j["busy"].get<bool>();
}

bool wait_until_idle(const ServerProcess& server, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // No answer counts as idle, so a dead server or one without a "busy" field does not hold up a
  // restart. The deadline is looked at only after a busy answer, so there is at least one query
  // even with a `wait` of zero.
  while (server_reports_busy(server).value_or(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

Result<ServerProcess*> ensure_server(const shell::App& app, ServerState::Guard& guard, const ServerSettings& settings) {
  auto& slot = guard.server();
  // What the replaced server held, so that the next transcription finds it again.
  std::optional<LoadedModel> model;
  if (slot && slot->has_exited()) {
    DZ_WARN(kServerCmdTarget, "cached server process is no longer running; restarting it");
    model = slot->loaded_model;
    slot.reset();
  }
  using Reuse = ServerSettings::Reuse;
  if (slot && settings.reuse == Reuse::Fresh) slot.reset();  // kills the old server
  if (slot && settings.reuse == Reuse::Matching &&
      (slot->unload_timeout_minutes != settings.unload_timeout_minutes || slot->cpu_variant != settings.cpu_variant)) {
    // A restart now would kill the transcription with it; the first call after it restarts. A
    // server busy without one of ours is finishing an abandoned job, or serves another client.
    if (guard.state().transcribing().load() > 0 || !wait_until_idle(*slot, guard.state().options().slot_wait)) {
      DZ_DEBUG(kServerCmdTarget, "keeping the server for its running transcription; new settings apply after it");
      return &*slot;
    }
    DZ_LOG_FIELDS(log::Level::Debug, kServerCmdTarget,
                  (nlohmann::ordered_json{{"unload_timeout_minutes", settings.unload_timeout_minutes},
                                          {"cpu_variant", cpu_variant_name(settings.cpu_variant)}}),
                  "restarting server to apply settings");
    model = slot->loaded_model;
    // The old process is killed before the new one starts. If that start fails, the slot stays
    // empty and the next call tries again.
    slot.reset();
  }
  if (!slot) {
    auto program = server_program(app, guard.state());
    if (!program) return std::unexpected(program.error());
    auto started = start_server(app, guard.state(), *program, settings.unload_timeout_minutes, settings.cpu_variant);
    if (!started) return std::unexpected(started.error());
    slot = std::move(*started);
    if (settings.keep_model && model) {
      // The last argument is the inverse of `gpu_enabled`. A failed load is only logged: the
      // caller still gets a running server, but without its model.
      if (auto loaded = send_load_model(*slot, model->model_path, model->gpu_device, !model->gpu_enabled); !loaded) {
        DZ_WARN(kServerCmdTarget, "could not load {} into the restarted server: {}", model->model_path,
                loaded.error().chain(": "));
      }
    }
  }
  return &*slot;
}

void shutdown_server_at_exit(shell::App& app) {
  auto state = app.state<ServerState>();
  if (!state) return;
  auto guard = state->try_lock();
  if (!guard) return;  // a load or start holds it; the exit does not wait
  if (guard->server()) kill_server(*guard->server());
}

}  // namespace dz::server
