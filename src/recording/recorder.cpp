// Recording from several devices at once, and the stop that turns the captures into one file.
#include "src/recording/recorder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "platform/log.hpp"
#include "platform/text/utf8.hpp"
#include "src/core/error.hpp"
#include "src/recording/recording_events.hpp"
#include "src/recording/services.hpp"
#include "src/recording/typing_permit.hpp"

namespace dz::recording {

namespace {

// Records each requested device into its own WAV file and turns the result into one finished
// recording. The stop listener is registered before the devices open, so a stop that comes early
// is kept and carried out once they run. Audio callbacks write through per-device slots and share
// one level meter. A stop takes the parts out of ActiveRecording under its mutex and hands them to
// a background task. That task closes the captures, mixes the first two if both have audio,
// converts the result, deletes the leftovers and emits the outcome.
constexpr const char* kRecorderTarget = "dividavido_zavozaduzo::recording";
// A device that starts later than this is not waited for in the file.
constexpr std::chrono::seconds kMaxLeadingSilence{5};
using audio::SampleFormat;

// Compares the bit patterns as integers, which orders floats correctly as long as they are not
// negative: 0.5 is 0x3F000000 and 1.0 is 0x3F800000. A failed exchange reloads `cur`, so the loop
// ends once the stored level is at least as high.
void raise_to(std::atomic<uint32_t>& slot, float level) {
  const uint32_t bits = std::bit_cast<uint32_t>(level);
  uint32_t cur = slot.load(std::memory_order_relaxed);
  while (bits > cur && !slot.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
  }
}

// Returns the largest magnitude divided by `scale`. A trailing part of a sample is ignored, and an
// empty buffer gives 0.
template <class T>
float int_peak(const void* data, size_t bytes, double scale) {
  const T* p = static_cast<const T*>(data);
  const size_t n = bytes / sizeof(T);
  int64_t peak = 0;
  for (size_t i = 0; i < n; ++i) {
    // Widened before negating, because the lowest value of T has no positive counterpart in T:
    // -128 becomes 128 here, which gives a level of 1.0.
    int64_t v = p[i];
    if (v < 0) v = -v;
    if (v > peak) peak = v;
  }
  return static_cast<float>(static_cast<double>(peak) / scale);
}

// The formats a capture opens with (the others are refused before).
size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return 1;
    case SampleFormat::I16:
      return 2;
    // Covers I32 and F32, the other two formats that open_recording lets through.
    default:
      return 4;
  }
}

// For files that may not exist; a failed removal is ignored.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string quoted_args(const std::vector<std::string>& args) {
  std::vector<std::string> q;
  // Written as JSON strings so that spaces and quotes in an argument stay readable in the log. The
  // text is repaired first because JSON needs valid UTF-8.
  for (const auto& a : args) q.push_back(Json(text::repair_utf8(a)).dump());
  return fmt::format("[{}]", fmt::join(q, ", "));
}

}  // namespace

CaptureCounters& capture_counters() {
  static CaptureCounters counters;
  return counters;
}

float LevelMeter::recording_peak_value() const {
  return std::bit_cast<float>(recording_peak.load(std::memory_order_relaxed));
}

// Gives the peak of one buffer on a scale from 0 to 1, whatever the format. An I16 buffer whose
// largest swing is -16384 gives 0.5. Formats without a case give 0.
float buffer_level(SampleFormat format, const void* data, size_t bytes) {
  float level = 0.0f;
  switch (format) {
    case SampleFormat::I8:
      level = int_peak<int8_t>(data, bytes, 128.0);
      break;
    case SampleFormat::I16:
      level = int_peak<int16_t>(data, bytes, 32768.0);
      break;
    case SampleFormat::I32:
      level = int_peak<int32_t>(data, bytes, 2147483648.0);
      break;
    case SampleFormat::F32: {
      const float* p = static_cast<const float*>(data);
      for (size_t i = 0, n = bytes / sizeof(float); i < n; ++i) {
        const float v = std::fabs(p[i]);
        if (v > level) level = v;  // NaN never compares greater
      }
      break;
    }
    default:
      break;
  }
  // Float samples can go beyond full scale, so the level is capped.
  return std::min(level, 1.0f);
}

// Called from the audio callbacks of all devices in a recording, which share one meter. It sends
// the highest level since the last event, at most about every 100 ms.
void emit_record_level(LevelMeter& meter, float level) {
  raise_to(meter.meter_peak, level);
  // Unlike meter_peak, this one is not reset between events; finalize_recording uses it to tell
  // whether the whole recording was silent.
  raise_to(meter.recording_peak, level);
  const auto elapsed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - meter.started).count());
  uint64_t last = meter.last_emit_ms.load(std::memory_order_relaxed);
  // Another callback may have stored a later time than this one measured. The difference then
  // counts as 0 instead of wrapping around to a huge unsigned number.
  if ((elapsed > last ? elapsed - last : 0) < 100) return;
  // If several callbacks reach this point together, only the one whose exchange succeeds sends the
  // event.
  if (!meter.last_emit_ms.compare_exchange_strong(last, elapsed)) return;
  // Reading and clearing in one step keeps a level raised by another callback from being lost in
  // between. The bits 0 stand for 0.0f.
  float value = std::bit_cast<float>(meter.meter_peak.exchange(0));
  value = std::clamp(value, 0.0f, 1.0f);
  meter.app.emit_to("main", "record_level", Json(value));
}

// Picks the sample width and kind for the file header from the device format. Channels and rate
// are taken over unchanged.
WavSpec wav_spec_for(const audio::StreamConfig& c) {
  WavSpec s{c.channels, c.sample_rate, 16, false};
  switch (c.format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
    case SampleFormat::DsdU8:
      s.bits_per_sample = 8;
      break;
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::DsdU16:
      s.bits_per_sample = 16;
      break;
    case SampleFormat::I32:
    // 24-bit samples are stored in 32-bit containers.
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::U32:
    case SampleFormat::DsdU32:
      s.bits_per_sample = 32;
      break;
    case SampleFormat::F32:
      s.bits_per_sample = 32;
      s.is_float = true;
      break;
    case SampleFormat::I64:
    case SampleFormat::U64:
      s.bits_per_sample = 64;
      break;
    case SampleFormat::F64:
      s.bits_per_sample = 64;
      s.is_float = true;
      break;
  }
  return s;
}

std::string random_file_stem() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The bounds are inclusive and sizeof counts the terminating zero: 63 - 2 = 61, the index of the
  // last character.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string out;
  for (int i = 0; i < 10; ++i) out += alphabet[pick(rng)];
  return out;
}

Json StartRecordResult::to_json() const {
  Json list = Json::array();
  for (const auto& f : device_fallbacks) list.push_back(f.to_json());
  return Json{{"deviceFallbacks", std::move(list)}};
}

// Separate from start_record so that a caller can begin listening before the devices open. The
// listener shares ownership of the recording state, and its plain app pointer requires the app to
// outlive it.
std::shared_ptr<ActiveRecording> listen_for_stop(App& app) {
  // Numbers the stop events across all recordings, for the log only.
  static std::atomic<uint64_t> stop_events{0};
  auto active = std::make_shared<ActiveRecording>();
  App* app_ptr = &app;
  // Held while registering, so that an early stop waits for the listener id.
  std::lock_guard lock(active->mutex);
  active->listener =
      app.listen("stop_record", [app_ptr, active](const Json&) { on_stop_record(*app_ptr, active, ++stop_events); });
  return active;
}

Result<StartRecordResult> start_record(App& app, const std::vector<AudioDevice>& devices,
                                       std::optional<std::string> recording_name) {
  return start_record(app, listen_for_stop(app), devices, std::move(recording_name));
}

namespace {

// A start that failed: its listener goes, a stop kept meanwhile with it.
void abandon(App& app, const std::shared_ptr<ActiveRecording>& active) {
  std::optional<App::ListenerId> listener;
  {
    std::lock_guard lock(active->mutex);
    // With `opening` cleared and no record stored, a stop that is already on its way is ignored as
    // a repeat.
    active->opening = false;
    active->stop_pending = false;
    listener = std::exchange(active->listener, std::nullopt);
  }
  // Done after the mutex is released, since the listener's callback takes the same mutex.
  if (listener) app.unlisten(*listener);
}

// Opens and starts the devices one after another, then publishes them all together. The entries of
// `files`, `writers`, `streams` and `device_names` at one index belong to the same device, and
// finalize_recording relies on that.
Result<StartRecordResult> open_recording(App& app, const std::shared_ptr<ActiveRecording>& active,
                                         const std::vector<AudioDevice>& devices,
                                         std::optional<std::string> recording_name) {
  if (devices.empty()) return fail("At least one audio device is required");
  RecordingParts parts;
  parts.meter = std::make_shared<LevelMeter>(app);
  parts.recording_name = std::move(recording_name);
  StartRecordResult result;
  // Every capture's time counts from here: a device whose first buffer comes late (a sound server
  // waking a sink, a headset switching profile) delivers nothing for that span, and without its
  // silence the file is short and the captures no longer line up when they are mixed.
  const auto recording_started = std::chrono::steady_clock::now();
  // On failure the streams stop and the writers complete their headers as `parts` goes away;
  // the capture files stay for the start-up clean-up.
  for (const auto& device : devices) {
    DZ_DEBUG(kRecorderTarget, "Recording from device: {}", device.name);
    DZ_DEBUG(kRecorderTarget, "Device ID: {}", device.id);
    auto resolved = resolve_audio_device(device);
    if (!resolved) return std::unexpected(resolved.error());
    const auto& endpoint = resolved->endpoint;
    // The resolved endpoint must have the direction that was asked for and a default configuration
    // to open with.
    if (endpoint.is_input != device.is_input || !endpoint.default_config) {
      return fail(device.is_input ? "Failed to get default input config" : "Failed to get default output config");
    }
    const audio::StreamConfig config = *endpoint.default_config;
    // The name of the endpoint actually used, so that warnings name the fallback and not the
    // missing device.
    parts.device_names.push_back(device_display_name(endpoint));
    if (resolved->fallback) result.device_fallbacks.push_back(*resolved->fallback);

    const fs::path path = recorder_staging_folder() / (random_file_stem() + ".wav");
    DZ_DEBUG(kRecorderTarget, "WAV file path: {}", path.string());
    parts.files.push_back(CaptureFile{path});
    auto writer = WavWriter::create(path, wav_spec_for(config));
    if (!writer) return std::unexpected(writer.error());
    // Shared by the audio callback and finalize_recording, which takes the writer out of it to end
    // the writing.
    auto wslot = std::make_shared<WriterSlot>();
    wslot->writer.emplace(std::move(*writer));
    parts.writers.push_back(wslot);

    const SampleFormat format = config.format;
    // Only these formats have a matching case in buffer_level and a size in sample_bytes.
    if (format != SampleFormat::I8 && format != SampleFormat::I16 && format != SampleFormat::I32 &&
        format != SampleFormat::F32) {
      return fail(fmt::format("Unsupported sample format '{}'", audio::sample_format_name(format)));
    }
    auto meter = parts.meter;
    const size_t frame_bytes = sample_bytes(format) * config.channels;
    const uint32_t rate = config.sample_rate;
    // Runs for each captured buffer. It owns shares of the meter and the writer slot, so both live
    // as long as the stream. `lead_done` belongs to this callback alone and lasts across its
    // calls.
    auto on_data = [meter, wslot, format, frame_bytes, rate, recording_started, lead_done = false](
                       const void* data, size_t bytes) mutable {
      capture_counters().buffers.fetch_add(1, std::memory_order_relaxed);
      emit_record_level(*meter, buffer_level(format, data, bytes));
      // Never waits, as blocking here would hold up audio delivery. If the slot is busy or its
      // writer has been taken, the buffer is counted as dropped.
      std::unique_lock lock(wslot->mutex, std::try_to_lock);
      if (!lock.owns_lock() || !wslot->writer) {
        wslot->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // Before the first buffer it writes silence for the time since the recording began. A device
      // that starts 250 ms late at 48000 Hz gets 12000 frames; in stereo I16, at 4 bytes a frame,
      // that is 48000 zero bytes. A delay of 8 s is filled with only 5 s.
      if (!std::exchange(lead_done, true)) {
        const auto late = std::chrono::steady_clock::now() - recording_started;
        const auto lead = std::min<std::chrono::steady_clock::duration>(late, kMaxLeadingSilence);
        const auto frames = static_cast<size_t>(std::chrono::duration<double>(lead).count() * rate);
        const std::vector<char> silence(frames * frame_bytes, 0);
        // Signed 8-bit audio has its own write call, because WAV files hold 8-bit samples as
        // unsigned.
        if (format == SampleFormat::I8) {
          (void)wslot->writer->write_i8({reinterpret_cast<const int8_t*>(silence.data()), silence.size()});
        } else {
          (void)wslot->writer->write_bytes(silence.data(), silence.size());
        }
      }
      if (format == SampleFormat::I8) {
        (void)wslot->writer->write_i8({static_cast<const int8_t*>(data), bytes});
      } else {
        (void)wslot->writer->write_bytes(data, bytes);
      }
    };
    // A stream error is only logged; the recording goes on until it is stopped.
    auto on_error = [](const std::string& message) {
      DZ_ERROR(kRecorderTarget, "An error occurred on stream: {}", message);
    };
    auto stream = audio::open_capture(endpoint, config, std::move(on_data), std::move(on_error));
    if (!stream) return std::unexpected(stream.error());
    if (auto r = (*stream)->start(); !r) return std::unexpected(r.error());
    DZ_DEBUG(kRecorderTarget, "Stream started playing");
    auto sslot = std::make_shared<StreamSlot>();
    sslot->stream = std::move(*stream);
    parts.streams.push_back(std::move(sslot));
    DZ_DEBUG(kRecorderTarget, "Stream handle created");
  }

  bool stop_now = false;
  {
    // The parts are stored and `opening` is cleared under one lock. A stop therefore either finds
    // the record or sets stop_pending, which is picked up here.
    std::lock_guard lock(active->mutex);
    active->record = std::move(parts);
    active->opening = false;
    stop_now = std::exchange(active->stop_pending, false);
  }
  // Announced before a kept stop is carried out, so that listeners see the start before the end.
  announce_recording(app, RecordingEvent::started);
  if (stop_now) {
    DZ_DEBUG(kRecorderTarget, "A stop_record came while the devices opened: stopping now");
    // The id 0 marks a kept stop in the log, since real events count from 1.
    on_stop_record(app, active, 0);
  }
  return result;
}

}  // namespace

Result<StartRecordResult> start_record(App& app, const std::shared_ptr<ActiveRecording>& active,
                                       const std::vector<AudioDevice>& devices,
                                       std::optional<std::string> recording_name) {
  auto started = open_recording(app, active, devices, std::move(recording_name));
  // Whichever step failed, the listener is removed, so that a later stop_record does not reach a
  // recording that never ran.
  if (!started) abandon(app, active);
  return started;
}

// Has three outcomes: the stop is kept while devices open, ignored when there is nothing left to
// stop, or it takes the record and finishes it.
void on_stop_record(App& app, const std::shared_ptr<ActiveRecording>& active, uint64_t event_id) {
  std::optional<RecordingParts> record;
  std::optional<App::ListenerId> listener;
  {
    std::lock_guard lock(active->mutex);
    if (!active->record) {
      if (active->opening) {
        DZ_DEBUG(kRecorderTarget, "stop_record while the devices open: kept for when they run (event {})", event_id);
        active->stop_pending = true;
        return;
      }
      DZ_DEBUG(kRecorderTarget, "Ignoring a repeated stop_record (event {})", event_id);
      return;
    }
    // Moving the record out under the lock means that only one stop gets it. A second one finds it
    // empty and is ignored.
    record = std::exchange(active->record, std::nullopt);
    listener = std::exchange(active->listener, std::nullopt);
  }
  DZ_DEBUG(kRecorderTarget, "stop_record received (event {})", event_id);
  if (listener) app.unlisten(*listener);
  // Closing streams and running ffmpeg take seconds: never on the thread that delivers events
  // (the GTK main thread for page events).
  auto parts = std::make_shared<RecordingParts>(std::move(*record));
  // The task refers to the app, which must outlive it.
  app.spawn([&app, parts] { finalize_recording(app, std::move(*parts)); });
}

// Runs on a background task and takes over all parts. Problems with mixing, converting or size
// limits become warnings, and the audio is kept as far as possible. Both ways out announce the end
// of the recording after their own event.
void finalize_recording(App& app, RecordingParts record) {
  // One at a time: recordings stopped by the same event must not pick the same final name.
  static std::mutex finalizing;
  std::lock_guard serial(finalizing);
  // 1. Close the captures.
  for (size_t i = 0; i < record.streams.size(); ++i) {
    std::lock_guard slock(record.streams[i]->mutex);
    auto stream = std::move(record.streams[i]->stream);
    if (!stream) continue;
    DZ_DEBUG(kRecorderTarget, "Pausing stream");
    // Paused before the writer is taken, so that fewer late buffers are lost. An error is logged
    // and the closing continues.
    log_error(stream->pause());
    DZ_DEBUG(kRecorderTarget, "Finalizing writer");
    std::optional<WavWriter> writer;
    {
      // The lock covers only the handover, and the header is completed outside it. A callback that
      // still arrives finds an empty slot and counts its buffer as dropped.
      std::lock_guard wlock(record.writers[i]->mutex);
      if (record.writers[i]->writer) {
        writer.emplace(std::move(*record.writers[i]->writer));
        record.writers[i]->writer.reset();
      }
    }
    if (writer) {
      // Read before the writer is finalized; the counts decide below which capture is best and
      // whether to mix.
      record.files[i].samples = writer->samples_written();
      record.files[i].limit_reached = writer->limit_reached();
      log_error(writer->finalize());
    }
    // Adds the buffers the stream itself lost to those the callback could not write.
    const uint64_t lost = stream->dropped_buffers() + record.writers[i]->dropped.load();
    capture_counters().dropped.fetch_add(lost, std::memory_order_relaxed);
    stream.reset();
  }

  // 2. Nothing captured at all.
  if (record.files.empty()) {
    DZ_ERROR(kRecorderTarget, "Recording stopped without any capture files");
    app.emit("record_error", Json{{"message", "Recording stopped without any captured audio"}});
    announce_recording(app, RecordingEvent::ended);
    return;
  }

  // 3. The best capture: most samples, the later device on a tie.
  size_t best = 0;
  for (size_t i = 0; i < record.files.size(); ++i) {
    // Equal counts move on to the later index: two captures of 500 samples each pick index 1.
    if (record.files[i].samples >= record.files[best].samples) best = i;
  }
  fs::path current = record.files[best].path;
  std::vector<std::string> warnings;

  // 4. Only the first two captures are ever mixed.
  if (record.files.size() >= 2 && record.files[0].samples > 0 && record.files[1].samples > 0) {
    const fs::path mixed = recorder_staging_folder() / (random_file_stem() + ".wav");
    DZ_DEBUG(kRecorderTarget, "Merging WAV files");
    auto merged = merge_captures(record.files[0].path, record.files[1].path, mixed);
    std::error_code ec;
    // A successful run is not enough; the mixed file must also exist before it replaces the best
    // capture.
    if (merged && fs::exists(mixed, ec)) {
      current = mixed;
    } else {
      // A failed run may leave a partial file behind.
      remove_quietly(mixed);
      std::string w =
          merged ? std::string("Audio merge produced no output; preserving the best raw capture")
                 : fmt::format("Audio merge failed; preserving the best raw capture: {}", merged.error().chain(": "));
      DZ_ERROR(kRecorderTarget, "{}", w);
      warnings.push_back(std::move(w));
    }
  }

  // A full capture file kept what it could hold; say so rather than cut the audio silently.
  for (size_t i = 0; i < record.files.size(); ++i) {
    if (!record.files[i].limit_reached) continue;
    std::string w =
        fmt::format("The capture from {} reached the 4 GiB size limit of WAV files; later audio was not recorded",
                    i < record.device_names.size() ? record.device_names[i] : std::string("a device"));
    DZ_WARN(kRecorderTarget, "{}", w);
    warnings.push_back(std::move(w));
  }

  // 5. Silence goes first among the warnings; the recording still finishes.
  if (record.meter->recording_peak_value() < kSilenceThreshold) {
    std::string w = fmt::format(
        "The recording is silent: no sound was captured from {}. Check that the right device is selected and not "
        "muted.",
        fmt::join(record.device_names, " + "));
    DZ_WARN(kRecorderTarget, "{}", w);
    warnings.insert(warnings.begin(), std::move(w));
  }

  DZ_DEBUG(kRecorderTarget, "Emitting record_finish event");
  // 7-8. The name.
  std::string name;
  if (record.recording_name) name = sanitize_recording_name(*record.recording_name);
  // No name was given, or nothing was left of it after cleaning.
  if (name.empty()) name = recorder_timestamp();
  const fs::path staging = recorder_staging_folder();
  fs::path final_path = unique_wav_path(staging, name);

  // 9. Conversion; on failure the unconverted audio takes the final name.
  auto converted = normalize_wav(current, final_path);
  std::error_code ec;
  if (!(converted && fs::exists(final_path, ec))) {
    // Removes any partial output, which also frees the name for the capture that takes its place.
    remove_quietly(final_path);
    std::string reason = converted ? std::string("normalization produced no output") : converted.error().chain(": ");
    std::string w = fmt::format("Audio normalization failed; preserving the unnormalized capture: {}", reason);
    DZ_ERROR(kRecorderTarget, "{}", w);
    warnings.push_back(std::move(w));
    fs::path target = unique_wav_path(staging, name);
    if (target != current) {
      std::error_code rec;
      fs::rename(current, target, rec);
      // If the rename fails, the audio stays under its random name and that path is reported
      // instead.
      final_path = rec ? current : target;
    } else {
      final_path = current;
    }
  }

  // 10. Only the final file remains.
  std::vector<fs::path> leftovers;
  for (const auto& f : record.files) leftovers.push_back(f.path);
  // `current` may already be in the list or may have been renamed. The existence check below skips
  // such entries, and the comparison with final_path protects the file being kept.
  leftovers.push_back(current);
  for (const auto& p : leftovers) {
    std::error_code xec;
    if (p == final_path || !fs::exists(p, xec)) continue;
    // A false result without an error code means the file was already gone, which is not worth
    // logging.
    if (!fs::remove(p, xec) && xec)
      log_error(Error(fmt::format("could not delete {}", p.string()), Error(xec.message())));
  }

  // 11-12.
  arm_typing_permit();
  const std::string stem = final_path.stem().string();
  Json payload = Json::object();
  // JSON text must be valid UTF-8. An unusual path is repaired, while an unusual name is sent as
  // an empty string.
  payload["path"] = text::repair_utf8(final_path.string());
  payload["name"] = text::is_valid_utf8(stem) ? stem : std::string();
  // Null when there is nothing to report, otherwise all warnings in one string.
  payload["warning"] = warnings.empty() ? Json() : Json(fmt::format("{}", fmt::join(warnings, "; ")));
  // Sent last, so that a front end reacting to it finds the permit armed and the leftovers already
  // cleaned up.
  app.emit("record_finish", payload);
  announce_recording(app, RecordingEvent::ended);
}

// Mixes two captures into one file as long as the longer of them. With normalize=0 the inputs are
// added at full volume instead of being scaled down, and the limiter catches the sums: peaks of
// 0.8 and 0.7 would reach 1.5 and are held at 0.97. An existing output is overwritten.
Result<> merge_captures(const fs::path& first, const fs::path& second, const fs::path& output) {
  auto ffmpeg = recorder_ffmpeg();
  if (!ffmpeg) return fail("ffmpeg not found");
  for (const auto* p : {&first, &second, &output}) {
    if (!text::is_valid_utf8(p->string())) return fail("tostr");
  }
  // level=0 keeps alimiter from scaling its output back up by 1/limit.
  auto run = run_program(*ffmpeg, {"-i", first.string(), "-i", second.string(), "-filter_complex",
                                   "amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,"
                                   "alimiter=limit=0.97:level=0",
                                   output.string(), "-hide_banner", "-y", "-loglevel", "error"});
  if (!run) return std::unexpected(run.error());
  if (run->code != 0) return fail("unable to merge files");
  return {};
}

// Converts to mono 16-bit PCM at 16000 Hz, so one minute takes 16000 * 2 * 60 = 1,920,000 bytes of
// audio. An existing output is overwritten.
Result<> normalize_wav(const fs::path& input, const fs::path& output) {
  auto ffmpeg = recorder_ffmpeg();
  if (!ffmpeg) return fail("ffmpeg not found");
  DZ_DEBUG(kRecorderTarget, "ffmpeg path is {}", ffmpeg->string());
  for (const auto* p : {&input, &output}) {
    if (!text::is_valid_utf8(p->string())) return fail("tostr");
  }
  const std::vector<std::string> args = {"-i", input.string(), "-ar",       "16000",         "-ac",
                                         "1",  "-c:a",         "pcm_s16le", output.string(), "-hide_banner",
                                         "-y", "-loglevel",    "error"};
  DZ_DEBUG(kRecorderTarget, "cmd: {} {}", ffmpeg->string(), quoted_args(args));
  auto run = run_program(*ffmpeg, args);
  if (!run) return std::unexpected(run.error());
  if (run->code != 0) {
    // The program's error text ends up in a warning sent as JSON, so invalid UTF-8 is replaced by
    // a fixed message.
    if (!text::is_valid_utf8(run->error_output)) return fail("stream did not contain valid UTF-8");
    return fail(fmt::format("unable to convert file: {} args: {}", run->error_output, quoted_args(args)));
  }
  std::error_code ec;
  if (!fs::exists(output, ec)) return fail("seems like ffmpeg failed for some reason. output not exists");
  return {};
}

// Tries "Note.wav", then "Note (1).wav", "Note (2).wav" and so on until a name is free. The name
// is not reserved, so callers must not run at the same time; finalize_recording holds its mutex
// for this.
fs::path unique_wav_path(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / (name + ".wav");
  std::error_code ec;
  for (unsigned n = 1; fs::exists(candidate, ec); ++n) candidate = folder / fmt::format("{} ({}).wav", name, n);
  return candidate;
}

// Makes a file name from free text in three steps: trim whitespace, replace characters that file
// systems reject, then trim spaces and dots. " a/b: c. " becomes "a_b_ c". The result can be
// empty, and the caller must then supply a name.
std::string sanitize_recording_name(const std::string& name) {
  auto trim = [](std::string_view s, std::string_view set) {
    const auto b = s.find_first_not_of(set);
    // Nothing but trimmed characters gives an empty view; without this, the substr below would
    // start out of range.
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(set) - b + 1);
  };
  std::string_view t = trim(name, " \t\n\v\f\r");
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
      out += '_';
      // Skips the second byte, so the pair becomes a single underscore.
      ++i;
      continue;
    }
    // Compared as unsigned bytes, so the bytes of longer UTF-8 characters are not mistaken for
    // control characters and pass through unchanged.
    if (c < 0x20 || c == 0x7F || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  // Trimming dots turns names such as "." and ".." into an empty string and prevents hidden files
  // with a leading dot.
  return std::string(trim(out, " ."));
}

}  // namespace dz::recording
