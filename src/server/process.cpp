#include "src/server/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "platform/log.hpp"
#include "platform/text/utf8.hpp"
#include "src/server/strict_json.hpp"

extern char** environ;

namespace dz::server {
namespace {

constexpr size_t kReadBuffer = 8192;
constexpr const char* kIllegalInstructionAdvice =
    "The server stopped on a CPU instruction this machine cannot run. It picks an AVX2, AVX or SSE4.2 build of its "
    "CPU backend at startup from what the CPU reports, so this usually means the CPU advertises an instruction set "
    "it cannot execute (a Hackintosh with spoofed CPUID does this), or is older than SSE4.2 (before about 2009). "
    "Choose a lower CPU instruction set in Settings → Advanced.";

ExitStatus from_wait_status(int st) {
  if (WIFSIGNALED(st)) return {true, WTERMSIG(st)};
  return {false, WEXITSTATUS(st)};
}

// Reads lines through an 8 KiB buffer; the last line may lack its line feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // A line without its line feed; none at the end; an error when read() fails.
  Result<std::optional<std::string>> next() {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl + 1 - pos_);
        pos_ = nl + 1;
        return std::optional<std::string>(std::move(line));
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return std::optional<std::string>(std::move(line));
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[kReadBuffer];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_error());
      }
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  // Throws away the rest of the stream so the writer never blocks on a full pipe.
  void drain() {
    char chunk[kReadBuffer];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

using ReadyPromise = std::promise<Result<std::string>>;

void pipe_server_stdout(int fd, std::shared_ptr<ReadyPromise> ready) {
  pthread_setname_np(pthread_self(), "server-stdout");
  LineReader reader(fd);
  auto first = reader.next();
  if (!first) {
    ready->set_value(std::unexpected(first.error()));
  } else if (!*first) {
    ready->set_value(std::string());
  } else if (!text::is_valid_utf8(**first)) {
    ready->set_value(fail("stream did not contain valid UTF-8"));
  } else {
    ready->set_value(std::move(**first));
  }
  ready.reset();
  if (first && *first) {
    for (;;) {
      auto line = reader.next();
      if (!line || !*line || !text::is_valid_utf8(**line)) break;
      DZ_TRACE(kProcessTarget, "{} stdout: {}", kServerName, text::trim_white_space(**line));
    }
  }
  reader.drain();
  ::close(fd);
}

void pipe_server_stderr(int fd, std::shared_ptr<StderrTail> tail) {
  pthread_setname_np(pthread_self(), "server-stderr");
  LineReader reader(fd);
  for (;;) {
    auto line = reader.next();
    if (line && *line && text::is_valid_utf8(**line)) {
      DZ_DEBUG(kProcessTarget, "{} stderr: {}", kServerName, text::trim_white_space(**line));
      append_stderr_line(*tail, **line);
      continue;
    }
    if (!line || *line) {
      std::lock_guard lock(tail->mutex);
      tail->read_error = line ? std::string("stream did not contain valid UTF-8") : line.error().chain(": ");
    }
    break;
  }
  reader.drain();
  ::close(fd);
  std::lock_guard lock(tail->mutex);
  tail->finished = true;
}

std::vector<std::string> server_environment(const SpawnRequest& req) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  auto find = [&](std::string_view name) {
    return std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
  };
  auto set = [&](std::string_view name, std::string value) {
    if (auto it = find(name); it != env.end()) {
      it->second = std::move(value);
    } else {
      env.emplace_back(std::string(name), std::move(value));
    }
  };
  set("VIRE_SERVER_UNLOAD_TIMEOUT", unload_timeout_text(req.unload_timeout_minutes));
  set("GGML_NO_BACKTRACE", "1");
  if (find(kLogFilterVar) == env.end()) set(kLogFilterVar, "warn");
  if (req.ffmpeg) {
    DZ_DEBUG(kProcessTarget, "setting VIRE_SERVER_FFMPEG_PATH={}", req.ffmpeg->string());
    set("VIRE_SERVER_FFMPEG_PATH", req.ffmpeg->string());
  }
  if (req.cpu_variant != CpuVariant::Auto) set("SERVER_CPU_VARIANT", std::string(cpu_variant_name(req.cpu_variant)));
  if (auto it = find("GGML_BACKEND_PATH"); it != env.end()) env.erase(it);
  set("TEMP", req.staging_folder.string());
  set("TMP", req.staging_folder.string());
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() { close_both(); }
  void close_both() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  int take_r() { return std::exchange(r, -1); }
  int take_w() { return std::exchange(w, -1); }
};

}  // namespace

// fork + exec so the child can ask to be killed when we die (posix_spawn cannot set
// PR_SET_PDEATHSIG). Only async-signal-safe calls happen between fork and exec.
Result<std::unique_ptr<ChildProcess>> start_child(const fs::path& program, const std::vector<std::string>& args,
                                                  const std::vector<std::string>* env,
                                                  const std::optional<fs::path>& cwd, int stdin_fd, int stdout_fd,
                                                  int stderr_fd) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env != nullptr) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const std::string cwd_str = cwd ? cwd->string() : std::string();
  const std::string prog = program.string();

  Pipe exec_err;
  if (!exec_err.open()) return std::unexpected(errno_error());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_error());
  if (pid == 0) {
    // PR_SET_PDEATHSIG fires when the forking thread ends; the worker threads that start the
    // server live as long as the application.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (stdin_fd >= 0) ::dup2(stdin_fd, 0);
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    if (stderr_fd >= 0) ::dup2(stderr_fd, 2);
    int err = 0;
    if (!cwd_str.empty() && ::chdir(cwd_str.c_str()) != 0) {
      err = errno;
    } else {
      if (env != nullptr) {
        ::execve(prog.c_str(), argv.data(), envp.data());
      } else {
        ::execv(prog.c_str(), argv.data());
      }
      err = errno;
    }
    [[maybe_unused]] auto n = ::write(exec_err.w, &err, sizeof err);
    ::_exit(127);
  }
  ::close(exec_err.take_w());
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(exec_err.r, &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_err) {
    int st;
    ::waitpid(pid, &st, 0);
    return std::unexpected(errno_error(child_err));
  }
  return std::make_unique<ChildProcess>(pid);
}

std::string_view cpu_variant_name(CpuVariant v) {
  switch (v) {
    case CpuVariant::Avx2:
      return "avx2";
    case CpuVariant::Baseline:
      return "baseline";
    case CpuVariant::Sse:
      return "sse";
    case CpuVariant::Auto:
      break;
  }
  return "auto";
}

std::vector<CpuVariant> cpu_fallback_order(CpuVariant v) {
  switch (v) {
    case CpuVariant::Auto:
    case CpuVariant::Avx2:
      return {CpuVariant::Baseline, CpuVariant::Sse};
    case CpuVariant::Baseline:
      return {CpuVariant::Sse};
    case CpuVariant::Sse:
      break;
  }
  return {};
}

Result<ReadySignal> parse_ready_signal(std::string_view line) {
  auto v = parse_strict(line);
  if (!v) return std::unexpected(v.error());
  auto rec = RecordReader::open(*v, "struct ReadySignal", 2);
  if (!rec) return std::unexpected(rec.error());
  ReadySignal out;
  auto status = rec->required("status");
  if (!status) return std::unexpected(status.error());
  auto status_s = json_string(**status);
  if (!status_s) return std::unexpected(field_error("status", status_s.error()));
  auto port = rec->required("port");
  if (!port) return std::unexpected(port.error());
  // Port 0 cannot be connected to: a ready line naming it is as wrong as one out of range.
  auto port_n = json_integer(**port, 1, 65535, "u16 port 1..65535");
  if (!port_n) return std::unexpected(field_error("port", port_n.error()));
  out.status = std::move(*status_s);
  out.port = static_cast<uint16_t>(*port_n);
  return out;
}

void append_stderr_line(StderrTail& tail, std::string_view line) {
  std::lock_guard lock(tail.mutex);
  if (tail.read_error) return;
  tail.text.append(line);
  if (tail.text.size() > kStderrTailMax) {
    const size_t cut = text::next_char_boundary(tail.text, tail.text.size() - kStderrTailMax);
    tail.text.erase(0, cut);
  }
}

std::string server_stderr_tail(const StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  std::string text(text::trim_white_space(tail.text));
  if (!tail.read_error) return text;
  const std::string note = fmt::format("<stderr read failed: {}>", *tail.read_error);
  return text.empty() ? note : text + "\n" + note;
}

bool stderr_reader_finished(const StderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  return tail.finished;
}

std::string ExitStatus::describe() const {
  if (!signaled) return fmt::format("exited with code {}", value);
  const char* abbrev = ::sigabbrev_np(value);
  if (abbrev == nullptr) return fmt::format("was killed by signal {}", value);
  return fmt::format("was killed by signal {} (SIG{})", value, abbrev);
}

bool ExitStatus::illegal_instruction() const { return signaled && value == SIGILL; }

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) return std::unexpected(errno_error());
  if (r == 0) return std::optional<ExitStatus>();
  status_ = from_wait_status(st);
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  std::lock_guard lock(mutex_);
  if (status_) return *status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_error());
  status_ = from_wait_status(st);
  return *status_;
}

Result<> ChildProcess::kill() {
  std::lock_guard lock(mutex_);
  if (status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(errno_error());
  return {};
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    if (child) kill_server(*this);
    child = std::move(other.child);
    client = std::move(other.client);
    stderr_tail = std::move(other.stderr_tail);
    port = other.port;
    unload_timeout_minutes = other.unload_timeout_minutes;
    cpu_variant = other.cpu_variant;
    loaded_model = std::move(other.loaded_model);
  }
  return *this;
}

ServerProcess::~ServerProcess() {
  if (child) kill_server(*this);
}

std::string ServerProcess::base_url() const { return fmt::format("http://127.0.0.1:{}", port); }

bool ServerProcess::has_exited() {
  if (!child) return true;
  auto st = child->try_wait();
  return st && st->has_value();
}

std::string unload_timeout_text(uint32_t minutes) { return minutes == 0 ? "0" : fmt::format("{}m", minutes); }

void kill_server(ServerProcess& server) {
  DZ_DEBUG(kProcessTarget, "killing server process");
  if (!server.child) return;
  auto st = server.child->try_wait();
  if (st && st->has_value()) return;
  (void)server.child->kill();
  (void)server.child->wait();
}

std::string server_exit_text(ChildProcess& child, const StderrTail& tail) {
  std::string out;
  // A process that closed its output is not reaped at once; give it a moment so its exit is
  // described rather than killed.
  auto st = child.try_wait();
  for (int i = 0; i < 10 && st && !st->has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    st = child.try_wait();
  }
  if (st && st->has_value()) {
    out = fmt::format(" (server {})", (*st)->describe());
  } else {
    (void)child.kill();
    (void)child.wait();
  }
  for (int i = 0; i < 25 && !stderr_reader_finished(tail); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string text = server_stderr_tail(tail);
  if (!text.empty()) out += fmt::format("\n\n{} stderr: {}", kServerName, text);
  return out;
}

std::optional<std::string> wait_server_exit(ServerProcess& server, std::string_view context) {
  if (!server.child) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::optional<ExitStatus> status;
  for (;;) {
    auto st = server.child->try_wait();
    if (st && st->has_value()) {
      status = **st;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 25 && server.stderr_tail && !stderr_reader_finished(*server.stderr_tail); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string out = fmt::format("{} ({})", context, status->describe());
  if (status->illegal_instruction()) out += fmt::format("\n\n{}", kIllegalInstructionAdvice);
  if (server.stderr_tail) {
    const std::string text = server_stderr_tail(*server.stderr_tail);
    if (!text.empty()) out += fmt::format("\n\n{} stderr: {}", kServerName, text);
  }
  return out;
}

Result<ServerProcess> spawn_server(const SpawnRequest& req) {
  DZ_DEBUG(kProcessTarget, "spawning server at {} (cpu variant {})", req.program.string(),
           cpu_variant_name(req.cpu_variant));
  const auto env = server_environment(req);
  std::optional<fs::path> cwd;
  if (req.program.is_absolute() && req.program.has_parent_path()) cwd = req.program.parent_path();

  Pipe out, err;
  if (!out.open() || !err.open()) return fail("failed to spawn server binary", errno_error());
  auto child = start_child(req.program, {"serve", "--port", "0"}, &env, cwd, -1, out.w, err.w);
  if (!child) return fail("failed to spawn server binary", child.error());
  ::close(out.take_w());
  ::close(err.take_w());

  auto tail = std::make_shared<StderrTail>();
  std::thread([fd = err.take_r(), tail] { pipe_server_stderr(fd, tail); }).detach();

  auto ready = std::make_shared<ReadyPromise>();
  auto first_line = ready->get_future();
  std::thread([fd = out.take_r(), ready]() mutable { pipe_server_stdout(fd, std::move(ready)); }).detach();

  auto& proc = **child;
  if (first_line.wait_for(req.ready_timeout) != std::future_status::ready) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(req.ready_timeout).count();
    return fail(fmt::format("timed out after {}s waiting for server to report it was ready", secs) +
                server_exit_text(proc, *tail));
  }
  auto line = first_line.get();
  if (!line) {
    return fail(fmt::format("failed to read server ready signal: {}", line.error().chain(": ")) +
                server_exit_text(proc, *tail));
  }
  const std::string_view trimmed = text::trim_white_space(*line);
  if (trimmed.empty()) {
    return fail(fmt::format("{} exited before reporting it was ready", kServerName) + server_exit_text(proc, *tail));
  }
  auto signal = parse_ready_signal(trimmed);
  if (!signal) {
    return fail(fmt::format("failed to parse server ready signal: {}", signal.error().message()) +
                server_exit_text(proc, *tail));
  }
  DZ_DEBUG(kProcessTarget, "{} ready on port {}", kServerName, signal->port);

  ServerProcess server;
  server.child = std::move(*child);
  server.stderr_tail = std::move(tail);
  server.port = signal->port;
  server.unload_timeout_minutes = req.unload_timeout_minutes;
  server.cpu_variant = req.cpu_variant;
  auto client = HttpClient::create();
  if (!client) {
    kill_server(server);
    return fail("failed to build server http client", client.error());
  }
  server.client = std::move(*client);
  return server;
}

}  // namespace dz::server
