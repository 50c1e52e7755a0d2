// The recorder: one capture stream and WAV file per device, a shared level meter, and the stop
// that closes the captures, mixes the first two, checks for silence and converts the result to
// 16 kHz mono 16-bit PCM.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"
#include "shell/app.hpp"
#include "src/recording/devices.hpp"
#include "src/recording/wav_writer.hpp"

namespace dz::recording {

namespace fs = std::filesystem;
using shell::App;

inline constexpr float kSilenceThreshold = 0.0001f;

struct LevelMeter {
  explicit LevelMeter(App& a) : app(a), started(std::chrono::steady_clock::now()) {}
  App& app;
  std::chrono::steady_clock::time_point started;
  std::atomic<uint64_t> last_emit_ms{0};
  std::atomic<uint32_t> meter_peak{0};  // bit patterns of non-negative floats
  std::atomic<uint32_t> recording_peak{0};
  float recording_peak_value() const;
};

// The loudest sample of a buffer of interleaved samples, scaled to [0, 1].
float buffer_level(audio::SampleFormat format, const void* data, size_t bytes);
void emit_record_level(LevelMeter& meter, float level);

// Bits and kind of the capture file for an endpoint format; all formats map, the stream later
// refuses those it cannot open.
WavSpec wav_spec_for(const audio::StreamConfig& config);

struct CaptureFile {
  fs::path path;
  uint32_t samples = 0;
  bool limit_reached = false;  // the file hit the size limit of WAV
};

struct WriterSlot {
  std::mutex mutex;
  std::optional<WavWriter> writer;
  std::atomic<uint64_t> dropped{0};  // buffers met while the finaliser held the slot
};

struct StreamSlot {
  std::mutex mutex;
  std::unique_ptr<audio::CaptureStream> stream;
};

struct RecordingParts {
  std::vector<std::shared_ptr<StreamSlot>> streams;
  std::vector<std::shared_ptr<WriterSlot>> writers;
  std::vector<CaptureFile> files;
  std::vector<std::string> device_names;
  std::optional<std::string> recording_name;
  std::shared_ptr<LevelMeter> meter;
};

// Held by the stop listener until the first "stop_record" takes the record. The listener comes
// before the devices open; a stop that arrives while they open is kept until they run.
struct ActiveRecording {
  std::mutex mutex;
  std::optional<RecordingParts> record;
  std::optional<App::ListenerId> listener;
  bool opening = true;
  bool stop_pending = false;
};

struct StartRecordResult {
  std::vector<DeviceFallback> device_fallbacks;
  Json to_json() const;
};

// Registers the stop listener of a recording about to start.
std::shared_ptr<ActiveRecording> listen_for_stop(App& app);
// Opens the devices of `active` and runs until the first "stop_record" since `listen_for_stop`;
// one that came while the devices opened stops the recording as soon as they run.
Result<StartRecordResult> start_record(App& app, const std::shared_ptr<ActiveRecording>& active,
                                       const std::vector<AudioDevice>& devices,
                                       std::optional<std::string> recording_name);
Result<StartRecordResult> start_record(App& app, const std::vector<AudioDevice>& devices,
                                       std::optional<std::string> recording_name);

// Counts "stop_record" events for the log lines.
void on_stop_record(App& app, const std::shared_ptr<ActiveRecording>& active, uint64_t event_id);
void finalize_recording(App& app, RecordingParts record);

Result<> merge_captures(const fs::path& first, const fs::path& second, const fs::path& output);
Result<> normalize_wav(const fs::path& input, const fs::path& output);
fs::path unique_wav_path(const fs::path& folder, const std::string& name);
std::string sanitize_recording_name(const std::string& name);

// Process-wide capture figures, for the log and the benchmarks.
struct CaptureCounters {
  std::atomic<uint64_t> buffers{0};  // buffers handed over by the capture streams
  std::atomic<uint64_t> dropped{0};  // lost by the server, or met while the finaliser held the file
};
CaptureCounters& capture_counters();

// The ten random letters and digits of capture and mix file names.
std::string random_file_stem();

}  // namespace dz::recording
