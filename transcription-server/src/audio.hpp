// Audio input: 16 kHz mono PCM WAV is read directly; anything else is decoded by ffmpeg into
// 16 kHz mono float samples streamed through a pipe.
#pragma once

#include "error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zrd {

constexpr int sample_rate = 16000;

// The ffmpeg to run: VIRE_SERVER_FFMPEG_PATH, else "ffmpeg" from PATH.
std::string ffmpeg_program();

struct DecodeLimits {
  // The longest audio accepted: the samples, whisper.cpp's padded copy and its mel spectrogram
  // together take about 160 kB a second of audio.
  std::chrono::seconds max_duration{3 * 3600};
  // A decoder that writes no audio for this long is stopped.
  std::chrono::milliseconds stall_timeout{60'000};
  // The fewest bytes a decoded file may hold per second of its audio. Real files stay above about
  // 20: FLAC of digital silence at 8 kHz in its largest standard blocks, speech codecs sending
  // only silence frames. A crafted file goes far below (a made-up rate of 1 Hz, FLAC blocks past
  // the standard's size) and would take the memory of hours of audio for a few kilobytes.
  uint64_t min_bytes_per_second = 10;
};

// The demuxers ffmpeg may use: formats of one self-contained file. Playlists (hls, dash), lists
// (concat) and image sequences open the other files and URLs they name, local ones included.
extern const char* const allowed_demuxers;

// The limits, with VIRE_SERVER_MAX_AUDIO and VIRE_SERVER_DECODE_STALL_TIMEOUT (durations) applied.
DecodeLimits decode_limits_from_env();

// Collects decoded samples in fixed blocks, so the buffer never exists twice while it grows.
class SampleBuffer {
 public:
  explicit SampleBuffer(size_t max_samples) : max_(max_samples) {}
  // False, keeping nothing of this call, once the samples would pass the limit.
  bool append(const float* samples, size_t n);
  size_t size() const { return size_; }
  // The samples as one vector; the blocks are freed as they are copied.
  std::vector<float> take();

 private:
  static constexpr size_t block = size_t(1) << 20;
  std::vector<std::vector<float>> blocks_;
  size_t size_ = 0;
  size_t max_;
};

// Reads the file at path as 16 kHz mono float samples. `abort` stops a running decode.
Result<std::vector<float>> load_audio(const std::string& path, const std::atomic<bool>& abort,
                                      const DecodeLimits& limits = {});

// The direct WAV reader alone; answers an error with code "unsupported" for WAV files it does not
// read itself (other rates, channels or sample formats) and for non-WAV data.
Result<std::vector<float>> read_wav_16k_mono(const std::string& path, const DecodeLimits& limits = {});

}  // namespace zrd
