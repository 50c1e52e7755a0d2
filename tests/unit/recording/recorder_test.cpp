// The recorder against the session's PulseAudio server and the real ffmpeg: two devices mixed,
// level events, fall-backs, silence, a missing ffmpeg, and the pure helpers of the stop.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "shell/headless.hpp"
#include "src/core/dispatch.hpp"
#include "src/files/folders.hpp"
#include "src/recording/recorder.hpp"
#include "src/recording/typing_permit.hpp"
#include "tests/support/sound_server.hpp"

namespace dz::recording {
namespace {

using namespace std::chrono_literals;
using shell::RecordedEvent;

using dz::test::have_sound_server;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The samples of a 16-bit PCM WAV file (its "data" chunk).
std::vector<int16_t> read_pcm16(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(f), {}};
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  for (size_t at = 12; at + 8 <= b.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
    if (std::memcmp(b.data() + at, "data", 4) != 0) continue;
    const size_t n = std::min<size_t>(u32(at + 4), b.size() - at - 8) / 2;
    std::vector<int16_t> out(n);
    std::memcpy(out.data(), b.data() + at + 8, n * 2);
    return out;
  }
  return {};
}

Json mic() { return Json{{"isDefault", true}, {"isInput", true}, {"id", "pulseaudio:dz_mic"}, {"name", "Test Mic"}}; }
Json speakers() {
  return Json{{"isDefault", true}, {"isInput", false}, {"id", "pulseaudio:dz_speakers"}, {"name", "Test Speakers"}};
}

struct Recorder : ::testing::Test {
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  fs::path cache;
  fs::path staging;

  void SetUp() override {
    if (!have_sound_server()) GTEST_SKIP() << "no sound server (run inside scripts/with-desktop.sh)";
    cache = fs::temp_directory_path() / ("dz-rec-" + random_file_stem());
    ::setenv("XDG_DATA_HOME", cache.c_str(), 1);
    reset_staging_for_tests();
    staging = cache / "com.dividavido.zavozaduzo" / "staging";
    auto h = std::make_unique<shell::HeadlessHost>();
    host = h.get();
    app = std::make_unique<shell::App>(std::move(h), shell::AppPaths{});
    app->set_dispatcher(cmd::dispatch_command);
    ASSERT_TRUE(host->create_window({.label = "main"}));
    (void)take_typing_permit();
  }
  void TearDown() override {
    if (app) app->shutdown_workers();
    std::error_code ec;
    if (!cache.empty()) fs::remove_all(cache, ec);
  }

  Json finish(std::chrono::milliseconds record_for) {
    std::this_thread::sleep_for(record_for);
    app->page_event("stop_record", Json());
    EXPECT_TRUE(host->wait_for(
        [](const auto& evs) {
          for (const auto& e : evs) {
            if (e.event == "record_finish" || e.event == "record_error") return true;
          }
          return false;
        },
        30s));
    auto evs = host->events_named("record_finish");
    return evs.empty() ? Json() : evs.front().payload;
  }

  std::vector<std::string> staging_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(staging, ec)) out.push_back(e.path().filename().string());
    return out;
  }
};

// A 0.9 sine into the null sink; the microphone remaps its monitor, so both devices hear it.
// A null sink hands its monitor the first data only after about 1.5 s, so recordings here run
// for seconds.
struct Tone {
  explicit Tone(int seconds, const std::string& sink = "dz_speakers", int hz = 440) {
    file = fs::temp_directory_path() / ("dz-tone-" + random_file_stem() + ".wav");
    run(fmt::format("sox -n -r 48000 -c 2 -b 16 '{}' synth {} sine {} vol 0.9", file.string(), seconds, hz));
    const std::string device = "--device=" + sink;
    player = ::fork();
    if (player == 0) {
      ::execlp("paplay", "paplay", device.c_str(), file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(300ms);
  }
  ~Tone() {
    // Later tests expect a quiet sink.
    if (player > 0) {
      ::kill(player, SIGTERM);
      ::waitpid(player, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(file, ec);
  }
  fs::path file;
  pid_t player = -1;
};

TEST_F(Recorder, MicAndSystemAudioBecomeOneLimited16kMonoFile) {
  // The session's microphone hears the speakers' own tone: two captures of one sine, a few
  // milliseconds apart, may cancel each other. This one has a sink of its own and another pitch,
  // so the sum peaks near 1.8 whatever the captures' offset.
  const std::string sink = run("pactl load-module module-null-sink sink_name=dz_mix_mic_sink");
  const std::string source =
      run("pactl load-module module-remap-source source_name=dz_mix_mic master=dz_mix_mic_sink.monitor");
  struct Unload {
    std::vector<std::string> ids;
    ~Unload() {
      for (const auto& id : ids) run("pactl unload-module " + id);
    }
  } unload{{source, sink}};
  const Json own_mic = {{"isDefault", false}, {"isInput", true}, {"id", "pulseaudio:dz_mix_mic"}, {"name", "Mix Mic"}};

  const auto t0 = std::chrono::steady_clock::now();
  auto started =
      shell::call(*app, "start_record", Json{{"devices", {own_mic, speakers()}}, {"recordingName", "Standup"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(started.value, (Json{{"deviceFallbacks", Json::array()}}));
  // The tones go on until the stop, and the stop comes 2 s after the meter first heard them: on a
  // loaded machine the capture's start (and the null sink's first data) may take longer than a
  // short tone lasts.
  Tone tone(30);
  Tone voice(30, "dz_mix_mic_sink", 587);
  EXPECT_TRUE(host->wait_for(
      [](const auto& evs) {
        for (const auto& e : evs) {
          if (e.event == "record_level" && e.payload.is_number() && e.payload.template get<float>() > 0.5f) return true;
        }
        return false;
      },
      30s))
      << "the meter never heard the tone";
  Json done = finish(2000ms);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  ASSERT_TRUE(done.is_object()) << "no record_finish";
  EXPECT_EQ(done["name"], "Standup");
  EXPECT_TRUE(done["warning"].is_null()) << done.dump();
  const std::string path = done["path"];
  EXPECT_EQ(fs::path(path), staging / "Standup.wav");
  EXPECT_EQ(run("soxi -r '" + path + "'"), "16000");
  EXPECT_EQ(run("soxi -c '" + path + "'"), "1");
  EXPECT_EQ(run("soxi -b '" + path + "'"), "16");
  EXPECT_GT(std::stod(run("soxi -D '" + path + "'")), 1.0);
  // Two 0.9 sines of other pitches summed: the limiter holds the peaks near 0.97 instead of scaling it back up to
  // full scale, where a fifth of the samples would clip. A glitch of a loaded machine may leave a
  // stray peak, so count samples rather than take the maximum.
  // Counted where the tones are heard: the null sinks' silent first second is no part of the mix.
  const auto samples = read_pcm16(path);
  ASSERT_FALSE(samples.empty());
  const auto heard = [](int16_t v) { return std::abs(v) > 0.5 * 32768; };
  const auto first = std::find_if(samples.begin(), samples.end(), heard);
  ASSERT_NE(first, samples.end()) << "the tones are missing";
  const auto last = std::find_if(samples.rbegin(), samples.rend(), heard).base();
  const size_t span = static_cast<size_t>(last - first);
  size_t near_full = 0, loud = 0;
  for (auto it = first; it != last; ++it) {
    near_full += std::abs(*it) > 0.985 * 32768;
    loud += std::abs(*it) > 0.9 * 32768;
  }
  EXPECT_GT(loud, span / 50);
  EXPECT_LT(near_full, span / 1000);
  // Only the final file is left of the recording.
  EXPECT_EQ(staging_entries(), std::vector<std::string>{"Standup.wav"});

  // The meter: only to "main", at most ten a second, loud while the tone plays.
  auto levels = host->events_named("record_level");
  ASSERT_GE(levels.size(), 5u);
  EXPECT_LE(static_cast<double>(levels.size()), elapsed * 10 + 1);
  float loudest = 0;
  for (const auto& e : levels) {
    EXPECT_EQ(e.label, "main");
    const float v = e.payload.get<float>();
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
    loudest = std::max(loudest, v);
  }
  EXPECT_GT(loudest, 0.5f);

  // One recording, one permit.
  EXPECT_TRUE(take_typing_permit());
  EXPECT_FALSE(take_typing_permit());

  // The listener went with the first stop.
  host->clear_events();
  app->page_event("stop_record", Json());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(host->events_named("record_finish").empty());
}

// Where a recording's time goes. The null sink here hands its monitor the first data only up to
// 1.5 s after the capture starts; a tone written once data flows shows that nothing is lost later.
TEST_F(Recorder, TheFileLastsFromStartToStopAndHoldsEverythingPlayed) {
  const uint64_t buffers_before = capture_counters().buffers.load();
  const auto asked = std::chrono::steady_clock::now();
  auto started = shell::call(*app, "start_record", Json{{"devices", {speakers()}}, {"recordingName", "Whole"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  const auto answered = std::chrono::steady_clock::now();
  for (int i = 0; i < 500 && capture_counters().buffers.load() == buffers_before; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(capture_counters().buffers.load(), buffers_before) << "the monitor never delivered";
  const auto first_data = std::chrono::steady_clock::now();
  {
    Tone tone(2);  // played whole while the capture runs
    ASSERT_GT(tone.player, 0);
    ::waitpid(tone.player, nullptr, 0);
    tone.player = -1;
  }
  std::this_thread::sleep_for(500ms);
  const auto stopping = std::chrono::steady_clock::now();
  Json done = finish(0ms);
  ASSERT_TRUE(done.is_object()) << "no record_finish";
  const auto samples = read_pcm16(done["path"]);
  const double seconds = static_cast<double>(samples.size()) / 16000.0;
  const double least = std::chrono::duration<double>(stopping - answered).count();
  const double most = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  // The span before the first data is part of the recording: the file is not short by it.
  EXPECT_GE(seconds, least - 0.15) << "first data came " << std::chrono::duration<double>(first_data - answered).count()
                                   << " s late";
  EXPECT_LE(seconds, most + 0.15);
  // The tail: all of the tone, which ended half a second before the stop, is in the file.
  size_t first_loud = samples.size(), last_loud = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) < 0.3 * 32768) continue;
    first_loud = std::min(first_loud, i);
    last_loud = i;
  }
  ASSERT_LT(first_loud, samples.size()) << "the tone is missing";
  EXPECT_GE(static_cast<double>(last_loud - first_loud) / 16000.0, 1.95);
}

TEST_F(Recorder, SilentRecordingFinishesWithItsWarningAndArmsThePermit) {
  // A sink of its own that nothing plays into: the shared one may still hold a tone of the test before.
  const std::string module = run("pactl load-module module-null-sink sink_name=dz_quiet");
  struct Unload {
    std::string id;
    ~Unload() { run("pactl unload-module " + id); }
  } unload{module};
  Json quiet = {{"isDefault", false}, {"isInput", false}, {"id", "pulseaudio:dz_quiet"}, {"name", "Quiet"}};
  auto started = shell::call(*app, "start_record", Json{{"devices", {quiet}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  Json done = finish(2500ms);
  ASSERT_TRUE(done.is_object());
  ASSERT_TRUE(done["warning"].is_string());
  const std::string warning = done["warning"];
  EXPECT_EQ(warning.rfind("The recording is silent: no sound was captured from ", 0), 0u) << warning;
  EXPECT_NE(warning.find("Check that the right device is selected and not muted."), std::string::npos);
  EXPECT_TRUE(fs::exists(std::string(done["path"])));
  EXPECT_TRUE(take_typing_permit());
  auto levels = host->events_named("record_level");
  ASSERT_FALSE(levels.empty());
  for (const auto& e : levels) EXPECT_EQ(e.payload.get<float>(), 0.0f);
}

TEST_F(Recorder, MissingDevicesFallBackToTheDefaults) {
  Json gone = {{"isDefault", false}, {"isInput", true}, {"id", "pulseaudio:unplugged"}, {"name", "Old Mic"}};
  Json legacy = {{"isDefault", false}, {"isInput", false}, {"id", "3"}, {"name", "Index"}};
  auto started = shell::call(*app, "start_record", Json{{"devices", {gone, legacy}}, {"recordingName", nullptr}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  auto fallbacks = started.value["deviceFallbacks"];
  ASSERT_EQ(fallbacks.size(), 1u) << started.value.dump();  // the all-digit id falls back silently
  EXPECT_EQ(fallbacks[0]["requested"], "Old Mic");
  EXPECT_EQ(fallbacks[0]["isInput"], true);
  EXPECT_FALSE(fallbacks[0]["used"].get<std::string>().empty());
  Json done = finish(400ms);
  ASSERT_TRUE(done.is_object());
}

TEST_F(Recorder, WithoutFfmpegTheBestCaptureIsKeptUnconverted) {
  Tone tone(6);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "", 1);
  auto started =
      shell::call(*app, "start_record", Json{{"devices", {mic(), speakers()}}, {"recordingName", "NoTools"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  Json done = finish(3000ms);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["warning"],
            "Audio merge failed; preserving the best raw capture: ffmpeg not found; "
            "Audio normalization failed; preserving the unnormalized capture: ffmpeg not found");
  EXPECT_EQ(fs::path(std::string(done["path"])), staging / "NoTools.wav");
  EXPECT_EQ(run("soxi -r '" + std::string(done["path"]) + "'"), "44100");  // the server's rate, unconverted
  EXPECT_EQ(staging_entries(), std::vector<std::string>{"NoTools.wav"});
}

TEST_F(Recorder, StartFailures) {
  struct Case {
    const char* why;
    Json args;
    std::string error;
  } cases[] = {
      {"no devices", Json{{"devices", Json::array()}}, "At least one audio device is required"},
      {"not a device", Json{{"devices", {"mic"}}},
       "invalid args `devices` for command `start_record`: invalid type: expected struct AudioDevice"},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*app, "start_record", c.args);
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_FALSE(r.ok) << c.why;
    EXPECT_EQ(r.value, c.error) << c.why;
  }
}

TEST(RecordingName, SanitizeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Standup", "Standup"},
      {"  x/y:z?.  ", "x_y_z_"},
      {"....", ""},
      {"   ", ""},
      {"a\"b*c<d>e\\f|g", "a_b_c_d_e_f_g"},
      {"tab\there", "tab_here"},
      {"c1\xC2\x85x", "c1_x"},
      {"Zoë call", "Zoë call"},
      {". .name. .", "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_recording_name(c.in), c.out) << c.in;
}

TEST(RecordingName, UniquePathCountsUp) {
  fs::path dir = fs::temp_directory_path() / ("dz-unique-" + random_file_stem());
  fs::create_directories(dir);
  EXPECT_EQ(unique_wav_path(dir, "Standup"), dir / "Standup.wav");
  std::ofstream(dir / "Standup.wav") << "x";
  EXPECT_EQ(unique_wav_path(dir, "Standup"), dir / "Standup (1).wav");
  fs::create_directory(dir / "Standup (1).wav");
  EXPECT_EQ(unique_wav_path(dir, "Standup"), dir / "Standup (2).wav");
  fs::remove_all(dir);
}

TEST(LevelMeter, BufferLevelTable) {
  const int8_t i8[] = {-128, 3};
  const int16_t i16[] = {100, -32768, 5};
  const int16_t i16_half[] = {16384, -2};
  const int32_t i32[] = {INT32_MIN / 2};
  const float f32[] = {0.25f, -1.5f};
  const float f32_nan[] = {NAN, 0.5f};
  struct Case {
    const char* why;
    audio::SampleFormat format;
    const void* data;
    size_t bytes;
    float level;
  } cases[] = {
      {"most negative i8", audio::SampleFormat::I8, i8, sizeof i8, 1.0f},
      {"most negative i16", audio::SampleFormat::I16, i16, sizeof i16, 1.0f},
      {"half-scale i16", audio::SampleFormat::I16, i16_half, sizeof i16_half, 0.5f},
      {"half-scale i32", audio::SampleFormat::I32, i32, sizeof i32, 0.5f},
      {"float over full scale", audio::SampleFormat::F32, f32, sizeof f32, 1.0f},
      {"NaN ignored", audio::SampleFormat::F32, f32_nan, sizeof f32_nan, 0.5f},
      {"empty buffer", audio::SampleFormat::I16, i16, 0, 0.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(buffer_level(c.format, c.data, c.bytes), c.level) << c.why;
}

TEST(LevelMeter, AtMostTenEventsASecondCarryingThePeak) {
  auto h = std::make_unique<shell::HeadlessHost>();
  auto* host = h.get();
  shell::App app(std::move(h), shell::AppPaths{});
  ASSERT_TRUE(host->create_window({.label = "main"}));
  ASSERT_TRUE(host->create_window({.label = "other"}));
  LevelMeter meter(app);
  // A loud and a quiet buffer each millisecond: every event must carry the loud one.
  while (std::chrono::steady_clock::now() - meter.started < 1050ms) {
    emit_record_level(meter, 0.7f);
    emit_record_level(meter, 0.2f);
    std::this_thread::sleep_for(1ms);
  }
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - meter.started).count();
  auto evs = host->events_named("record_level");
  EXPECT_GE(evs.size(), 5u);
  EXPECT_LE(static_cast<long>(evs.size()), elapsed_ms / 100);
  for (const auto& e : evs) {
    EXPECT_EQ(e.label, "main");
    EXPECT_FLOAT_EQ(e.payload.get<float>(), 0.7f);
  }
  EXPECT_FLOAT_EQ(meter.recording_peak_value(), 0.7f);
}

TEST(CaptureFormat, WavSpecTable) {
  struct Case {
    audio::SampleFormat format;
    uint16_t bits;
    bool is_float;
  } cases[] = {
      {audio::SampleFormat::I8, 8, false},   {audio::SampleFormat::I16, 16, false},
      {audio::SampleFormat::I32, 32, false}, {audio::SampleFormat::F32, 32, true},
      {audio::SampleFormat::I24, 32, false}, {audio::SampleFormat::F64, 64, true},
  };
  for (const auto& c : cases) {
    auto s = wav_spec_for({2, 48000, c.format});
    EXPECT_EQ(s.bits_per_sample, c.bits) << audio::sample_format_name(c.format);
    EXPECT_EQ(s.is_float, c.is_float) << audio::sample_format_name(c.format);
  }
}

}  // namespace
}  // namespace dz::recording

namespace dz::recording {
namespace {

// Stands in for a capture stream where a case needs captures the sound server cannot make on
// cue (a full WAV file, exact sample counts).
struct StillStream final : audio::CaptureStream {
  Result<> start() override { return {}; }
  Result<> pause() override { return {}; }
  uint64_t dropped_buffers() const override { return 0; }
};

TEST_F(Recorder, FinalizeTable) {
  struct Capture {
    size_t frames;  // 16-bit stereo 44.1 kHz frames written
    uint64_t limit = WavWriter::kMaxDataBytes;
  };
  struct Case {
    const char* why;
    std::vector<Capture> captures;
    float peak;
    std::string name;
    std::string warning_starts;  // "" for none
    std::string final_name;
  } cases[] = {
      {"three devices: the first two mixed, the third deleted",
       {{44100}, {22050}, {44100}},
       0.5f,
       "Three",
       "",
       "Three.wav"},
      {"second device gave nothing: first converted alone", {{44100}, {0}}, 0.5f, "Solo", "", "Solo.wav"},
      {"stopped before any buffer: silent, still finished",
       {{0}, {0}},
       0.0f,
       "Empty",
       "The recording is silent: no sound was captured from A + B.",
       "Empty.wav"},
      {"a full capture file ends with a warning",
       {{4, 8}, {0}},
       0.5f,
       "Full",
       "The capture from A reached the 4 GiB size limit of WAV files",
       "Full.wav"},
      {"a blank name takes the time stamp", {{4410}}, 0.5f, " . ", "", ""},
  };
  const char* names[] = {"A", "B", "C"};
  for (const auto& c : cases) {
    host->clear_events();
    RecordingParts parts;
    parts.meter = std::make_shared<LevelMeter>(*app);
    parts.meter->recording_peak = std::bit_cast<uint32_t>(c.peak);
    parts.recording_name = c.name;
    for (size_t i = 0; i < c.captures.size(); ++i) {
      fs::create_directories(staging);
      const fs::path path = staging / (random_file_stem() + ".wav");
      auto w = WavWriter::create(path, {2, 44100, 16, false}, c.captures[i].limit);
      ASSERT_TRUE(w) << c.why;
      std::vector<int16_t> frames(c.captures[i].frames * 2, 1000);
      (void)w->write_bytes(frames.data(), frames.size() * 2);
      auto ws = std::make_shared<WriterSlot>();
      ws->writer.emplace(std::move(*w));
      auto ss = std::make_shared<StreamSlot>();
      ss->stream = std::make_unique<StillStream>();
      parts.writers.push_back(ws);
      parts.streams.push_back(ss);
      parts.files.push_back({path});
      parts.device_names.push_back(names[i]);
    }
    finalize_recording(*app, std::move(parts));
    auto evs = host->events_named("record_finish");
    ASSERT_EQ(evs.size(), 1u) << c.why;
    const Json& p = evs[0].payload;
    if (c.warning_starts.empty()) {
      EXPECT_TRUE(p["warning"].is_null()) << c.why << ": " << p.dump();
    } else {
      ASSERT_TRUE(p["warning"].is_string()) << c.why;
      EXPECT_EQ(p["warning"].get<std::string>().rfind(c.warning_starts, 0), 0u) << c.why << ": " << p.dump();
    }
    const fs::path final_path = std::string(p["path"]);
    if (!c.final_name.empty()) {
      EXPECT_EQ(final_path.filename(), c.final_name) << c.why;
    }
    EXPECT_EQ(run("soxi -r '" + final_path.string() + "'"), "16000") << c.why;
    EXPECT_EQ(staging_entries(), std::vector<std::string>{final_path.filename().string()}) << c.why;
    fs::remove(final_path);
  }
}

TEST_F(Recorder, OneStopEndsEveryRecordingUnderItsOwnName) {
  for (const Json& device : {mic(), speakers()}) {
    auto started = shell::call(*app, "start_record", Json{{"devices", {device}}, {"recordingName", "Twin"}});
    ASSERT_TRUE(started.ok) << started.value.dump();
  }
  app->page_event("stop_record", Json());
  ASSERT_TRUE(host->wait_for(
      [](const auto& evs) {
        return std::count_if(evs.begin(), evs.end(), [](const auto& e) { return e.event == "record_finish"; }) == 2;
      },
      30s));
  std::vector<std::string> names;
  for (const auto& e : host->events_named("record_finish")) names.push_back(e.payload["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Twin", "Twin (1)"}));
  EXPECT_EQ(staging_entries().size(), 2u);
}

// A quick tap of push-to-talk: the page's stop comes right behind its start, before any device has
// opened. The recording still ends, the microphone is let go, and the next recording works.
TEST_F(Recorder, AStopThatComesWhileTheDevicesOpenEndsTheRecordingOnceItRuns) {
  const auto streams = [] { return run("pactl list short source-outputs | wc -l"); };
  const std::string idle = streams();
  auto answered = std::make_shared<std::promise<shell::CallResult>>();
  auto answer = answered->get_future();
  auto inv = std::make_shared<shell::Invocation>("start_record", Json{{"devices", {mic()}}, {"recordingName", "Tap"}},
                                                 "main", [answered](bool ok, Json value) {
                                                   answered->set_value(shell::CallResult{ok, true, std::move(value)});
                                                 });
  host->run_on_main([&] {
    app->invoke(inv);
    app->page_event("stop_record", Json());
  });
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  const auto started = answer.get();
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(host->wait_for(
      [](const auto& evs) {
        for (const auto& e : evs) {
          if (e.event == "record_finish" || e.event == "record_error") return true;
        }
        return false;
      },
      30s))
      << "the early stop was lost: the recording runs on";
  auto finished = host->events_named("record_finish");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished.front().payload["name"], "Tap");
  for (int i = 0; i < 500 && streams() != idle; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(streams(), idle) << "the microphone is still open";
  EXPECT_TRUE(take_typing_permit());

  // Nothing of the tap is left to stop the next recording early.
  host->clear_events();
  auto next = shell::call(*app, "start_record", Json{{"devices", {mic()}}, {"recordingName", "Next"}});
  ASSERT_TRUE(next.ok) << next.value.dump();
  EXPECT_TRUE(host->events_named("record_finish").empty());
  EXPECT_NE(streams(), idle);
  Json done = finish(300ms);
  ASSERT_TRUE(done.is_object()) << "no record_finish";
  EXPECT_EQ(done["name"], "Next");
}

TEST_F(Recorder, StopOnTheMainThreadRunsTheWorkElsewhere) {
  auto started = shell::call(*app, "start_record", Json{{"devices", {mic()}}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  std::atomic<int> finished_on_main{-1};
  app->listen("record_finish", [&](const Json&) { finished_on_main = app->is_main_thread() ? 1 : 0; });
  host->run_on_main([&] { app->page_event("stop_record", Json()); });
  for (int i = 0; i < 3000 && finished_on_main.load() < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished_on_main.load(), 0);
}

}  // namespace
}  // namespace dz::recording
