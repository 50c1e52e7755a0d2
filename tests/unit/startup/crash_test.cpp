// A deliberate crash in a test program: the mail draft reaches a fake opener with the signal
// number, the log says so, and the process still dies of its signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "src/startup/crash.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

struct CrashRun {
  int status = 0;
  bool ended = false;  // within the bound of `crash_probe`
  std::string opener_args;
  std::string log;
  bool dialog = false;        // shown by the main loop
  std::string helper_dialog;  // shown by the helper process
};

struct ProbeOptions {
  bool blocking_dialog = false;  // the loop's dialog waits for a user who never comes
  bool helper = true;            // a dialog helper process is prepared
};

// Nothing of a crash report is worth keeping the crashed process this long.
constexpr auto kEndBound = std::chrono::seconds(8);

CrashRun crash_probe(const std::string& kind, const std::string& where, ProbeOptions o = {}) {
  test::TempDir d;
  const auto bin = d.path / "bin", config = d.path / "config", record = d.path / "opened";
  fs::create_directories(bin);
  fs::create_directories(config);
  // The fake mail opener writes down what it was asked to open.
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() + ".part\"\nmv \"" +
                                         record.string() + ".part\" \"" + record.string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  CrashRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("DZ_DIALOG_MARKER", (d.path / "dialog").c_str(), 1);
    if (o.blocking_dialog) ::setenv("DZ_DIALOG_BLOCKS", "1", 1);
    if (!o.helper) ::setenv("DZ_NO_DIALOG_HELPER", "1", 1);
    ::execl(DZ_CRASH_PROBE, DZ_CRASH_PROBE, kind.c_str(), where.c_str(), config.c_str(), nullptr);
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + kEndBound;
  while (!run.ended && std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &run.status, WNOHANG) == pid)
      run.ended = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!run.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &run.status, 0);
  }
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  run.opener_args = test::read_file(record);
  run.dialog = fs::exists(d.path / "dialog");
  const auto helper = d.path / "dialog.helper";
  if (o.helper)
    for (int i = 0; i < 100 && !fs::exists(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  run.helper_dialog = test::read_file(helper);
  for (const auto& e : fs::directory_iterator(config)) run.log += test::read_file(e.path());
  return run;
}

// The dialog's texts follow the build's support address (none by default: no report offered).
const std::string kDialogText = [] {
  const CrashDialog d;
  return d.title + "\n" + d.message + "\n" + d.button + "\n";
}();

TEST(Crash, SignalReachesTheMailDraft) {
  struct Case {
    const char* kind;
    int sig;
  } cases[] = {{"segv", SIGSEGV}, {"abort", SIGABRT}, {"fpe", SIGFPE}, {"ill", SIGILL}, {"bus", SIGBUS}};
  for (const auto& c : cases) {
    auto run = crash_probe(c.kind, "thread");
    ASSERT_TRUE(run.ended) << c.kind;
    ASSERT_TRUE(WIFSIGNALED(run.status)) << c.kind << " status " << run.status;
    EXPECT_EQ(WTERMSIG(run.status), c.sig) << c.kind;
    const std::string tail = "%0A%0A" + std::to_string(c.sig) + "\n";
    ASSERT_GE(run.opener_args.size(), tail.size()) << c.kind;
    EXPECT_EQ(run.opener_args.substr(run.opener_args.size() - tail.size()), tail) << c.kind;
    EXPECT_EQ(run.opener_args.rfind("mailto:", 0), 0u) << run.opener_args;
    EXPECT_NE(run.opener_args.find("?subject=Bug%20report&body=Commit%20Hash%3A%20"), std::string::npos);
    EXPECT_NE(run.log.find("\"Crash exception code: " + std::to_string(c.sig) + "\""), std::string::npos) << run.log;
    EXPECT_EQ(run.helper_dialog, kDialogText) << c.kind;
  }
}

// The dialog waits for the user; the crashed process must not: it dies of its signal at once,
// whichever thread crashed, and a helper process shows the dialog.
TEST(Crash, TheProcessEndsWithoutWaitingForTheDialog) {
  struct Case {
    const char* why;
    const char* where;
    ProbeOptions options;
    bool loop_dialog;  // shown (briefly) by the main loop
  } cases[] = {
      {"a worker thread, the dialog left open", "thread", {.blocking_dialog = true, .helper = true}, false},
      {"the main loop's own thread", "main", {.blocking_dialog = true, .helper = true}, false},
      {"a worker thread and no helper to show it", "thread", {.blocking_dialog = true, .helper = false}, true},
  };
  for (const auto& c : cases) {
    auto run = crash_probe("segv", c.where, c.options);
    ASSERT_TRUE(run.ended) << c.why << ": still running " << kEndBound.count() << " s after the crash";
    ASSERT_TRUE(WIFSIGNALED(run.status)) << c.why << " status " << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV) << c.why;
    EXPECT_NE(run.opener_args.find("%0A%0A11"), std::string::npos) << c.why;
    EXPECT_EQ(run.dialog, c.loop_dialog) << c.why;
    EXPECT_EQ(run.helper_dialog, c.options.helper ? kDialogText : "") << c.why;
  }
}

TEST(Crash, ReportText) {
  const std::string info = system_info_text();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = info.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(info.substr(start, nl - start));
  lines.push_back(info.substr(start));
  ASSERT_EQ(lines.size(), 7u) << info;
  const char* prefixes[] = {
      "Commit Hash: ", "Arch: ", "Platform: ", "OS: ", "OS Version: ", "Models: List of models", "AVX2: "};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
  EXPECT_EQ(lines[0], "Commit Hash: " + commit_hash());
  EXPECT_EQ(commit_hash().size(), 7u);
  EXPECT_EQ(percent_encode("a b:c\nd-._~/\xc3\xa9"), "a%20b%3Ac%0Ad-._~%2F%C3%A9");
  const std::string url = crash_mail_url(-1073741819, "help@example.test");
  EXPECT_EQ(url.rfind("mailto:help@example.test?", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 17), "%0A%0A-1073741819");
}

}  // namespace
}  // namespace dz
