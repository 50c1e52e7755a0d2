// `ServerState`: the one transcription server of the application behind a lock that loads,
// starts and the server commands hold for their whole run, and that the exit only tries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "src/server/process.hpp"

namespace dz::server {

inline constexpr const char* kServerCmdTarget = "dividavido_zavozaduzo::cmd::server_cmd";

// Where the server program comes from and how long it may take to get ready. Tests point
// `program` at a fake server; the application leaves it empty and finds the shipped one.
struct ServerStateOptions {
  std::optional<fs::path> program;
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(60);
  // A transcription whose server sends no byte for this long (it writes a keep-alive line every
  // 100 ms) is taken for hung: the server is killed.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
  // A transcription answered "busy" is sent again once the server's slot is free, for this long:
  // a server frees its slot a little after the client of an abandoned job has left.
  std::chrono::milliseconds slot_wait = std::chrono::seconds(30);
  // How long a transcription or a load waits for the ones before it in the application's order.
  std::chrono::milliseconds turn_wait = std::chrono::minutes(10);
};

// The application's own transcriptions and loads take turns, first come first served, so that a
// phone or the desktop arriving while the server works waits instead of being refused.
class TurnQueue {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (queue_ != nullptr) queue_->release();
    }

   private:
    friend class TurnQueue;
    explicit Turn(TurnQueue* q) : queue_(q) {}
    TurnQueue* queue_;
  };
  // Waits for every earlier taker; none when `wait` passes or `interrupted` answers true first.
  std::optional<Turn> take(std::chrono::milliseconds wait, const std::function<bool()>& interrupted);
  // Takers waiting now, for the holder of the turn excluded.
  std::size_t waiting() const;

 private:
  void release();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<uint64_t> waiting_;
  uint64_t next_ticket_ = 0;
  bool held_ = false;
};

class ServerState {
 public:
  explicit ServerState(ServerStateOptions options = {}) : options_(std::move(options)) {}
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Holds the lock; may be released from any thread (command bodies run on the worker pool and
  // may block while they hold it, across HTTP requests and process starts).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    std::optional<ServerProcess>& server() { return state_->server_; }
    ServerState& state() { return *state_; }
    void release();

   private:
    friend class ServerState;
    explicit Guard(ServerState* s) : state_(s) {}
    ServerState* state_;
  };

  Guard lock();
  std::optional<Guard> try_lock();
  const ServerStateOptions& options() const { return options_; }

  // Ends every request to the servers of this state, and waits for a start, without the lock: the
  // program is ending. Lasts for the rest of the run.
  void abort_requests() { aborted_->store(true); }
  const std::shared_ptr<std::atomic<bool>>& aborted() const { return aborted_; }

  TurnQueue& turns() { return turns_; }
  // Transcriptions of the application sending or streaming now; a restart waits for none.
  std::atomic<int>& transcribing() { return transcribing_; }

 private:
  ServerStateOptions options_;
  TurnQueue turns_;
  std::atomic<int> transcribing_{0};
  std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  std::optional<ServerProcess> server_;
};

// The state registered by the setup hook; an error when it is missing.
Result<std::shared_ptr<ServerState>> server_state(shell::App& app);

// Takes the lock; with a server present, waits up to 2 s for it to have exited and describes it.
std::optional<std::string> server_exit_error(ServerState& state, std::string_view context);

// The setting "server.cpuVariant"; anything unknown is `auto`.
CpuVariant read_cpu_variant(const shell::App& app);

// The server program: the test override, else the shipped program.
Result<fs::path> server_program(const shell::App& app, const ServerState& state);
// `spawn_server` with the shipped ffmpeg and the staging folder.
Result<ServerProcess> start_server(const shell::App& app, const ServerState& state, const fs::path& program,
                                   uint32_t unload_timeout_minutes, CpuVariant variant);

// How a command wants the server to run. `Reuse::Matching` restarts a server started with other
// settings, `Reuse::Any` keeps whichever server runs, `Reuse::Fresh` always starts a new one.
struct ServerSettings {
  uint32_t unload_timeout_minutes = 0;
  CpuVariant cpu_variant = CpuVariant::Auto;
  enum class Reuse { Matching, Any, Fresh } reuse = Reuse::Matching;
  // The model of a replaced server is loaded into the new one; callers that load one themselves
  // right after say no.
  bool keep_model = true;
};

// Called with the lock held: replaces an exited server, restarts or keeps a running one as
// `settings.reuse` says, and starts one when none runs. Answers the running server. A server that
// works on a transcription is not restarted for other settings: it is kept, and the next call
// after the work restarts it.
// What the server's /health says of its transcription slot; none when it says nothing of it.
std::optional<bool> server_reports_busy(const ServerProcess& server);
// Until the server says it is not busy (or says nothing of it), at most `wait`; false past it.
bool wait_until_idle(const ServerProcess& server, std::chrono::milliseconds wait);

Result<ServerProcess*> ensure_server(const shell::App& app, ServerState::Guard& guard, const ServerSettings& settings);

// Exit step: kills a running server unless a command holds the lock; the record stays.
void shutdown_server_at_exit(shell::App& app);

}  // namespace dz::server
