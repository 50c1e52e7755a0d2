#include "src/startup/crash.hpp"

#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "src/core/app_info.hpp"

extern char** environ;

namespace dz {
namespace {

constexpr const char* kCrashTarget = "dividavido_zavozaduzo::crash";
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<shell::App*> g_app{nullptr};
std::mutex g_presenter_mutex;
std::function<void(const CrashDialog&)> g_presenter;
std::atomic<bool> g_attached{false};

// Prepared at attach time, so the handler only formats the number.
struct Prepared {
  std::string helper;
  std::vector<std::string> helper_args;  // between the helper and the URL
  std::string url_prefix;
  char url[16384];
  std::vector<char*> argv;
};
Prepared* g_prepared = nullptr;

struct DialogHelper {
  std::vector<std::string> args;
  std::vector<char*> argv;
};
std::atomic<DialogHelper*> g_dialog_helper{nullptr};

std::string arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

bool has_avx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::optional<std::string> os_release(const std::string& key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

// Writes the decimal form of `v` at `out`; answers the end.
char* put_int(char* out, int32_t v) {
  char digits[16];
  int n = 0;
  int64_t x = v;
  const bool neg = x < 0;
  if (neg) x = -x;
  do {
    digits[n++] = static_cast<char>('0' + x % 10);
    x /= 10;
  } while (x > 0);
  if (neg) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return out;
}

// fork() runs atfork handlers that may take locks the crashed thread holds; _Fork does not.
pid_t crash_fork() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return ::_Fork();
#else
  return ::fork();
#endif
}

// Starts a helper in a session of its own: it outlives us, and nobody waits for it. Only
// async-signal-safe calls: this runs from the crash handler.
void spawn_detached(const char* path, char* const* argv) {
  if (crash_fork() != 0) return;
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  ::setsid();
  ::execve(path, argv, environ);
  ::_exit(127);
}

void open_mail_draft(int32_t code) {
  Prepared* p = g_prepared;
  if (p == nullptr || p->helper.empty()) return;
  char* end = p->url + p->url_prefix.size();
  put_int(end, code);
  spawn_detached(p->helper.c_str(), p->argv.data());
}

void start_dialog_helper() {
  DialogHelper* h = g_dialog_helper.load();
  if (h == nullptr || h->argv.size() < 2) return;
  spawn_detached(h->argv[0], h->argv.data());
}

// Without a helper the main loop shows the dialog, but the process cannot stay for it: only this
// long, then it dies of its signal (the dialog goes with it).
constexpr int kLoopDialogTenths = 20;

void show_dialog_if_possible() {
  shell::App* app = g_app.load();
  if (app == nullptr) return;
  // A process of its own shows the dialog: the crashed one ends at once instead of waiting for
  // the user, and a crash of the main loop's own thread leaves no loop to show it anyway.
  if (DialogHelper* h = g_dialog_helper.load(); h != nullptr && h->argv.size() >= 2) {
    start_dialog_helper();
    return;
  }
  if (app->is_main_thread()) return;
  std::function<void(const CrashDialog&)> present;
  {
    std::unique_lock lock(g_presenter_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !g_presenter) return;
    present = g_presenter;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  app->post_to_main([present, done] {
    present(CrashDialog{});
    done->store(true);
  });
  for (int i = 0; i < kLoopDialogTenths && !done->load(); ++i) {
    timespec ts{0, 100'000'000};
    ::nanosleep(&ts, nullptr);
  }
}

void crash_signal_handler(int sig, siginfo_t*, void*) {
  static std::atomic<bool> busy{false};
  if (busy.exchange(true)) {
    // Another thread is reporting; it ends the process.
    while (true) ::pause();
  }
  // Should anything below hang (a lock held by the crashed thread), the process still ends.
  ::alarm(10);
  report_crash(sig);
  // The handler was reset on entry: the raised signal ends the process once we return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string commit_hash() { return std::string(app_info::kCommitHash); }

std::string system_info_text() {
  std::string version;
  if (auto v = os_release("VERSION_ID")) {
    version = *v;
  } else if (utsname u{}; ::uname(&u) == 0) {
    version = u.release;
  }
  const std::string os = os_release("NAME").value_or("linux");
  return "Commit Hash: " + commit_hash() + "\n" + "Arch: " + arch() + "\n" + "Platform: linux\n" + "OS: " + os + "\n" +
         "OS Version: " + version + "\n" + "Models: List of models\n" + "AVX2: " + (has_avx2() ? "true" : "false");
}

std::string percent_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

static std::string mail_url_prefix(std::string_view support_email) {
  return "mailto:" + std::string(support_email) +
         "?subject=Bug%20report&body=" + percent_encode(system_info_text() + "\n\n");
}

std::string crash_mail_url(int32_t code, std::string_view support_email) {
  char digits[16];
  put_int(digits, code);
  return mail_url_prefix(support_email) + digits;
}

void set_crash_app(shell::App* app) { g_app.store(app); }

void set_crash_dialog_presenter(std::function<void(const CrashDialog&)> present) {
  std::lock_guard lock(g_presenter_mutex);
  g_presenter = std::move(present);
}

void set_crash_dialog_helper(std::vector<std::string> argv) {
  auto* h = new DialogHelper{std::move(argv), {}};
  for (auto& a : h->args) h->argv.push_back(a.data());
  h->argv.push_back(nullptr);
  // An earlier one is left in place for a handler that may be reading it.
  g_dialog_helper.store(h);
}

void report_crash(int32_t code) {
  // The draft first: it needs nothing that the crashed thread might hold.
  open_mail_draft(code);
  DZ_ERROR(kCrashTarget, "Crash exception code: {}", code);
  show_dialog_if_possible();
}

bool attach_crash_handler(std::string_view support_email) {
  if (g_attached.exchange(true)) return false;
  auto* p = new Prepared();
  // A build without a support address drafts no mail: a draft to nobody helps no one.
  if (support_email.empty()) {
    DZ_INFO(kCrashTarget, "no support address in this build: a crash opens no mail draft");
  } else if (auto xdg = platform::find_on_path("xdg-open")) {
    p->helper = xdg->string();
  } else if (auto gio = platform::find_on_path("gio")) {
    p->helper = gio->string();
    p->helper_args = {"open"};
  }
  p->url_prefix = mail_url_prefix(support_email);
  if (p->url_prefix.size() + 16 > sizeof p->url) p->url_prefix.resize(sizeof p->url - 16);
  std::memcpy(p->url, p->url_prefix.data(), p->url_prefix.size());
  p->url[p->url_prefix.size()] = '\0';
  p->argv.push_back(p->helper.data());
  for (auto& a : p->helper_args) p->argv.push_back(a.data());
  p->argv.push_back(p->url);
  p->argv.push_back(nullptr);
  g_prepared = p;

  // A stack overflow leaves no stack to run the handler on.
  stack_t ss{};
  ss.ss_size = 256 * 1024;
  ss.ss_sp = new char[ss.ss_size];
  ss.ss_flags = 0;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = crash_signal_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) ::sigaction(s, &sa, nullptr);
  return true;
}

}  // namespace dz
