// Records two 48 kHz stereo devices at once (a null sink's loopback and a microphone remapped
// from it, with a tone playing) and prints lost buffers, the CPU the capture took, and the time
// from "stop_record" to "record_finish". Run inside scripts/with-desktop.sh.
//   bench_recording [--seconds N]   (default 600)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "shell/headless.hpp"
#include "src/core/dispatch.hpp"
#include "src/recording/recorder.hpp"

using namespace dz;
using shell::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the command through the shell and collects its standard output until end of file. Trailing
// newlines are cut so that a module number printed by pactl can go straight into the later unload
// command. If popen fails the result is empty, and the command's exit status is not looked at.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Adds user and system time over all threads of this process. RUSAGE_SELF leaves out child
// processes, so the tone player does not count towards the capture figure.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  // The loop stops one short of the end so that argv[i + 1] exists; a trailing --seconds without a
  // value is ignored. Text that is not a number becomes 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (std::system("pactl info >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "no sound server: run inside scripts/with-desktop.sh\n");
    return 2;
  }
  // A 48 kHz stereo pair of its own, whatever the server's default rate is.
  const std::string sink_module =
      run("pactl load-module module-null-sink sink_name=dz_bench48 rate=48000 channels=2 format=float32le");
  // This module names the sink's monitor as its master, so the sink has to be loaded first.
  const std::string mic_module =
      run("pactl load-module module-remap-source source_name=dz_bench48_mic master=dz_bench48.monitor");
  // The player runs in its own process group, ended by its id when the run is over.
  const std::string player = fmt::format(
      "sox -n -r 48000 -c 2 -t raw -e signed -b 16 - synth {} sine 440 vol 0.5 2>/dev/null | "
      "pacat --device=dz_bench48 --rate=48000 --channels=2 --format=s16le",
      seconds + 10);
  // The child makes itself a group leader, so its group id equals player_pid and one signal to
  // -player_pid reaches the shell, sox and pacat. The tone lasts 610 s for a 600 s run, which
  // covers the time spent before recording starts.
  const pid_t player_pid = ::fork();
  if (player_pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", player.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Ownership moves into the App, so a plain pointer is kept first to create the window through.
  auto h = std::make_unique<shell::HeadlessHost>();
  auto* host = h.get();
  shell::App app(std::move(h), shell::AppPaths{});
  app.set_dispatcher(cmd::dispatch_command);
  (void)host->create_window({.label = "main"});

  // The listener sets finished and result under one lock, so a waiter that sees finished set also
  // has the whole payload.
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> finished;
  Json result;
  app.listen("record_finish", [&](const Json& payload) {
    std::lock_guard lock(m);
    // Taken in the listener, not after the wait returns, so the main thread's wake-up delay stays
    // out of the stop time.
    finished = Clock::now();
    result = payload;
    cv.notify_all();
  });

  Json devices = {
      {{"isDefault", false}, {"isInput", true}, {"id", "pulseaudio:dz_bench48_mic"}, {"name", "Bench Mic"}},
      {{"isDefault", false}, {"isInput", false}, {"id", "pulseaudio:dz_bench48"}, {"name", "Bench Speakers"}},
  };
  auto started = shell::call(app, "start_record", Json{{"devices", devices}, {"recordingName", "bench"}});
  // A device fallback counts as failure, because the figures would then describe some other
  // device.
  if (!started.ok || !started.value["deviceFallbacks"].empty()) {
    std::fprintf(stderr, "start_record: %s\n", started.value.dump().c_str());
    return 1;
  }
  // The baseline is read after start_record has returned, which keeps that call's own cost out of
  // the CPU share.
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t buffers = recording::capture_counters().buffers.load();

  const auto stop_at = Clock::now();
  app.page_event("stop_record", Json());
  {
    std::unique_lock lock(m);
    // The predicate is tested before sleeping, so a record_finish that arrived before this line is
    // not missed.
    cv.wait_for(lock, std::chrono::minutes(10), [&] { return finished.has_value(); });
  }
  if (!finished) {
    std::fprintf(stderr, "no record_finish\n");
    return 1;
  }
  const double stop_ms = std::chrono::duration<double, std::milli>(*finished - stop_at).count();
  const std::string path = result["path"];

  std::printf("recording: 2 devices x 48 kHz stereo for %d s\n", seconds);
  std::printf("buffers captured:         %llu\n", static_cast<unsigned long long>(buffers));
  std::printf("buffers lost:             %llu (goal 0)\n",
              static_cast<unsigned long long>(recording::capture_counters().dropped.load()));
  // For example, 12 s of CPU over 600 s of wall time prints as 2.00 %.
  std::printf("capture CPU:              %.2f %% of one core (goal <= 2 %%)\n", 100.0 * cpu / wall);
  std::printf("stop_record -> finish:    %.0f ms\n", stop_ms);
  std::printf("result:                   %s Hz, %s channel(s), %s s, warning %s\n",
              run("soxi -r '" + path + "'").c_str(), run("soxi -c '" + path + "'").c_str(),
              run("soxi -D '" + path + "'").c_str(), result["warning"].dump().c_str());

  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A failed fork leaves -1, which negated would address process 1, hence the test.
  if (player_pid > 0) {
    ::kill(-player_pid, SIGTERM);
    ::waitpid(player_pid, nullptr, 0);
  }
  // Unloaded in reverse order of loading, since the microphone is built on the sink's monitor.
  std::system(fmt::format("pactl unload-module {} >/dev/null 2>&1", mic_module).c_str());
  std::system(fmt::format("pactl unload-module {} >/dev/null 2>&1", sink_module).c_str());
  app.shutdown_workers();
  return 0;
}
