#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace dz::platform {
namespace {

// What the child reports through its close-on-exec pipe when it cannot become the program.
enum class ChildStep : int { Streams = 1, Folder = 2, Exec = 3 };
struct ChildFailure {
  ChildStep step;
  int error;
};

ExitStatus from_wait_status(int st) {
  if (WIFSIGNALED(st)) return {true, WTERMSIG(st)};
  return {false, WEXITSTATUS(st)};
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> changed_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : spec.env) {
    std::erase_if(env, [&](const std::string& kv) {
      return kv.size() > name.size() && kv.starts_with(name) && kv[name.size()] == '=';
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Everything the child needs, made before fork: afterwards only async-signal-safe calls run.
struct ChildPlan {
  const char* program;
  char** argv;
  char** envp;
  const char* cwd;  // null: stay where we are
  int stdio[3];     // the descriptor to place on 0, 1 and 2; -1 inherits ours
  int report_fd;
  pid_t parent;
  int death_signal;
  int fd_limit;  // for marking descriptors close-on-exec one by one when close_range cannot
};

[[noreturn]] void report_and_exit(const ChildPlan& p, ChildStep step, int error) {
  const ChildFailure f{step, error};
  [[maybe_unused]] auto n = ::write(p.report_fd, &f, sizeof f);
  ::_exit(127);
}

[[noreturn]] void become_child(const ChildPlan& p) {
  if (p.death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, p.death_signal);
    // The parent may have died before the request took effect: then nobody would send it.
    if (::getppid() != p.parent) ::_exit(127);
  }
  // Handlers of ours must not run here between the unblocking below and exec (a GLib signal
  // handler would wake the parent's main loop through a shared pipe), and an ignored SIGPIPE
  // would survive exec and leave the program writing into closed pipes for ever.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    const bool handled = (old.sa_flags & SA_SIGINFO) != 0 || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Sources that already sit on 0..2 are moved up first, so no dup2 below overwrites another.
  int src[3] = {p.stdio[0], p.stdio[1], p.stdio[2]};
  for (int& fd : src) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) report_and_exit(p, ChildStep::Streams, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) report_and_exit(p, ChildStep::Streams, errno);
  }
  // Only the three standard streams pass to the program: descriptors that libraries opened
  // without O_CLOEXEC would otherwise leak into it (and keep sockets and pipes of ours open).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.fd_limit; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (p.cwd != nullptr && ::chdir(p.cwd) != 0) report_and_exit(p, ChildStep::Folder, errno);
  ::execve(p.program, p.argv, p.envp);
  report_and_exit(p, ChildStep::Exec, errno);
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ExitStatus::describe() const {
  if (!signaled) return fmt::format("exited with code {}", value);
  const char* abbrev = ::sigabbrev_np(value);
  if (abbrev == nullptr) return fmt::format("was killed by signal {}", value);
  return fmt::format("was killed by signal {} (SIG{})", value, abbrev);
}

bool ExitStatus::illegal_instruction() const { return signaled && value == SIGILL; }

int ExitStatus::shell_code() const { return signaled ? 128 + value : value; }

ChildProcess::~ChildProcess() {
  std::lock_guard lock(mutex_);
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

Result<std::optional<ExitStatus>> ChildProcess::reap_locked(bool block) {
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_error());
  if (r == 0) return std::optional<ExitStatus>();
  status_ = from_wait_status(st);
  return status_;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  return reap_locked(false);
}

Result<ExitStatus> ChildProcess::wait() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (status_) return *status_;
    }
    // Wait without reaping and without the lock: a kill from another thread meanwhile still
    // reaches this child, as its id cannot be reused before the reap below.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(mutex_);
    if (status_) return *status_;
    if (r < 0) return std::unexpected(errno_error());
    auto reaped = reap_locked(false);
    if (!reaped) return std::unexpected(reaped.error());
    if (*reaped) return **reaped;
  }
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto st = try_wait();
    if (!st || *st) return st;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<> ChildProcess::send_signal(int sig) {
  std::lock_guard lock(mutex_);
  if (status_) return {};
  if (::kill(pid_, sig) != 0) return std::unexpected(errno_error());
  return {};
}

Result<> ChildProcess::kill() { return send_signal(SIGKILL); }

Result<ExitStatus> ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (auto r = send_signal(SIGTERM); !r) return std::unexpected(r.error());
  auto st = wait_for(grace);
  if (!st) return std::unexpected(st.error());
  if (*st) return **st;
  if (auto r = kill(); !r) return std::unexpected(r.error());
  return wait();
}

// fork + exec rather than posix_spawn, which cannot ask for PR_SET_PDEATHSIG.
Result<std::unique_ptr<ChildProcess>> spawn_process(const ProcessSpec& spec) {
  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program.string());
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (!spec.env.empty()) {
    env_store = changed_environment(spec);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

  UniqueFd null_fd;
  if (spec.in == Stdio::Null || spec.out == Stdio::Null || spec.err == Stdio::Null) {
    null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd) return std::unexpected(errno_error());
  }
  // For each stream: the end the child gets and the end we keep.
  UniqueFd child_end[3], our_end[3];
  const Stdio modes[3] = {spec.in, spec.out, spec.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    if (i == 0) {
      child_end[i] = std::move(p->first);
      our_end[i] = std::move(p->second);
    } else {
      child_end[i] = std::move(p->second);
      our_end[i] = std::move(p->first);
    }
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  ChildPlan plan{};
  plan.program = argv_store.front().c_str();
  plan.argv = argv.data();
  plan.cwd = spec.cwd ? cwd.c_str() : nullptr;
  for (int i = 0; i < 3; ++i) {
    plan.stdio[i] = modes[i] == Stdio::Pipe ? child_end[i].get() : modes[i] == Stdio::Null ? null_fd.get() : -1;
  }
  plan.report_fd = report->second.get();
  plan.parent = ::getpid();
  plan.death_signal = spec.death_signal;
  rlimit lim{};
  plan.fd_limit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                      : 1 << 16;

  // No signal may reach a handler of ours in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.envp = spec.env.empty() ? environ : envp.data();
  const pid_t pid = ::fork();
  if (pid == 0) become_child(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(errno_error(fork_errno));

  report->second.reset();
  for (auto& fd : child_end) fd.reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report->first.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    switch (failure.step) {
      case ChildStep::Streams:
        return fail("could not set up the standard streams", errno_error(failure.error));
      case ChildStep::Folder:
        return fail(fmt::format("could not enter {}", cwd), errno_error(failure.error));
      case ChildStep::Exec:
        break;
    }
    return std::unexpected(errno_error(failure.error));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid));
  child->stdin_ = std::move(our_end[0]);
  child->stdout_ = std::move(our_end[1]);
  child->stderr_ = std::move(our_end[2]);
  return child;
}

void name_this_thread(std::string_view name) {
  // The kernel keeps 15 bytes and refuses longer names altogether.
  const std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::thread start_pipe_reader(std::string name, UniqueFd fd, std::function<void(UniqueFd fd)> body) {
  return std::thread([name = std::move(name), fd = std::move(fd), body = std::move(body)]() mutable {
    name_this_thread(name);
    body(std::move(fd));
  });
}

namespace {

// Reads to the end of the stream; the first read error is kept and reading stops.
void collect(UniqueFd fd, std::string& sink, std::optional<Error>& error) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno_error();
    return;
  }
}

}  // namespace

Result<ProcessOutput> run_to_end(const ProcessSpec& spec, std::string_view reader_name) {
  auto child = spawn_process(spec);
  if (!child) return std::unexpected(child.error());
  ProcessOutput result;
  std::optional<Error> out_error, err_error;
  std::thread out_reader, err_reader;
  if (auto fd = (*child)->take_stdout()) {
    out_reader = start_pipe_reader(fmt::format("{}-out", reader_name), std::move(fd),
                                   [&](UniqueFd f) { collect(std::move(f), result.out, out_error); });
  }
  if (auto fd = (*child)->take_stderr()) {
    err_reader = start_pipe_reader(fmt::format("{}-err", reader_name), std::move(fd),
                                   [&](UniqueFd f) { collect(std::move(f), result.err, err_error); });
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  auto status = (*child)->wait();
  if (out_error) return std::unexpected(*out_error);
  if (err_error) return std::unexpected(*err_error);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace dz::platform
