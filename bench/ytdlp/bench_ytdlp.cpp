// Fetches one loopback tone as m4a with yt-dlp, alternately through the application's run (line
// reader, progress parsing, cancel polling, stderr drain) and as the bare command line, and prints
// the wall times of each and their ratio.
//
//   bench_ytdlp [pairs=5] [program=/usr/bin/yt-dlp]
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "src/download/ytdlp.hpp"
#include "src/files/folders.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace y = dz::download::ytdlp;

namespace {

// Reads the file as raw bytes; one that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorts its own copy, so the caller's samples keep their run order. An even count averages the two
// middle values: 1, 2, 3 and 10 give 2.5. The input must not be empty, which holds here because
// pairs is at least 1.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path program = argc > 2 ? fs::path(argv[2]) : fs::path("/usr/bin/yt-dlp");
  if (!fs::exists(program)) {
    std::fprintf(stderr, "bench_ytdlp: %s is missing\n", program.c_str());
    return 1;
  }
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array, and dir is
  // read from it only afterwards.
  char tmpl[] = "/tmp/dz-bench-ytdlp-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path tone = dir / "tone.mp3";
  const std::string make = fmt::format(
      "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=30 -ac 1 -c:a libmp3lame {} </dev/null",
      tone.string());
  if (std::system(make.c_str()) != 0) return 1;
  // Loaded once and served from memory, so no fetch waits on the disk for its source. The handler
  // holds a reference to it, so it must outlive the server thread.
  const std::string body = read_file(tone);

  httplib::Server server;
  server.Get("/tone.mp3",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "audio/mpeg"); });
  // Binding before the thread starts makes the free port known here for the URL. The loop below
  // then holds the first fetch back until the server is running.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string url = fmt::format("http://127.0.0.1:{}/tone.mp3", port);
  const fs::path out = dir / "out.m4a";
  // Both kinds of run share these arguments and the same output path, so the ratio compares only
  // how yt-dlp is driven. The shared path is also why a cleanup follows each run.
  const auto args = y::audio_arguments(dz::ffmpeg_path_string(), out.string(), url);

  std::vector<double> app_s, direct_s;
  // Summed over all the application runs, not counted per run.
  size_t progress_events = 0;
  const auto run_app = [&] {
    // Nothing here sets this flag; it is passed so that the timed run includes watching for a
    // cancel.
    std::atomic<bool> cancelled{false};
    y::AudioRun run{.program = program,
                    .args = args,
                    .output = out,
                    .on_progress = [&](float) { ++progress_events; },
                    .cancelled = &cancelled};
    const auto start = Clock::now();
    auto r = y::run_audio_fetch(run);
    // The time is stored before the result is checked, so a failed run still adds a sample and
    // both lists keep one entry per pair.
    app_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!r) std::fprintf(stderr, "app run failed: %s\n", r.error().message().c_str());
  };
  const auto run_direct = [&] {
    dz::platform::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    // Both streams are piped so that yt-dlp's output does not go to the terminal.
    spec.out = dz::platform::Stdio::Pipe;
    spec.err = dz::platform::Stdio::Pipe;
    const auto start = Clock::now();
    auto r = dz::platform::run_to_end(spec, "bench-ytdlp");
    direct_s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!r || r->status.value != 0) std::fprintf(stderr, "direct run failed\n");
  };
  // With five pairs the application goes first in pairs 0, 2 and 4, and the bare command in 1 and
  // 3.
  for (int i = 0; i < pairs; ++i) {
    // Alternate which goes first, so a warming cache favours neither.
    if (i % 2 == 0) {
      run_app();
      y::remove_partial_outputs(out);
      run_direct();
    } else {
      run_direct();
      y::remove_partial_outputs(out);
      run_app();
    }
    y::remove_partial_outputs(out);
  }
  // stop makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  serving.join();
  fs::remove_all(dir);

  // A ratio above 1 means the application's run is slower: medians of 2.10 s and 2.00 s print
  // 1.050x, just at the goal.
  const double a = median(app_s), d = median(direct_s);
  std::printf("yt-dlp fetch of a 30 s loopback tone to m4a, %d pairs\n", pairs);
  std::printf("  download_audio run  median %.3f s  (min %.3f, max %.3f)\n", a,
              *std::min_element(app_s.begin(), app_s.end()), *std::max_element(app_s.begin(), app_s.end()));
  std::printf("  direct command line median %.3f s  (min %.3f, max %.3f)\n", d,
              *std::min_element(direct_s.begin(), direct_s.end()), *std::max_element(direct_s.begin(), direct_s.end()));
  const double amin = *std::min_element(app_s.begin(), app_s.end());
  const double dmin = *std::min_element(direct_s.begin(), direct_s.end());
  // On a shared machine the minimums are the runs least disturbed by other work.
  std::printf("  ratio of medians %.3fx, of minimums %.3fx (goal <= 1.05x), %zu progress events\n", a / d, amin / dmin,
              progress_events);
  return 0;
}
