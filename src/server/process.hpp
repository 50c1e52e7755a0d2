// The transcription server as a child process: starting it, reading its ready line and error
// output, describing how it ended, killing it.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "src/core/app_info.hpp"
#include "src/server/http_client.hpp"

namespace dz::server {

namespace fs = std::filesystem;

inline constexpr const char* kServerName = app_info::kServerProgram;
inline constexpr const char* kProcessTarget = "dividavido_zavozaduzo::server::process";
// The log-filter variable the application reads; the server gets the same one.
inline constexpr const char* kLogFilterVar = "DIVIDAVIDO_LOG";

enum class CpuVariant { Auto, Avx2, Baseline, Sse };
std::string_view cpu_variant_name(CpuVariant v);
// The lower builds to try after an illegal-instruction death, in order.
std::vector<CpuVariant> cpu_fallback_order(CpuVariant v);

struct ReadySignal {
  std::string status;
  uint16_t port = 0;
};
// An object (or the array [status, port]); port 1..65535.
Result<ReadySignal> parse_ready_signal(std::string_view line);

inline constexpr size_t kStderrTailMax = 8192;

// The last part of the server's error output, shared with its reader thread.
struct StderrTail {
  mutable std::mutex mutex;
  std::string text;
  std::optional<std::string> read_error;
  bool finished = false;
};
// Appends one line, keeping at most the last 8192 bytes, cut at a character.
void append_stderr_line(StderrTail& tail, std::string_view line);
std::string server_stderr_tail(const StderrTail& tail);
bool stderr_reader_finished(const StderrTail& tail);

// How a process ended; "was killed by signal 4 (SIGILL)" is the illegal-instruction exit.
using ExitStatus = platform::ExitStatus;
using ChildProcess = platform::ChildProcess;

struct LoadedModel {
  std::string model_path;
  std::optional<int32_t> gpu_device;
  bool gpu_enabled = true;
};

// One running server. Discarding it (replacing, taking out, dropping) kills the process.
struct ServerProcess {
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<StderrTail> stderr_tail;
  uint16_t port = 0;
  uint32_t unload_timeout_minutes = 0;
  CpuVariant cpu_variant = CpuVariant::Auto;
  std::optional<LoadedModel> loaded_model;

  ServerProcess() = default;
  ServerProcess(ServerProcess&&) noexcept = default;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ~ServerProcess();

  std::string base_url() const;
  // Non-blocking check; a failed check counts as running.
  bool has_exited();
};

struct SpawnRequest {
  fs::path program;
  std::optional<fs::path> ffmpeg;
  uint32_t unload_timeout_minutes = 0;
  CpuVariant cpu_variant = CpuVariant::Auto;
  fs::path staging_folder;
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(60);
  // Once set, the wait for the ready line and every request of the server's client end.
  std::shared_ptr<std::atomic<bool>> aborted;
};

// Starts the server and waits for its ready line; blocks the calling thread.
Result<ServerProcess> spawn_server(const SpawnRequest& request);
void kill_server(ServerProcess& server);
// The tail of a start failure: how the process ended (it is killed when still running) and its
// error output.
std::string server_exit_text(ChildProcess& child, const StderrTail& tail);
// Waits up to 2 s for the process to end; when it did, describes the exit under `context`.
std::optional<std::string> wait_server_exit(ServerProcess& server, std::string_view context);

// "0", or the minutes followed by "m".
std::string unload_timeout_text(uint32_t minutes);

}  // namespace dz::server
