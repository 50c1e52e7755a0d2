// Pure functions of the server, as tables.
#include "audio.hpp"
#include "engine.hpp"
#include "http_server.hpp"
#include "log.hpp"
#include "platform/text/utf8.hpp"
#include "text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zrd {
namespace {

// Broken input becomes U+FFFD, the bytes EF BF BD. A cut sequence that was valid so far gives one
// mark, so E2 82 gives one; bytes that can't start or continue a character give one each, so ED A0
// 80 gives three. The byte that breaks a sequence is read afresh, which is why the x after E2 82
// survives.
TEST(Text, RepairUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},                      // a character split between tokens
      {"\xFF\xFEx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},                // bytes that never start a character
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: one per byte, as ED takes no A0
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},                // emoji
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                            // lead byte followed by a non-continuation
  };
  for (const auto& c : cases) EXPECT_EQ(dz::text::repair_utf8(c.in), c.out) << c.in;
}

TEST(Text, Timestamp) {
  EXPECT_EQ(format_timestamp(0), "00:00:00.000");
  // 3723.4567 s is 1 h, 2 min, 3 s and 456.7 ms, so the last field shows rounding, not truncation.
  EXPECT_EQ(format_timestamp(3723.4567), "01:02:03.457");
  EXPECT_EQ(format_timestamp(-1), "00:00:00.000");
}

// The s suffix on literals holding \0 keeps the bytes after it. Without it the string would end at
// the NUL, and the case would turn into a plain local name that is accepted.
TEST(Security, HostAndOrigin) {
  using namespace std::string_literals;
  struct HostCase {
    std::string host;
    bool ok;
  } hosts[] = {{"127.0.0.1:8080", true},
               {"localhost:8080", true},
               {"LOCALHOST:8080", true},
               {"127.0.0.1:8081", false},
               {"127.0.0.1", false},
               {"evil.example:8080", false},
               {"", false},
               {"[::1]:8080", false},
               {"127.0.0.1:8080.evil", false},
               // A C-string reader stops at the NUL and would see our own name.
               {"127.0.0.1:8080\0.evil"s, false},
               {"localhost:8080\0"s, false},
               {"127.0.0.1:8080\r", false},
               {"127.0.0.1:8080\x7f", false}};
  for (const auto& c : hosts) EXPECT_EQ(host_allowed(c.host, 8080), c.ok) << c.host;
  // Unlike the host, an origin may carry any port or none, and the scheme may be app as well as
  // http or https. An empty origin passes, but the literal text null does not. The local name must
  // be the whole host: a longer domain that begins with it, a user part or a path is refused.
  struct OriginCase {
    std::string origin;
    bool ok;
  } origins[] = {{"", true},
                 {"http://127.0.0.1:3000", true},
                 {"http://localhost", true},
                 {"https://[::1]:8443", true},
                 {"app://localhost", true},
                 {"null", false},
                 {"http://evil.example", false},
                 {"http://localhost.evil.example", false},
                 {"http://127.0.0.1.nip.io", false},
                 {"http://user@127.0.0.1", false},
                 {"http://127.0.0.1/path", false},
                 {"file://", false},
                 {"http://127.0.0.1\0.evil.example"s, false},
                 {"http://localhost:3000\0"s, false},
                 {"http://localhost\t", false},
                 {"http://local\x1fhost", false}};
  for (const auto& c : origins) EXPECT_EQ(origin_allowed(c.origin), c.ok) << c.origin;
}

TEST(Engine, UnloadTimeout) {
  using ms = std::chrono::milliseconds;
  // An empty optional means the text was refused, which differs from zero: "" and "0" give 0 ms,
  // while "m" has a unit but no number and gives nothing.
  struct Case {
    const char* text;
    std::optional<ms> want;
  } cases[] = {{"0", ms(0)},         {"15m", ms(900'000)}, {"30s", ms(30'000)}, {"2h", ms(7'200'000)},
               {"500ms", ms(500)},   {"7", ms(7'000)},     {"", ms(0)},         {"m", std::nullopt},
               {"5x", std::nullopt}, {"-1m", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_unload_timeout(c.text), c.want) << c.text;
}

TEST(Engine, PromptChunks) {
  // Long runs without a word break overflowed whisper.cpp's tokeniser: chunks stay short, split
  // before a space that starts a word, never inside a UTF-8 character, and add up to the text.
  std::string cjk;
  // 20000 characters of three bytes make 60000 bytes without a space. As 128 is not a multiple of
  // three, a cut made purely by byte count would land inside a character.
  for (int i = 0; i < 20000; ++i) cjk += "\xE6\xBC\xA2";
  struct Case {
    std::string text;
    std::vector<std::string> want;  // empty: only the general rules are checked
  } cases[] = {
      {"hello world", {"hello", " world"}},
      {"hi, there  you", {"hi,", " there  you"}},
      {" lead", {" lead"}},
      {"", {}},
      {std::string(60000, 'a'), {}},
      {std::string(100000, '7'), {}},
      {std::string(100000, ' '), {}},
      {cjk, {}},
  };
  for (const auto& c : cases) {
    auto chunks = prompt_chunks(c.text, 128);
    std::string joined;
    for (auto p : chunks) {
      EXPECT_FALSE(p.empty());
      // The bound leaves three bytes beyond the 128 asked for, as many as a four-byte UTF-8
      // character has after its first.
      EXPECT_LE(p.size(), 131u);
      // Continuation bytes have the form 10xxxxxx, so masking with C0 gives 80 for them and for no
      // other byte.
      EXPECT_NE(static_cast<unsigned char>(p.front()) & 0xC0, 0x80) << "chunk starts inside a character";
      joined += p;
    }
    // Joining the chunks must give back the exact text, so no space may be dropped or doubled at a
    // split. For the empty text this, with the check for empty chunks, means no chunks at all.
    EXPECT_EQ(joined, c.text);
    if (!c.want.empty()) {
      EXPECT_EQ(std::vector<std::string>(chunks.begin(), chunks.end()), c.want) << c.text;
    }
  }
}

// An append that would pass the limit is refused whole: with limit 10, 4 then 7 samples would make
// 11, so the buffer keeps 4. Reaching the limit exactly, as 4 and 6 do, is allowed. The last case
// adds 1048576, 1048581 and 7 samples, 2097164 in all, under a limit of 3145728.
TEST(Audio, SampleBufferLimit) {
  struct Case {
    size_t limit;
    std::vector<size_t> appends;
    size_t kept;  // samples in the buffer at the end
    bool all_taken;
  } cases[] = {
      {10, {4, 6}, 10, true},
      {10, {4, 7}, 4, false},
      {3 << 20, {1 << 20, (1 << 20) + 5, 7}, (2 << 20) + 12, true},
  };
  for (const auto& c : cases) {
    SampleBuffer b(c.limit);
    bool ok = true;
    // Each sample holds its own index. A float counts whole numbers exactly up to 2^24, well above
    // the largest case, so the comparison at the end can be exact.
    float next = 0;
    for (size_t n : c.appends) {
      std::vector<float> chunk(n);
      for (auto& v : chunk) v = next++;
      if (!b.append(chunk.data(), n)) {
        ok = false;
        break;
      }
    }
    EXPECT_EQ(ok, c.all_taken);
    EXPECT_EQ(b.size(), c.kept);
    auto out = b.take();
    ASSERT_EQ(out.size(), c.kept);
    // ASSERT stops at the first wrong sample; EXPECT could report millions of them.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], float(i));  // order kept across blocks
  }
}

// A folder of media made with ffmpeg and sox; ffmpeg decodes them as the server does.
class Media : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs. If no folder was made, dir
  // is empty and there is nothing to remove.
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zrd-media-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Three seconds of stereo tone, the source that the tests below encode into other formats.
    ASSERT_TRUE(make("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -ac 2", "src.wav"));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Runs ffmpeg with these arguments, writing the named file in the folder.
  bool make(const std::string& args, const std::string& name) {
    // The output name comes last because ffmpeg applies output options to the file that follows
    // them, so codec options in args take effect. The quotes hold names with spaces together.
    return run("ffmpeg -nostdin -loglevel error -y " + args + " '" + path(name) + "'");
  }
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // An upload as the server stores it: the bytes under a name without an extension.
  std::string as_upload(const std::string& name) {
    // Every case reuses the name "upload", so copying over the previous one must be allowed. With
    // no extension, the format has to be found from the contents.
    std::filesystem::copy_file(dir / name, dir / "upload", std::filesystem::copy_options::overwrite_existing);
    return path("upload");
  }
  void write(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before anything reads it.
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  std::filesystem::path dir;
  // Passed to load_audio and left false, so no decode here is stopped early.
  std::atomic<bool> abort{false};
};

TEST_F(Media, FormatsUsersSendDecodeToTheirLength) {
  // The trailing space lets each case append its own options directly.
  const std::string src = "-i '" + path("src.wav") + "' ";
  // The test picture has no end of its own; -shortest stops it with the three-second sound.
  const std::string video = "-f lavfi -i testsrc=size=64x48:rate=10 " + src + "-shortest ";
  struct Case {
    std::string args, name;
  } cases[] = {
      {src, "a.mp3"},
      {src + "-c:a mp2", "a.mp2"},
      {src, "a.m4a"},
      {src, "a.m4b"},
      {src + "-ar 8000 -ac 1 -c:a aac", "a.3gp"},
      {src, "a.aac"},
      {src + "-c:a libvorbis", "a.ogg"},
      {src, "a.opus"},
      {src + "-ar 16000 -ac 1 -c:a libspeex", "a.spx"},
      {src + "-c:a flac", "a.oga"},
      {src, "a.flac"},
      {src + "-c:a libopus", "a.webm"},
      {src, "a.mka"},
      {src, "a.wma"},
      {src, "a.aiff"},
      {src, "a.caf"},
      {src, "a.au"},
      {src, "a.w64"},
      {src, "a.wav"},  // 44.1 kHz stereo: the direct reader leaves it to ffmpeg
      {src, "a.ac3"},
      {src, "a.eac3"},
      {src + "-strict -2", "a.dts"},
      {src, "a.wv"},
      {src, "a.tta"},
      {video + "-c:v mpeg4", "v.mp4"},
      {video + "-c:v mpeg4", "v.mov"},
      {video + "-c:v libvpx -c:a libvorbis", "v.webm"},
      {video + "-c:v mpeg4", "v.mkv"},
      {video + "-c:v mpeg4 -c:a mp3", "v.avi"},
      {video + "-c:v wmv2", "v.wmv"},
      {video + "-c:v flv -c:a mp3 -ar 44100", "v.flv"},
      {video + "-c:v mpeg2video", "v.ts"},
      {video + "-c:v mpeg2video -c:a mp2", "v.mpg"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(make(c.args, c.name)) << c.name;
    auto samples = load_audio(as_upload(c.name), abort);
    ASSERT_TRUE(samples) << c.name << ": " << samples.error().message;
    // Codecs pad to their frame: a little more, never less, than the three seconds.
    EXPECT_NEAR(samples->size() / double(sample_rate), 3.05, 0.1) << c.name;
  }
}

TEST_F(Media, FilesThatOpenOtherFilesAreRefused) {
  // A recording elsewhere on the machine, named by each upload in the way its format allows.
  std::filesystem::create_directory(dir / "private");
  // The target is a real, decodable recording, so following a reference to it would yield samples
  // rather than an error for a missing file.
  ASSERT_TRUE(make("-i '" + path("src.wav") + "'", "private/meeting.mp3"));
  const std::string secret = path("private/meeting.mp3");
  const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:3,\n";
  struct Case {
    std::string name, bytes, demuxer;
  } cases[] = {
      {"hls with a file URL", hls + "file://" + secret + "\n#EXT-X-ENDLIST\n", "hls"},
      {"hls with a plain path", hls + secret + "\n#EXT-X-ENDLIST\n", "hls"},
      {"hls with a relative path", hls + "private/meeting.mp3\n#EXT-X-ENDLIST\n", "hls"},
      {"ffconcat", "ffconcat version 1.0\nfile private/meeting.mp3\n", "concat"},
      {"dash manifest",
       "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
       "mediaPresentationDuration=\"PT3S\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period>"
       "<AdaptationSet mimeType=\"audio/mpeg\"><Representation id=\"1\" bandwidth=\"128000\">"
       "<BaseURL>file://" +
           secret + "</BaseURL></Representation></AdaptationSet></Period></MPD>",
       "dash"},
  };
  for (const auto& c : cases) {
    write(c.name, c.bytes);
    // The upload lands in the folder that holds "private", so the relative paths in the cases
    // point at the recording.
    auto samples = load_audio(as_upload(c.name), abort);
    // error() is only meaningful without samples, so this case is recorded as failed and the loop
    // moves on to the next.
    if (samples) {
      ADD_FAILURE() << c.name << " decoded to " << samples->size() << " samples";
      continue;
    }
    EXPECT_EQ(samples.error().code, "invalid_audio") << c.name;
    // The code alone would also fit a file that merely failed to decode. Naming the demuxer shows
    // that the format itself was recognised and turned down.
    EXPECT_NE(samples.error().message.find(c.demuxer + " is not a format this server reads"), std::string::npos)
        << c.name << ": " << samples.error().message;
  }
}

// A 16-bit mono WAV header and its samples, at any rate.
std::string wav(uint32_t rate, uint32_t samples) {
  // WAV numbers are little-endian, so the low byte goes first: 44100, or AC44 in hex, becomes 44
  // AC 00 00.
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
  // data header make 36, plus two bytes a sample. For 10680 samples that is 21396.
  return "RIFF" + u32(36 + samples * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) +
         u16(16) + "data" + u32(samples * 2) + std::string(samples * 2, '\0');
}

TEST_F(Media, DecodedLengthIsBoundByTheFileSize) {
  const std::string silence8k = "-f lavfi -i anullsrc=r=8000:cl=mono -t 600 ";
  // No duration here, as the case that uses it sets its own.
  const std::string silence16k = "-f lavfi -i anullsrc=r=16000:cl=mono ";
  // At one sample a second, 10680 samples last 10680 s, and resampling would multiply them by
  // sample_rate.
  write("hz1.wav", wav(1, 10680));  // 21 kB for 2 h 58 min
  struct Case {
    std::string name, args;  // args empty: written above
    double seconds;          // 0: refused
  } cases[] = {
      {"hz1.wav", "", 0},
      {"blocks.flac", silence16k + "-t 10680 -c:a flac -frame_size 65535 -strict -2", 0},  // 45 kB
      // The sparsest real files: ten minutes of digital silence.
      {"silence.flac", "", 600},  // sox's largest standard blocks at 8 kHz: about 25 bytes a second
      {"silence.m4a", silence8k + "-c:a aac -b:a 8k", 600},
      {"silence.ogg", silence8k + "-c:a libvorbis -q:a -1", 600},
      {"silence.spx", silence8k + "-c:a libspeex -vad 1 -dtx 1", 600},
      {"silence.opus", silence8k + "-c:a libopus -b:a 6k -application voip -frame_duration 60", 600},
  };
  // This case has empty args, so the loop does not create its file; it must exist before the loop
  // starts.
  ASSERT_TRUE(run("sox -n -r 8000 -c 1 -b 16 '" + path("silence.flac") + "' trim 0 600"));
  for (const auto& c : cases) {
    if (!c.args.empty()) {
      ASSERT_TRUE(make(c.args, c.name)) << c.name;
    }
    auto samples = load_audio(as_upload(c.name), abort);
    if (c.seconds > 0) {
      ASSERT_TRUE(samples) << c.name << ": " << samples.error().message;
      EXPECT_NEAR(samples->size() / double(sample_rate), c.seconds, 0.2) << c.name;
    } else {
      if (samples) {
        ADD_FAILURE() << c.name << " decoded to " << samples->size() / sample_rate << " s";
        continue;
      }
      EXPECT_EQ(samples.error().code, "invalid_audio");
      // Other refusals share the code invalid_audio, so the message is what ties this one to the
      // length limit.
      EXPECT_NE(samples.error().message.find("decodes to more audio than its size can hold"), std::string::npos)
          << samples.error().message;
    }
  }
}

// The most specific matching prefix decides, not the most permissive: e::x=error silences a
// warning from e::x although e=debug would let it through. Targets that no entry matches fall back
// to the bare level, or to warnings when none is given. A bare target such as "e" opens every
// level down to trace, for e::x too.
TEST(Log, FilterByTargetPrefix) {
  using dz::log::Level;
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool on;
  } cases[] = {
      {"warn,e=debug,e::x=error", Level::Warn, "other", true},
      {"warn,e=debug,e::x=error", Level::Info, "other", false},
      {"warn,e=debug,e::x=error", Level::Debug, "e", true},
      {"warn,e=debug,e::x=error", Level::Trace, "e", false},
      {"warn,e=debug,e::x=error", Level::Warn, "e::x", false},
      {"warn,e=debug,e::x=error", Level::Error, "e::x", true},
      {"", Level::Warn, "x", true},
      {"", Level::Info, "x", false},
      {"e=debug", Level::Warn, "other", true},
      {"e=debug", Level::Info, "other", false},
      {"info", Level::Info, "x", true},
      {"warning", Level::Info, "x", false},
      {"e", Level::Trace, "e::x", true},
      {"e=nonsense", Level::Warn, "e", true},
      {"off", Level::Error, "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(log_filter(c.filter).enabled(c.level, c.target), c.on) << c.filter << " " << c.target;
}

// The ready line goes to standard output; log lines keep to standard error in their own form.
TEST(Log, PlainLinesOnStandardError) {
  // A pipe takes the place of standard error, since log_sink writes to whichever descriptor it is
  // given.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto sink = log_sink(log_filter(""), fds[1]);
  sink->write(dz::log::Event{dz::log::Level::Warn, "zovuredavo_rarezovavi_dazavi::audio", "audio.cpp", 1, "stopped"});
  // With the write end closed, a sink that wrote nothing makes read return 0 and the test fail,
  // instead of blocking for ever.
  close(fds[1]);
  char buf[256];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<size_t>(n));
  // "2026-12-14T09:30:01.123Z  WARN target: message"
  EXPECT_EQ(line.substr(19, 1), ".");
  // Date, T and time take 19 characters, the dot and milliseconds 4 more, so Z stands at index 23.
  // Only the text from there on is fixed. The level is padded to five characters, hence two spaces
  // before WARN.
  EXPECT_EQ(line.substr(23), "Z  WARN zovuredavo_rarezovavi_dazavi::audio: stopped\n");
}

// In a fresh process: a thread's allocation lies in the brk heap, not in a heap mapped for the thread.
TEST(Memory, ThreadsAllocateFromTheMainHeap) {
  // This style runs the test binary again for the child, so the heap setting is applied before
  // that process has started the thread under test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The brk heap ends at sbrk(0), while heaps mapped for threads lie above it on the usual Linux
  // layout. An address below that end therefore gives exit code 0; a failed allocation or a higher
  // address gives 1.
  EXPECT_EXIT(
      {
        use_main_heap_only();
        std::uintptr_t got = 0;
        std::thread([&] {
          // A small block is needed: malloc maps large ones separately whichever heap is in use.
          // The address is kept as an integer because only its value is compared after the free.
          void* p = std::malloc(256);
          got = reinterpret_cast<std::uintptr_t>(p);
          std::free(p);
        }).join();
        std::exit(got != 0 && got < reinterpret_cast<std::uintptr_t>(sbrk(0)) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zrd
