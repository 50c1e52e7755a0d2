// A RIFF WAVE writer for capture files: integer PCM (8-bit written unsigned, as the format
// requires) or 32-bit float, buffered in 8 KiB, header completed on close.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/error.hpp"

namespace dz::recording {

namespace fs = std::filesystem;

struct WavSpec {
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
  uint16_t bits_per_sample = 16;
  bool is_float = false;
};

class WavWriter {
 public:
  // The most data a WAV file can describe: its sizes are 32-bit (room left for a pad byte).
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 37;

  // Creates (truncates) the file and writes a provisional header. 64-bit samples are refused.
  static Result<WavWriter> create(const fs::path& path, const WavSpec& spec, uint64_t max_data_bytes = kMaxDataBytes);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  ~WavWriter();

  // Appends whole frames, in the format's sample type, never past the size limit. False when
  // something did not fit (the limit was reached) or the file could not be written.
  bool write_i8(std::span<const int8_t> samples);
  bool write_bytes(const void* data, size_t bytes);  // samples already in the file's layout

  // Samples written, all channels counted.
  uint32_t samples_written() const;
  bool limit_reached() const { return limit_reached_; }
  // Flushes and writes the final sizes into the header.
  Result<> finalize();

 private:
  WavWriter(int fd, const WavSpec& spec, uint64_t max_data_bytes);
  bool append(const uint8_t* data, size_t bytes);
  bool flush();

  int fd_ = -1;
  WavSpec spec_;
  uint64_t max_data_bytes_;
  uint64_t data_bytes_ = 0;
  bool limit_reached_ = false;
  bool write_failed_ = false;
  uint8_t buffer_[8192];
  size_t buffered_ = 0;
};

}  // namespace dz::recording
