// Prints two figures of the engine client:
//  1. `zavozaduzo` through the dispatcher (command to answer) against the same request made to the
//     server alone, same model ("tiny" dimensions, random weights), same audio; goal <= 1.01x + 50 ms.
//  2. From the server writing a segment line to the "new_segment" event reaching the window, over
//     the fake server that stamps each line with the system-wide monotonic clock; goal p95 <= 5 ms.
//  3. From "abort_zavozaduzo" to the command's answer while the fake sends only keep-alive lines;
//     goal <= 100 ms.
// Usage: bench_engine [runs=5] [audio seconds=30] [model kind=tiny-test]
// The "tiny" kind with random weights makes whisper.cpp walk its whole temperature fall-back on
// noise (minutes per run), and the command has no option to bound it, so the narrow kind is the
// default; both sides always share model, audio and parameters.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "shell/app.hpp"
#include "shell/headless.hpp"
#include "src/dispatch.hpp"
#include "src/progress.hpp"
#include "src/server/process.hpp"
#include "src/server/state.hpp"

namespace fs = std::filesystem;
using dz::shell::Json;
using Clock = std::chrono::steady_clock;

namespace {

void write_wav(const fs::path& path, double seconds) {
  const uint32_t rate = 16000;
  const auto samples = static_cast<uint32_t>(seconds * rate);
  std::mt19937 rng(7);
  // Quiet noise: loud noise makes random weights decode for minutes.
  std::normal_distribution<double> noise(0, 150);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out.write("data", 4);
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i) {
    u16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(noise(rng), -32000.0, 32000.0))));
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::unique_ptr<dz::shell::App> make_app(std::unique_ptr<dz::shell::Host> host, const fs::path& dir,
                                         const fs::path& program) {
  dz::shell::AppPaths paths;
  paths.config_dir = dir / "config";
  paths.local_data_dir = dir / "data";
  paths.resource_dir = program.parent_path();
  fs::create_directories(dir / "config");
  auto app = std::make_unique<dz::shell::App>(std::move(host), paths);
  app->set_dispatcher(dz::cmd::dispatch_command);
  app->manage(std::make_shared<dz::server::ServerState>(dz::server::ServerStateOptions{program}));
  app->manage(std::make_shared<dz::TaskbarProgressState>(
      dz::TaskbarProgressState{std::make_shared<dz::platform::RecordingTaskbarProgress>()}));
  return app;
}

// The same request without the application: one multipart post, the stream read to its end.
double server_alone_ms(const dz::server::ServerProcess& server, const fs::path& audio) {
  const auto start = Clock::now();
  const int fd = ::open(audio.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  dz::server::MultipartUpload form{
      fd, static_cast<uint64_t>(st.st_size), audio.filename().string(), {{"stream", "true"}}};
  auto resp = server.client->post_multipart(server.base_url() + "/v1/audio/transcriptions", form);
  if (resp) (void)(*resp)->read_all();
  ::close(fd);
  return ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30.0;
  const std::string kind = argc > 3 ? argv[3] : "tiny-test";
  char tmpl[] = "/tmp/dz-bench-engine-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path model = dir / "model.bin";
  const fs::path audio = dir / "audio.wav";
  write_wav(audio, seconds);
  const std::string gen = std::string("python3 '") + DZ_SOURCE_DIR + "/tests/fixtures/make_model.py' --kind " + kind +
                          " --seed 1 --out '" + model.string() + "' >/dev/null";
  if (std::system(gen.c_str()) != 0) {
    std::fprintf(stderr, "model generation failed\n");
    return 1;
  }
  std::printf("engine bench: model %s (random weights), %.0f s of audio, %d runs each, medians\n", kind.c_str(),
              seconds, runs);

  // 1. End to end against the server alone, alternating so both see the same machine state.
  {
    auto app = make_app(std::make_unique<dz::shell::HeadlessHost>(), dir / "app", DZ_REAL_SERVER);
    auto h = static_cast<dz::shell::HeadlessHost*>(&app->host());
    (void)h->create_window({.label = "main"});
    auto loaded = dz::shell::call(*app, "load_model",
                                  {{"modelPath", model.string()}, {"unloadTimeoutMinutes", 0}, {"noGpu", true}});
    if (!loaded.ok) {
      std::fprintf(stderr, "load_model failed: %s\n", loaded.value.dump().c_str());
      return 1;
    }
    dz::server::SpawnRequest req;
    req.program = DZ_REAL_SERVER;
    req.staging_folder = dir;
    auto alone = dz::server::spawn_server(req);
    if (!alone) {
      std::fprintf(stderr, "server start failed: %s\n", alone.error().message().c_str());
      return 1;
    }
    (void)alone->client->post_json(alone->base_url() + "/v1/models/load",
                                   Json{{"path", model.string()}, {"no_gpu", true}});
    std::vector<double> app_ms, alone_ms;
    const Json args = {{"options", {{"path", audio.string()}}}, {"transcriptionId", "bench"}};
    (void)server_alone_ms(*alone, audio);  // warm both
    (void)dz::shell::call(*app, "zavozaduzo", args, "main", std::chrono::minutes(10));
    for (int i = 0; i < runs; ++i) {
      alone_ms.push_back(server_alone_ms(*alone, audio));
      const auto start = Clock::now();
      auto r = dz::shell::call(*app, "zavozaduzo", args, "main", std::chrono::minutes(10));
      app_ms.push_back(ms(Clock::now() - start));
      if (!r.ok) std::fprintf(stderr, "zavozaduzo failed: %s\n", r.value.dump().c_str());
      h->clear_events();
      std::printf("  run %d: end to end %.1f ms, server alone %.1f ms\n", i + 1, app_ms.back(), alone_ms.back());
    }
    // Other work on the machine moves single runs a lot; the fastest run of each side is the
    // steadiest figure, the median the usual one.
    const double a_min = *std::min_element(app_ms.begin(), app_ms.end());
    const double s_min = *std::min_element(alone_ms.begin(), alone_ms.end());
    std::printf("fastest runs: end to end %.1f ms, server alone %.1f ms, ratio %.4f, difference %+.1f ms\n", a_min,
                s_min, a_min / s_min, a_min - s_min);
    const double a = median(app_ms), s = median(alone_ms);
    std::printf(
        "zavozaduzo end to end: %.1f ms; server alone: %.1f ms; ratio %.4f; difference %+.1f ms "
        "(goal <= 1.01x + 50 ms: %s)\n",
        a, s, a / s, a - s, a <= 1.01 * s + 50 ? "met" : "missed");
    dz::server::kill_server(*alone);
  }

  // 2. Segment line to window.
  {
    Json lines = Json::array();
    for (int i = 0; i < 400; ++i)
      lines.push_back({{"type", "segment"}, {"start", i}, {"end", i + 1}, {"text", "@now"}});
    lines.push_back({{"type", "result"}, {"text", ""}});
    const fs::path script = dir / "script.json";
    std::ofstream(script) << Json{{"transcribe", {{"lines", lines}, {"delay_ms", 2}}}}.dump();
    ::setenv("DZ_FAKE_SERVER_SCRIPT", script.c_str(), 1);
    auto app = make_app(std::make_unique<dz::shell::HeadlessHost>(), dir / "fake", DZ_FAKE_SERVER);
    auto h = static_cast<dz::shell::HeadlessHost*>(&app->host());
    (void)h->create_window({.label = "main"});
    (void)dz::shell::call(*app, "load_model", {{"modelPath", "/m.bin"}, {"unloadTimeoutMinutes", 0}, {"noGpu", true}});
    // A watcher wakes with every event the window receives and notes when it saw each segment.
    std::vector<std::pair<Clock::time_point, std::string>> arrivals;
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
      size_t seen = 0;
      h->wait_for(
          [&](const std::vector<dz::shell::RecordedEvent>& evs) {
            const auto now = Clock::now();
            for (; seen < evs.size(); ++seen) {
              if (evs[seen].event == "new_segment") arrivals.emplace_back(now, evs[seen].payload.value("text", ""));
            }
            return finished.load();
          },
          std::chrono::minutes(2));
    });
    auto r =
        dz::shell::call(*app, "zavozaduzo", {{"options", {{"path", audio.string()}}}}, "main", std::chrono::minutes(2));
    finished = true;
    app->emit("bench_done", Json());  // wakes the watcher
    watcher.join();
    if (!r.ok) std::fprintf(stderr, "zavozaduzo on the fake failed: %s\n", r.value.dump().c_str());
    std::vector<double> lat;
    for (const auto& [at, text] : arrivals) {
      const auto written = Clock::time_point(std::chrono::nanoseconds(std::stoll(text)));
      lat.push_back(ms(at - written));
    }
    if (!lat.empty()) {
      std::printf(
          "segment line -> window event (%zu segments): p50 %.3f ms, p95 %.3f ms, max %.3f ms (goal p95 <= 5 ms: %s)\n",
          lat.size(), percentile(lat, 0.5), percentile(lat, 0.95), percentile(lat, 1.0),
          percentile(lat, 0.95) <= 5 ? "met" : "missed");
    }
  }
  // 3. Abort to answer while the server sends only keep-alive lines.
  {
    const fs::path script = dir / "keepalive.json";
    std::ofstream(script) << Json{{"transcribe",
                                   {{"lines", Json::array({Json{{"type", "stage"}, {"stage", "decoding"}}})},
                                    {"then", "keepalive"}}}}
                                 .dump();
    ::setenv("DZ_FAKE_SERVER_SCRIPT", script.c_str(), 1);
    auto app = make_app(std::make_unique<dz::shell::HeadlessHost>(), dir / "abort", DZ_FAKE_SERVER);
    auto h = static_cast<dz::shell::HeadlessHost*>(&app->host());
    (void)h->create_window({.label = "main"});
    (void)dz::shell::call(*app, "load_model", {{"modelPath", "/m.bin"}, {"unloadTimeoutMinutes", 0}, {"noGpu", true}});
    std::vector<double> lat;
    for (int i = 0; i < std::max(runs, 10); ++i) {
      const std::string id = "abort-" + std::to_string(i);
      h->clear_events();
      std::thread run([&] {
        (void)dz::shell::call(*app, "zavozaduzo", {{"options", {{"path", audio.string()}}}, {"transcriptionId", id}},
                              "main", std::chrono::minutes(1));
      });
      (void)h->wait_for(
          [](const std::vector<dz::shell::RecordedEvent>& evs) {
            return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.event == "zavozaduzo_stage"; });
          },
          std::chrono::seconds(10));
      // Somewhere between two keep-alive lines.
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * i % 70));
      const auto start = Clock::now();
      app->page_event("abort_zavozaduzo", id);
      run.join();
      lat.push_back(ms(Clock::now() - start));
    }
    std::printf("abort -> answer over keep-alive lines (%zu runs): p50 %.1f ms, max %.1f ms (goal <= 100 ms: %s)\n",
                lat.size(), percentile(lat, 0.5), percentile(lat, 1.0), percentile(lat, 1.0) <= 100 ? "met" : "missed");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
