/*
 * Runs the server program as a child for a command-line call and returns its exit code as our own.
 * run_cli starts the child with a pipe for each output stream, lets one thread per pipe copy the
 * text with "\r\n" turned into "\n", waits for the exit and joins the threads before it reports
 * the result. Analytics events carry the first argument only in the form cli_subcommand lets
 * through. The handover notice stands apart: it serves a call whose command went to an instance
 * already running.
 */
#include "src/cli.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/log.hpp"
#include "src/analytics/analytics.hpp"
#include "src/app_info.hpp"
#include "src/error.hpp"
#include "src/locations.hpp"

extern char** environ;

namespace dz {
namespace {

// A write may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated, and a return of 0 counts as failure, which keeps the loop from
// spinning.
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

struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

std::vector<std::string> child_environment(const shell::App& app) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    // A backend path from the terminal would make the server load foreign libraries.
    if (kv.starts_with("GGML_BACKEND_PATH=") || kv.starts_with("VIRE_SERVER_FFMPEG_PATH=")) continue;
    env.emplace_back(kv);
  }
  // An inherited entry was dropped in the loop above, so the child sees this value and not the
  // terminal's.
  if (auto ffmpeg = resource_ffmpeg_path(app)) env.push_back("VIRE_SERVER_FFMPEG_PATH=" + ffmpeg->string());
  return env;
}

Result<Child> spawn_server(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int out[2], err[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_error());
  if (::pipe2(err, O_CLOEXEC) != 0) {
    auto e = errno_error();
    ::close(out[0]), ::close(out[1]);
    return std::unexpected(e);
  }
  // This pipe tells the parent whether exec worked. On success O_CLOEXEC closes the child's write
  // end and the parent reads 0 bytes; on failure the child writes its errno first and then exits.
  if (::pipe2(status, O_CLOEXEC) != 0) {
    auto e = errno_error();
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    return std::unexpected(e);
  }
  // Everything the child needs is built before fork: only async-signal-safe calls follow.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    auto e = errno_error();
    for (int fd : {out[0], out[1], err[0], err[1], status[0], status[1]}) ::close(fd);
    return std::unexpected(e);
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // An ignored SIGPIPE would survive exec; the server gets the ordinary default.
    ::signal(SIGPIPE, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no death signal will come; the changed parent pid
    // is then the sign of it, and the child leaves.
    if (::getppid() != parent) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  // Our copies of the write ends had to be closed first, or this read, and later the output
  // readers, would never see the end of their pipe.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::close(out[0]);
    ::close(err[0]);
    // The child is already on its way out; waiting for it here keeps it from staying a zombie.
    int ignored;
    ::waitpid(pid, &ignored, 0);
    return std::unexpected(errno_error(child_errno));
  }
  return Child{pid, out[0], err[0]};
}

bool is_subcommand_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

}  // namespace

// The result goes into analytics events, so only a short plain word passes: "serve" is kept, while
// "--help", "/tmp/a.wav" or a word of 33 characters becomes "other".
std::string cli_subcommand(const std::vector<std::string>& args) {
  if (args.empty()) return "other";
  const std::string& first = args.front();
  if (first.empty() || first.size() > 32 || first.front() == '-') return "other";
  for (char c : first) {
    if (!is_subcommand_char(c)) return "other";
  }
  return first;
}

int exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child ended by signal 15 gives 128 + 15 = 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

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
    // Reads of "a\r" and then "\nb" give "a\nb": the held return is dropped because a line feed
    // follows. Before any other byte it is written, so a progress line that redraws itself keeps
    // working.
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
    if (!chunk.empty()) line_open = chunk.back() != '\n';
    // Keep reading even when our side is closed: a child that blocks on a full pipe never ends.
    if (out_ok && !chunk.empty()) out_ok = write_all(out_fd, chunk.data(), chunk.size());
  }
  // Output that ends in "abc" or "abc\r" gets a closing "\n", so whatever is printed next starts
  // on its own line.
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
  auto child = spawn_server(program->string(), args, child_environment(app));
  if (!child) {
    const std::string message = "failed to spawn server: " + child.error().message();
    track_event(app, "cli_spawn_failed", {{"subcommand", subcommand}, {"error_message", message}});
    flush_analytics(std::chrono::seconds(2));
    return fail(message);
  }
  std::thread out([fd = child->out_fd] {
    pthread_setname_np(pthread_self(), "cli-stdout");
    forward_child_stdout(fd);
  });
  std::thread err([fd = child->err_fd] {
    pthread_setname_np(pthread_self(), "cli-stderr");
    forward_child_stderr(fd);
  });
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(child->pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  // Saved now because the joins may change errno. They return once both pipes have reached their
  // end, so the output has been read in full before the exit code is returned.
  const int wait_errno = errno;
  out.join();
  err.join();
  if (w < 0) return fail("failed to wait for server: " + std::string(std::strerror(wait_errno)));

  const int code = exit_code_from_status(status);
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

std::string console_handover_notice(const std::vector<std::string>& args) {
  std::string cmd = args.empty() ? std::string() : args.front();
  return std::string(app_info::kAppProgram) + " is already running; \"" + cmd +
         "\" was handed to it and its output is not shown here\n";
}

int print_console_handover_notice(const std::vector<std::string>& args) {
  const std::string line = console_handover_notice(args);
  write_all(STDERR_FILENO, line.data(), line.size());
  return 0;
}

}  // namespace dz
