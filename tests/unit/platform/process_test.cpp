// Child processes with real programs: arguments, environment, streams, what the child inherits,
// how it ends, and that it never outlives us.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

namespace dz::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a small probe program as a real child and checks what it was given and how it ended. Most
// tests build a ProcessSpec with probe(), change a field or two and pass it to run(), which waits
// for the end and collects both outputs; the probe's first argument picks what it prints or does.
// Tests of streams, waiting and killing use spawn_process and handle the child themselves. Signal
// settings, the environment and the set of children belong to the whole test process, so tests
// that change settings put them back, and some check that no child remains.
const fs::path kProbe = DZ_PROCESS_PROBE;

ProcessSpec probe(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = kProbe;
  spec.args = std::move(args);
  // With the null device as input no child can wait on the terminal the tests run from; both
  // outputs are pipes so that they can be collected.
  spec.in = Stdio::Null;
  spec.out = Stdio::Pipe;
  spec.err = Stdio::Pipe;
  return spec;
}

ProcessOutput run(const ProcessSpec& spec) {
  auto r = run_to_end(spec, "probe");
  EXPECT_TRUE(r.has_value()) << r.error().chain();
  // A failed start has been recorded as a test failure by now, and an empty output lets the
  // caller's own checks go on without touching a missing value.
  return r ? *r : ProcessOutput{};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A last line without a newline still counts, and empty text gives no lines at all.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The signal bits a /proc status line ("SigIgn:\t0000000000001000") holds.
uint64_t signal_bits(const std::string& status, const std::string& field) {
  for (const auto& l : lines(status)) {
    // The colon keeps a field from matching a longer name. stoull skips the tab and reads
    // hexadecimal, so the sample line above gives 0x1000.
    if (l.starts_with(field + ":")) return std::stoull(l.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in " << status;
  // All bits set, so a check that expects none fails as well.
  return ~0ULL;
}
// Signals count from 1 and bits from 0: SIGPIPE is 13, which gives bit 12, or 0x1000.
uint64_t bit(int sig) { return 1ULL << (sig - 1); }

// No child of ours is left, running or unreaped.
bool no_children_left() {
  int st;
  // waitpid gives 0 while a child still runs and a pid when it has just reaped one, so both count
  // as a child left. Only ECHILD means that there was none.
  return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

TEST(Process, HowItEndedTable) {
  struct Case {
    std::vector<std::string> args;
    ExitStatus status;
    const char* described;
    // What a shell would report: the exit code itself, or 128 plus the signal, so signal 9 gives
    // 137.
    int shell_code;
  } cases[] = {
      {{"exit", "0"}, {false, 0}, "exited with code 0", 0},
      {{"exit", "3"}, {false, 3}, "exited with code 3", 3},
      {{"exit", "255"}, {false, 255}, "exited with code 255", 255},
      {{"signal", "4"}, {true, SIGILL}, "was killed by signal 4 (SIGILL)", 132},
      {{"signal", "9"}, {true, SIGKILL}, "was killed by signal 9 (SIGKILL)", 137},
      {{"signal", "11"}, {true, SIGSEGV}, "was killed by signal 11 (SIGSEGV)", 139},
  };
  for (const auto& c : cases) {
    const auto out = run(probe(c.args));
    EXPECT_EQ(out.status, c.status) << c.described;
    EXPECT_EQ(out.status.describe(), c.described);
    EXPECT_EQ(out.status.shell_code(), c.shell_code) << c.described;
    EXPECT_EQ(out.status.illegal_instruction(), c.status.signaled && c.status.value == SIGILL) << c.described;
  }
  EXPECT_FALSE((ExitStatus{false, SIGILL}).illegal_instruction()) << "an exit code of 4 is no signal";
  // No signal has the number 77, so the text has no name in brackets.
  EXPECT_EQ((ExitStatus{true, 77}).describe(), "was killed by signal 77");
  EXPECT_TRUE(no_children_left());
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  // Nothing here may be read by a shell.
  const std::vector<std::string> args = {"plain", "two words",   "",          "$HOME",     "*",  "a;b", "`id`", "\"q\"",
                                         "'s'",   "back\\slash", "tab\there", "new\nline", "-x", "%u",  "ünï"};
  std::vector<std::string> call = {"args"};
  call.insert(call.end(), args.begin(), args.end());
  std::string want;
  // The brackets make an empty argument visible as [] and show where one with a newline inside
  // begins and ends.
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(run(probe(call)).out, want);
}

TEST(Process, EnvironmentChangesTable) {
  ::setenv("DZ_KEEP", "kept", 1);
  ::setenv("DZ_CHANGE", "old", 1);
  ::setenv("DZ_DROP", "there", 1);
  struct Case {
    const char* why;
    // Changes are applied in order, and a name without a value removes the variable.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string want;
  } cases[] = {
      {"inherited as it is", {}, "DZ_KEEP=kept\nDZ_CHANGE=old\nDZ_DROP=there\nDZ_NEW unset\n"},
      {"set, replace and remove",
       {{"DZ_CHANGE", "new"}, {"DZ_DROP", std::nullopt}, {"DZ_NEW", "a=b c"}},
       "DZ_KEEP=kept\nDZ_CHANGE=new\nDZ_DROP unset\nDZ_NEW=a=b c\n"},
      {"later changes win",
       {{"DZ_NEW", "1"}, {"DZ_NEW", std::nullopt}, {"DZ_CHANGE", "2"}, {"DZ_CHANGE", "3"}},
       "DZ_KEEP=kept\nDZ_CHANGE=3\nDZ_DROP=there\nDZ_NEW unset\n"},
      {"a name that prefixes another is not it",
       {{"DZ_KEE", std::nullopt}, {"DZ_CHANG", "x"}},
       "DZ_KEEP=kept\nDZ_CHANGE=old\nDZ_DROP=there\nDZ_NEW unset\n"},
  };
  for (const auto& c : cases) {
    auto spec = probe({"env", "DZ_KEEP", "DZ_CHANGE", "DZ_DROP", "DZ_NEW"});
    spec.env = c.env;
    EXPECT_EQ(run(spec).out, c.want) << c.why;
  }
  EXPECT_EQ(std::string(::getenv("DZ_CHANGE")), "old") << "our own environment is untouched";
  for (const char* n : {"DZ_KEEP", "DZ_CHANGE", "DZ_DROP"}) ::unsetenv(n);
}

TEST(Process, WorkingFolder) {
  auto spec = probe({"cwd"});
  spec.cwd = "/usr";
  EXPECT_EQ(run(spec).out, "/usr\n");
  spec.cwd = std::nullopt;
  EXPECT_EQ(run(spec).out, fs::current_path().string() + "\n");
}

TEST(Process, StartFailuresAreErrorsAndLeaveNoChild) {
  // The pid in the name keeps test programs that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("dz-process-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  { std::ofstream(dir / "text") << "just text"; }
  struct Case {
    const char* why;
    fs::path program;
    std::optional<fs::path> cwd;
    // The text file has no execute permission and a folder cannot be executed, so both end in the
    // same message. "sh" is taken as a path from the current folder.
    std::string message;
  } cases[] = {
      {"missing program", dir / "missing", std::nullopt, "No such file or directory"},
      {"a file that is no program", dir / "text", std::nullopt, "Permission denied"},
      {"a folder", dir, std::nullopt, "Permission denied"},
      {"a relative name is not looked up in PATH", "sh", std::nullopt, "No such file or directory"},
      {"missing working folder", kProbe, dir / "nowhere", "could not enter " + (dir / "nowhere").string()},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.program = c.program;
    spec.args = {"exit", "0"};
    spec.cwd = c.cwd;
    // A program that cannot be run must be an error of this call, not a child that starts and then
    // exits with some code.
    auto r = spawn_process(spec);
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().message(), c.message) << c.why;
    EXPECT_TRUE(no_children_left()) << c.why;
  }
  fs::remove_all(dir);
}

TEST(Process, StandardStreams) {
  auto spec = probe({"echo"});
  spec.in = Stdio::Pipe;
  auto child = spawn_process(spec);
  ASSERT_TRUE(child.has_value()) << child.error().chain();
  {
    auto in = (*child)->take_stdin();
    ASSERT_TRUE(in);
    const std::string text = "hello\nthere";
    // These 11 bytes fit in the pipe's buffer, so one write takes them all even if the child has
    // not begun to read.
    ASSERT_EQ(::write(in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }  // closing our end is the child's end of input
  auto out = (*child)->take_stdout();
  std::string got;
  char buf[256];
  // Ends when read gives 0, once the child's end of the pipe is closed, which the echo probe does
  // by exiting.
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "hello\nthere");
  EXPECT_EQ((*child)->wait().value(), (ExitStatus{false, 0}));
  EXPECT_FALSE((*child)->take_stdin()) << "taken once";

  // The null device gives an empty input at once.
  EXPECT_EQ(run(probe({"echo"})).out, "");
}

TEST(Process, BothOutputsAreDrainedWhileItRuns) {
  // Far beyond a pipe's buffer on both streams: reading one after the other would stall.
  constexpr long kBytes = 4L << 20;
  // The probe writes blocks of 4096 bytes to the two streams in turn, 4 MiB on each. If either
  // pipe were left full, the child would block on it and never finish the other.
  const auto out = run(probe({"flood", std::to_string(kBytes)}));
  EXPECT_EQ(out.status, (ExitStatus{false, 0}));
  EXPECT_EQ(out.out.size(), static_cast<size_t>(kBytes));
  EXPECT_EQ(out.err.size(), static_cast<size_t>(kBytes));
}

TEST(Process, WhatTheChildInherits) {
  // A blocked signal, an ignored SIGPIPE, a handler and an ignored SIGHUP in the starting thread.
  struct sigaction old_pipe {
  }, old_hup{}, old_usr2{};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGHUP, &ign, &old_hup);
  struct sigaction handler {};
  // A handler cannot survive exec, since its code is gone, so the kernel sets the signal back to
  // its default; SigCgt below must be empty.
  handler.sa_handler = [](int) {};
  ::sigaction(SIGUSR2, &handler, &old_usr2);
  sigset_t block, old_mask;
  sigemptyset(&block);
  // A blocked mask does pass through fork and exec. Left in place, a blocked SIGTERM would keep a
  // polite request to end from ever reaching the child.
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // A descriptor opened without O_CLOEXEC, as libraries do.
  const int leaky = ::open("/dev/null", O_RDONLY);

  // Both probes run while the settings above are in force. The checks wait until everything is
  // restored, so a failed one cannot leave the test process changed.
  const auto status = run(probe({"status"})).out;
  const auto fds = run(probe({"fds"})).out;

  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);

  EXPECT_EQ(signal_bits(status, "SigBlk"), 0u) << "the mask is reset";
  const uint64_t ignored = signal_bits(status, "SigIgn");
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u) << "SIGPIPE is back to its default";
  EXPECT_NE(ignored & bit(SIGHUP), 0u) << "other ignored signals stay ignored, as nohup wants";
  EXPECT_EQ(signal_bits(status, "SigCgt"), 0u);
  EXPECT_EQ(fds, "0\n1\n2\n") << "only the standard streams pass";
}

TEST(Process, DeathSignalTable) {
  struct Case {
    // 0 asks for no death signal, and the probe then reports 0.
    int asked;
    std::string seen;
  } cases[] = {{SIGKILL, "9\n"}, {SIGTERM, "15\n"}, {0, "0\n"}};
  for (const auto& c : cases) {
    auto spec = probe({"deathsig"});
    spec.death_signal = c.asked;
    EXPECT_EQ(run(spec).out, c.seen) << c.asked;
  }
}

TEST(Process, DiesWithTheProcessThatStartedIt) {
  // We adopt the orphan, so its end can be seen: a process that starts a child and dies.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The middle process sends the pid of its child through this pipe, as an exit status has no room
  // for one.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ProcessSpec spec;
    spec.program = kProbe;
    spec.args = {"sleep"};
    auto child = spawn_process(spec);
    // If the start failed, -1 is sent and the parent's check for a positive pid catches it.
    const pid_t pid = child ? (*child)->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);  // without the destructor's kill: the death signal must do it
  }
  ::close(report[1]);
  pid_t grandchild = -1;
  // Our copy of the write end is closed by now, so if the middle process dies without writing,
  // this read returns 0 instead of waiting for ever.
  ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(report[0]);
  ASSERT_GT(grandchild, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(middle, &st, 0), middle);
  std::promise<int> reaped;
  auto seen = reaped.get_future();
  // waitpid has no time limit, so a thread of its own waits and the future supplies the limit. Any
  // end other than by a signal is reported as -1.
  std::thread([&] {
    int gst = 0;
    reaped.set_value(::waitpid(grandchild, &gst, 0) == grandchild && WIFSIGNALED(gst) ? WTERMSIG(gst) : -1);
  }).detach();
  if (seen.wait_for(5s) != std::future_status::ready) {
    ::kill(grandchild, SIGKILL);
    // The detached thread uses reaped by reference, so the test must not return before the value
    // is set. The kill just above makes sure that it will be.
    seen.wait();
    ADD_FAILURE() << "the child outlived the process that started it";
  } else {
    EXPECT_EQ(seen.get(), SIGKILL);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Process, WaitingKillingAndTerminating) {
  auto child = spawn_process(probe({"sleep"}));
  ASSERT_TRUE(child.has_value());
  // No value means still running; the probe sleeps for a minute, so it cannot have ended by
  // itself.
  EXPECT_EQ((*child)->try_wait().value(), std::nullopt);
  EXPECT_EQ((*child)->wait_for(50ms).value(), std::nullopt);
  // A wait in progress must not keep another thread from killing.
  auto waiting = std::async(std::launch::async, [&] { return (*child)->wait(); });
  // Lets the other thread get into its wait first, which is the situation the kill has to cope
  // with.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*child)->kill().has_value());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "kill blocked behind the wait";
  EXPECT_EQ(waiting.get().value(), (ExitStatus{true, SIGKILL}));
  EXPECT_EQ((*child)->try_wait().value(), (ExitStatus{true, SIGKILL})) << "the status is kept";
  EXPECT_TRUE((*child)->kill().has_value()) << "killing an ended child is no error";

  // "sleep" dies of the SIGTERM; "stubborn" ignores it, so it must be killed once the 300 ms are
  // over.
  struct Case {
    const char* program;
    ExitStatus ends;
  } cases[] = {{"sleep", {true, SIGTERM}}, {"stubborn", {true, SIGKILL}}};
  for (const auto& c : cases) {
    auto spec = probe({c.program});
    auto p = spawn_process(spec);
    ASSERT_TRUE(p.has_value());
    if (std::string(c.program) == "stubborn") {
      // Wait until it has set SIGTERM aside.
      auto out = (*p)->take_stdout();
      char buf[8];
      // The probe prints "ready" after it starts ignoring SIGTERM. Without this read the signal
      // could come first and the child would end by SIGTERM, not SIGKILL.
      ASSERT_GT(::read(out.get(), buf, sizeof buf), 0);
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ((*p)->terminate(300ms).value(), c.ends) << c.program;
    // Far below the minute the probes sleep, so an end within it came from terminate().
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.program;
  }
}

TEST(Process, DroppingARunningChildEndsIt) {
  pid_t pid;
  {
    auto child = spawn_process(probe({"sleep"}));
    ASSERT_TRUE(child.has_value());
    pid = (*child)->pid();
  }
  // Signal 0 only asks whether the process exists. An unreaped child would still be found, so
  // ESRCH shows that it was both ended and reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "still there";
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, ReaderThreadsAreNamed) {
  struct Case {
    // Linux keeps at most 15 characters of a thread name, so the 23 characters of the second one
    // are cut to "a-very-long-rea".
    std::string asked, shown;
  } cases[] = {{"server-stderr", "server-stderr"}, {"a-very-long-reader-name", "a-very-long-rea"}};
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    std::string name;
    // The name is read on the reader's own thread. Joining it before the check means that name is
    // fully written and no longer shared.
    start_pipe_reader(c.asked, UniqueFd(fds[0]), [&](UniqueFd) {
      char buf[32] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      name = buf;
    }).join();
    EXPECT_EQ(name, c.shown);
  }
}

}  // namespace
}  // namespace dz::platform
