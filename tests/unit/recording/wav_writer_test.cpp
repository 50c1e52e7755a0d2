// Capture files: header fields, 8-bit samples stored unsigned, and the WAV size limit.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "src/recording/wav_writer.hpp"

namespace dz::recording {
namespace {

// Reads the whole file as raw bytes so the tests can compare exact offsets. Binary mode keeps the
// bytes from being translated.
std::vector<uint8_t> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// Little-endian read with no bounds check, so `at + 3` must lie inside the buffer. The top byte is
// widened first because shifting a promoted int by 24 could reach its sign bit.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

fs::path temp_file(const char* name) { return fs::temp_directory_path() / (std::string("dz-wav-") + name); }

TEST(WavWriter, HeaderTable) {
  struct Case {
    const char* why;
    WavSpec spec;
    uint16_t tag;
  } cases[] = {
      {"16-bit stereo", {2, 48000, 16, false}, 1},
      {"float", {2, 44100, 32, true}, 3},
      {"8-bit mono", {1, 8000, 8, false}, 1},
  };
  for (const auto& c : cases) {
    auto path = temp_file("header.wav");
    auto w = WavWriter::create(path, c.spec);
    ASSERT_TRUE(w) << c.why;
    // Three whole frames per case: 12, 24 and 3 bytes. The mono case is the odd one, so its file
    // is 44 + 3 + 1 pad = 48 bytes and the RIFF size reads 40.
    std::vector<uint8_t> frame(c.spec.channels * c.spec.bits_per_sample / 8 * 3, 0x11);
    ASSERT_TRUE(w->write_bytes(frame.data(), frame.size()));
    EXPECT_EQ(w->samples_written(), 3u * c.spec.channels) << c.why;
    ASSERT_TRUE(w->finalize()) << c.why;
    auto b = slurp(path);
    EXPECT_EQ(u16(b, 20), c.tag) << c.why;
    EXPECT_EQ(u16(b, 22), c.spec.channels) << c.why;
    EXPECT_EQ(u32(b, 24), c.spec.sample_rate) << c.why;
    EXPECT_EQ(u16(b, 34), c.spec.bits_per_sample) << c.why;
    EXPECT_EQ(u32(b, 40), frame.size()) << c.why;
    // RIFF size counts the pad byte of an odd data chunk.
    EXPECT_EQ(u32(b, 4) + 8, b.size()) << c.why;
    fs::remove(path);
  }
}

TEST(WavWriter, EightBitSamplesAreStoredUnsigned) {
  auto path = temp_file("i8.wav");
  auto w = WavWriter::create(path, {1, 8000, 8, false});
  ASSERT_TRUE(w);
  // Stored value is sample + 128: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
  const int8_t samples[] = {-128, -1, 0, 1, 127};
  ASSERT_TRUE(w->write_i8(samples));
  ASSERT_TRUE(w->finalize());
  auto b = slurp(path);
  // Guards the iterator range below: 44 header bytes plus five samples.
  ASSERT_GE(b.size(), 49u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.begin() + 49), (std::vector<uint8_t>{0, 127, 128, 129, 255}));
  fs::remove(path);
}

TEST(WavWriter, SixtyFourBitSamplesAreRefused) {
  EXPECT_FALSE(WavWriter::create(temp_file("f64.wav"), {2, 48000, 64, true}));
  EXPECT_FALSE(WavWriter::create(temp_file("i64.wav"), {2, 48000, 64, false}));
}

TEST(WavWriter, FullFileStopsGrowingAndKeepsWholeFrames) {
  auto path = temp_file("limit.wav");
  // A limit of 10 bytes for 4-byte frames holds two frames.
  auto w = WavWriter::create(path, {2, 48000, 16, false}, 10);
  ASSERT_TRUE(w);
  std::vector<uint8_t> frames(12, 0x22);
  // The call reports failure because 12 bytes do not fit, yet the first 8 are kept.
  EXPECT_FALSE(w->write_bytes(frames.data(), frames.size()));
  EXPECT_TRUE(w->limit_reached());
  EXPECT_FALSE(w->write_bytes(frames.data(), 4));
  // Samples count per channel: two stereo frames make 4, and the file is 44 + 8 = 52 bytes.
  EXPECT_EQ(w->samples_written(), 4u);
  ASSERT_TRUE(w->finalize());
  auto b = slurp(path);
  EXPECT_EQ(u32(b, 40), 8u);
  EXPECT_EQ(b.size(), 52u);
  fs::remove(path);
}

}  // namespace
}  // namespace dz::recording
