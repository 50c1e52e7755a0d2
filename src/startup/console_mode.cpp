/*
 * Runs the server as a child process and passes its output to our own stdout and stderr.
 * run_console_mode calls run_cli, which finds the binary, spawns it with both outputs piped and
 * starts a reader thread for each pipe; the readers copy through forward_child_output. run_cli
 * waits for the child, then joins the readers, so the output has been dealt with before the exit
 * code is returned. Analytics events mark the start, a failed spawn and the end.
 */
#include "src/startup/console_mode.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "src/analytics/analytics.hpp"
#include "src/core/app_info.hpp"
#include "src/core/error.hpp"
#include "src/files/program_locations.hpp"

extern char** environ;

namespace dz {
namespace {

// write may take fewer bytes than asked, so the rest is offered again until none is left. An
// interrupted call is repeated; any other error, or a write of nothing, answers false.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The server as console mode runs it: our environment and standard input, its output piped to us.
platform::ProcessSpec console_server(const shell::App& app, const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  // A backend path from the terminal would make the server load foreign libraries.
  spec.unset_env("GGML_BACKEND_PATH");
  // Dropped first, so a value inherited from the terminal does not reach the server when there is
  // no path of ours to replace it.
  spec.unset_env("VIRE_SERVER_FFMPEG_PATH");
  if (auto ffmpeg = resource_ffmpeg_path(app)) spec.set_env("VIRE_SERVER_FFMPEG_PATH", ffmpeg->string());
  spec.out = platform::Stdio::Pipe;
  spec.err = platform::Stdio::Pipe;
  // A server run from a terminal gets the chance to end cleanly when we go.
  spec.death_signal = SIGTERM;
  return spec;
}

bool is_subcommand_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

}  // namespace

std::string cli_subcommand(const std::vector<std::string>& args) {
  if (args.empty()) return "other";
  const std::string& first = args.front();
  if (first.empty() || first.size() > 32 || first.front() == '-') return "other";
  // A dot, a slash or a capital lies outside the set, so a file name such as "talk.wav" is
  // reported as "other".
  for (char c : first) {
    if (!is_subcommand_char(c)) return "other";
  }
  return first;
}

// Takes over `in_fd` and closes it at the end; `out_fd` stays open. Reads of "ab\r" and "\ncd"
// come out as "ab", "\ncd" and a final "\n": the "\r" is held back after the first read and
// dropped once the second begins with "\n".
void forward_child_output(int in_fd, int out_fd) {
  char buf[8192];
  std::string chunk;
  bool held_cr = false;    // a "\r" at the end of a read may be the first half of "\r\n"
  bool line_open = false;  // bytes were written since the last "\n"
  bool out_ok = true;
  while (true) {
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    chunk.clear();
    // The held "\r" turned out to stand alone, so it is put back ahead of the new bytes.
    if (held_cr && buf[0] != '\n') chunk += '\r';
    held_cr = false;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\r') {
        if (i + 1 == n) {
          held_cr = true;
          continue;
        }
        if (buf[i + 1] == '\n') continue;
      }
      chunk += c;
    }
    // A read of a single "\r" leaves the chunk empty; `line_open` then keeps its earlier value.
    if (!chunk.empty()) line_open = chunk.back() != '\n';
    // Keep reading even when our side is closed: a child that blocks on a full pipe never ends.
    if (out_ok && !chunk.empty()) out_ok = write_all(out_fd, chunk.data(), chunk.size());
  }
  // A "\r" still held when the stream ends is not written; the "\n" takes its place.
  if ((line_open || held_cr) && out_ok) write_all(out_fd, "\n", 1);
  ::close(in_fd);
}

void forward_child_stdout(int pipe_fd) { forward_child_output(pipe_fd, STDOUT_FILENO); }
void forward_child_stderr(int pipe_fd) { forward_child_output(pipe_fd, STDERR_FILENO); }

Result<int> run_cli(shell::App& app) {
  std::vector<std::string> args;
  if (app.argv().size() > 1) args.assign(app.argv().begin() + 1, app.argv().end());
  const std::string subcommand = cli_subcommand(args);
  const auto started = std::chrono::steady_clock::now();
  track_event(app, "cli_started", {{"subcommand", subcommand}});

  auto program = server_binary_path(app);
  if (!program) return std::unexpected(program.error());
  auto child = platform::spawn_process(console_server(app, *program, args));
  if (!child) {
    const std::string message = "failed to spawn server: " + child.error().message();
    track_event(app, "cli_spawn_failed", {{"subcommand", subcommand}, {"error_message", message}});
    flush_analytics(std::chrono::seconds(2));
    return fail(message);
  }
  // Each pipe has its own thread: if they were read in turn, a child blocked on the full second
  // pipe would never close the first. release() gives up the descriptor because
  // forward_child_output closes it.
  std::thread out = platform::start_pipe_reader("cli-stdout", (*child)->take_stdout(),
                                                [](platform::UniqueFd fd) { forward_child_stdout(fd.release()); });
  std::thread err = platform::start_pipe_reader("cli-stderr", (*child)->take_stderr(),
                                                [](platform::UniqueFd fd) { forward_child_stderr(fd.release()); });
  auto status = (*child)->wait();
  // Joined before the status is looked at: leaving by the error return with a thread still
  // joinable would terminate the program.
  out.join();
  err.join();
  if (!status) return fail("failed to wait for server: " + status.error().message());

  const int code = status->shell_code();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  track_event(app, "cli_finished",
              {{"subcommand", subcommand}, {"exit_code", code}, {"duration_ms", static_cast<uint64_t>(ms.count())}});
  flush_analytics(std::chrono::seconds(5));
  return code;
}

int run_console_mode(shell::App& app) {
  auto r = run_cli(app);
  if (r) return *r;
  log_error(r.error());
  return 1;
}

}  // namespace dz
