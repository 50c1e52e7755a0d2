// Child processes: started from an argument list (never through a shell), tied to our life,
// reaped here. Every program the application runs (the transcription server, ffmpeg, yt-dlp,
// console mode) starts through this one place.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace dz::platform {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How a process ended: its exit code, or the signal that killed it.
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the signal number

  // "exited with code 3", "was killed by signal 4 (SIGILL)".
  std::string describe() const;
  // Killed by SIGILL: the program used an instruction this processor cannot run.
  bool illegal_instruction() const;
  // As a shell reports it: the code, or 128 + the signal.
  int shell_code() const;
  bool operator==(const ExitStatus&) const = default;
};

// What the child's standard streams are: ours, the null device, or a pipe to us.
enum class Stdio { Inherit, Null, Pipe };

struct ProcessSpec {
  std::filesystem::path program;  // run as given: PATH is not searched
  std::vector<std::string> args;  // the arguments after the program itself
  std::optional<std::filesystem::path> cwd;
  // Changes to our environment, applied in order: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // Sent to the child when the thread that started it ends (PR_SET_PDEATHSIG); 0 for none.
  // Threads that start children should live as long as the program: the worker pool does.
  int death_signal = SIGKILL;

  ProcessSpec& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ProcessSpec& unset_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

// A started child. Usable from several threads: a wait in one does not hold up a kill in
// another, and the process id is never signalled after it was reaped.
class ChildProcess {
 public:
  ~ChildProcess();  // a child still running is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the pipes asked for; empty when not asked for or already taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Non-blocking; the status is kept once seen.
  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  // Waits at most `timeout`; none when the child still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL; nothing when it has already ended.
  Result<> kill();
  Result<> send_signal(int sig);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; waits for it.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  friend Result<std::unique_ptr<ChildProcess>> spawn_process(const ProcessSpec& spec);
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  Result<std::optional<ExitStatus>> reap_locked(bool block);

  std::mutex mutex_;
  pid_t pid_;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts the child. The error's message is the system's text for the failure (the program
// missing, not executable, the working folder unusable).
Result<std::unique_ptr<ChildProcess>> spawn_process(const ProcessSpec& spec);

// Gives the calling thread a name that shows in ps, top and debuggers (at most 15 bytes kept).
void name_this_thread(std::string_view name);

// A thread called `name` that runs `body` with `fd`: the reader that keeps a pipe drained so the
// child never blocks on it. The body owns the descriptor.
std::thread start_pipe_reader(std::string name, UniqueFd fd, std::function<void(UniqueFd fd)> body);

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // what the child wrote to a piped standard output
  std::string err;  // and to a piped standard error
};
// Runs the child to its end, collecting the piped outputs on reader threads named
// `<reader_name>-out` and `<reader_name>-err` while it runs.
Result<ProcessOutput> run_to_end(const ProcessSpec& spec, std::string_view reader_name);

}  // namespace dz::platform
