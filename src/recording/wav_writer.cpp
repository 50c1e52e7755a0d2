// Capture-file writer.
#include "src/recording/wav_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstring>

namespace dz::recording {

namespace {

// WAV numbers are little-endian, so the low byte goes first whatever the host's order: 0x1234 is
// stored as 34 12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void header(uint8_t (&h)[44], const WavSpec& s, uint32_t data_bytes) {
  const uint16_t block = static_cast<uint16_t>(s.channels * (s.bits_per_sample / 8));
  std::memcpy(h, "RIFF", 4);
  // The RIFF size counts all that follows its own first 8 bytes, including the pad byte of an odd
  // data chunk: 5 data bytes give 36 + 5 + 1 = 42. The data size at offset 40 leaves the pad out
  // and stays 5.
  put32(h + 4, 36 + data_bytes + (data_bytes & 1));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  // Format tag 3 is IEEE float, 1 is integer PCM.
  put16(h + 20, s.is_float ? 3 : 1);
  put16(h + 22, s.channels);
  put32(h + 24, s.sample_rate);
  put32(h + 28, s.sample_rate * block);
  put16(h + 32, block);
  put16(h + 34, s.bits_per_sample);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // One write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Result<WavWriter> WavWriter::create(const fs::path& path, const WavSpec& spec, uint64_t max_data_bytes) {
  if (spec.bits_per_sample > 32) return fail(fmt::format("unsupported bits per sample: {}", spec.bits_per_sample));
  if (spec.bits_per_sample % 8 != 0 || spec.bits_per_sample == 0 || spec.channels == 0 ||
      (spec.is_float && spec.bits_per_sample != 32)) {
    return fail("unsupported WAV format");
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("could not create {}", path.string()), errno_error());
  // From here the writer owns the descriptor, so the error return below closes it through the
  // destructor.
  WavWriter w(fd, spec, max_data_bytes);
  uint8_t h[44];
  // The data size is still unknown; these 44 bytes reserve the place that finalize overwrites.
  header(h, spec, 0);
  if (!write_all(fd, h, sizeof h)) return fail(fmt::format("could not write {}", path.string()), errno_error());
  return w;
}

WavWriter::WavWriter(int fd, const WavSpec& spec, uint64_t max_data_bytes)
    : fd_(fd), spec_(spec), max_data_bytes_(max_data_bytes) {
  const uint64_t block = spec.channels * (spec.bits_per_sample / 8u);
  // With 4-byte frames a limit of 10 becomes 8. The block cannot be zero, because create refuses
  // zero channels and zero bits.
  max_data_bytes_ -= max_data_bytes_ % block;  // whole frames only
}

// The source is left with -1, so its destructor neither finalizes nor closes the file. Only the
// filled part of the buffer is copied.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      spec_(o.spec_),
      max_data_bytes_(o.max_data_bytes_),
      data_bytes_(o.data_bytes_),
      limit_reached_(o.limit_reached_),
      write_failed_(o.write_failed_),
      buffered_(o.buffered_) {
  std::memcpy(buffer_, o.buffer_, buffered_);
}

WavWriter::~WavWriter() {
  // Completes a file that was not finalized explicitly. The result is lost here, so a caller that
  // must know about failure has to call finalize itself.
  if (fd_ >= 0) {
    (void)finalize();
  }
}

bool WavWriter::append(const uint8_t* data, size_t bytes) {
  bool all = true;
  if (data_bytes_ + bytes > max_data_bytes_) {
    // Keep what fits as whole frames; the rest is refused and the file stops growing.
    const uint64_t block = spec_.channels * (spec_.bits_per_sample / 8u);
    // With a limit of 8, 4 bytes already taken and 12 arriving in 4-byte frames, room is 4: one
    // frame is kept, and the call returns false although it stored data.
    uint64_t room = max_data_bytes_ - data_bytes_;
    bytes = static_cast<size_t>(room - room % block);
    limit_reached_ = true;
    all = false;
  }
  while (bytes > 0) {
    size_t n = std::min(bytes, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, data, n);
    buffered_ += n;
    data += n;
    bytes -= n;
    // Counts bytes as they enter the buffer, so samples_written includes those not yet on disk.
    data_bytes_ += n;
    if (buffered_ == sizeof buffer_ && !flush()) return false;
  }
  return all && !write_failed_;
}

bool WavWriter::flush() {
  if (buffered_ == 0) return true;
  // The failure flag is never cleared: after one failed write, later buffers are discarded and
  // each flush that has data reports false.
  if (!write_failed_ && !write_all(fd_, buffer_, buffered_)) write_failed_ = true;
  buffered_ = 0;
  return !write_failed_;
}

bool WavWriter::write_bytes(const void* data, size_t bytes) {
  if (fd_ < 0 || limit_reached_) return false;
  return append(static_cast<const uint8_t*>(data), bytes);
}

bool WavWriter::write_i8(std::span<const int8_t> samples) {
  if (fd_ < 0 || limit_reached_) return false;
  // 8-bit WAV data is unsigned with 128 as silence.
  uint8_t chunk[512];
  bool ok = true;
  for (size_t i = 0; i < samples.size(); i += sizeof chunk) {
    size_t n = std::min(sizeof chunk, samples.size() - i);
    // Shifts the signed range up by 128: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    for (size_t k = 0; k < n; ++k) chunk[k] = static_cast<uint8_t>(samples[i + k] + 128);
    if (!append(chunk, n)) {
      ok = false;
      break;
    }
  }
  return ok;
}

uint32_t WavWriter::samples_written() const {
  return static_cast<uint32_t>(data_bytes_ / (spec_.bits_per_sample / 8u));
}

Result<> WavWriter::finalize() {
  if (fd_ < 0) return {};
  bool ok = flush();
  // Giving up the descriptor first makes a second call, or the destructor, do nothing, even when
  // this attempt fails.
  const int fd = std::exchange(fd_, -1);
  if (ok && (data_bytes_ & 1)) {
    const uint8_t pad = 0;  // chunks are word-aligned
    ok = write_all(fd, &pad, 1);
  }
  uint8_t h[44];
  header(h, spec_, static_cast<uint32_t>(data_bytes_));
  // Writes at offset 0 whatever the current file position, replacing the provisional header.
  if (ok) ok = ::pwrite(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  if (::close(fd) != 0 && ok) return fail("could not close the WAV file", errno_error());
  if (!ok) return fail("could not complete the WAV file", errno_error(err));
  return {};
}

}  // namespace dz::recording
