// Prints the detector's CPU use with detection on and nothing happening (goal: at most 0.3 % of
// one core), and the time from a microphone stream's start to the prompt shown (goal: 600 ms,
// debounce included), with the real sources of the session and the prompt on the headless host.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "meeting-detect/detector.hpp"
#include "shell/headless.hpp"
#include "shell/store.hpp"
#include "src/core/dispatch.hpp"
#include "src/meeting/meeting_prompt.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// User plus system time of the whole process, all threads together, so a difference between two
// calls includes the detector's thread.
static double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts recording from `dz_mic` with the program at `exe` and returns the child's pid, which the
// caller must kill and reap. Recorded samples go to standard output, hence /dev/null. If the exec
// fails, `_exit` leaves without flushing the stdio buffers inherited from the parent.
static pid_t start_zoom(const fs::path& exe) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(exe.c_str(), exe.c_str(), "--record", "--device=dz_mic", "--latency-msec=50", nullptr);
    _exit(127);
  }
  return pid;
}

// Measures the idle cost first, with the detector alone, then the prompt's delay through the whole
// application. The first argument sets the idle seconds, 60 by default.
int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const fs::path dir = fs::temp_directory_path() / ("bench-meeting-" + std::to_string(getpid()));
  fs::create_directories(dir / "config");
  const fs::path zoom = dir / "zoom";
  // A copy, so that the recording process runs under the name `zoom`.
  fs::copy_file("/usr/bin/pacat", zoom);

  // 1. Idle: the detector alone, nothing on the microphone.
  {
    auto [tx, rx] = dz::meeting::make_channel<dz::meeting::MeetingState>();
    auto [stop_tx, stop_rx] = dz::meeting::make_channel<dz::meeting::Empty>();
    dz::meeting::MeetingDetectorConfig cfg;
    cfg.events = std::move(tx);
    cfg.stop = std::move(stop_rx);
    std::thread t(dz::meeting::run_meeting_detector, std::move(cfg));
    // Waits up to 10 s for the detector's first state, which keeps its start-up out of the idle
    // figure.
    std::optional<dz::meeting::MeetingState> first;
    (void)rx.receive_until(steady_clock::now() + 10s, first);
    const double cpu0 = cpu_seconds();
    const auto t0 = steady_clock::now();
    std::this_thread::sleep_for(seconds(idle_seconds));
    // This thread sleeps in between, so the difference is nearly all the detector's: 0.15 s over
    // 60 s would print as 0.250 %.
    const double cpu = cpu_seconds() - cpu0;
    const double wall = duration<double>(steady_clock::now() - t0).count();
    // The stop message has to precede the join, which waits for the detector to return.
    stop_tx.send({});
    t.join();
    std::printf("detector idle: %.3f s CPU over %.1f s = %.3f %% of one core (goal <= 0.3 %%)\n", cpu, wall,
                100.0 * cpu / wall);
  }

  // 2. A "zoom" stream starts: time until the prompt's state reaches the windows.
  {
    auto h = std::make_unique<dz::shell::HeadlessHost>();
    // Ownership of the host moves into `app` below; this pointer stays usable for as long as `app`
    // lives.
    auto* host = h.get();
    dz::shell::AppPaths paths;
    paths.config_dir = dir / "config";
    dz::shell::App app(std::move(h), paths);
    app.set_dispatcher(dz::cmd::dispatch_command);
    (void)host->create_window({.label = "main"});
    host->set_monitor(dz::shell::MonitorInfo{0, 0, 1920, 1080, 1.0});
    dz::register_meeting_prompt(app);
    auto r = dz::shell::call(app, "set_meeting_detection_enabled", {{"enabled", true}});
    if (!r.ok) {
      std::fprintf(stderr, "could not switch detection on: %s\n", r.value.dump().c_str());
      return 1;
    }
    std::this_thread::sleep_for(1500ms);
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      // The wait below looks through the recorded events, so a prompt event left from the previous
      // run would end it at once.
      host->clear_events();
      // Taken before the fork, so the figure also includes starting the process and opening its
      // stream.
      const auto t0 = steady_clock::now();
      const pid_t client = start_zoom(zoom);
      const bool shown = host->wait_for(
          [](const auto& events) {
            return std::any_of(events.begin(), events.end(),
                               [](const auto& e) { return e.event == "meeting-prompt-state"; });
          },
          10s);
      const double took = duration<double, std::milli>(steady_clock::now() - t0).count();
      // Ends the stream whether or not a prompt came; `waitpid` then reaps the child so that no
      // zombie stays behind.
      kill(client, SIGTERM);
      waitpid(client, nullptr, 0);
      if (!shown) {
        std::printf("run %d: no prompt within 10 s\n", i + 1);
        // A run without a prompt adds no sample, so the median and worst cover successful runs
        // only, and the printed count shows how many there were.
        continue;
      }
      ms.push_back(took);
      // Let the meeting end (600 ms debounce) before the next run.
      std::this_thread::sleep_for(2s);
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
      // The list is sorted, so the last entry is the worst. Five samples give index 2, the middle
      // one; four also give index 2, the upper of the middle two.
      std::printf(
          "microphone stream start to prompt shown: median %.0f ms, worst %.0f ms over %zu runs (goal <= 600 ms)\n",
          ms[ms.size() / 2], ms.back(), ms.size());
    }
    app.begin_shutdown();
  }
  dz::shell::Store::forget_all_for_tests();
  fs::remove_all(dir);
  return 0;
}
