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
#include <thread>

namespace zrd {
namespace {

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
  EXPECT_EQ(format_timestamp(3723.4567), "01:02:03.457");
  EXPECT_EQ(format_timestamp(-1), "00:00:00.000");
}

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
      EXPECT_LE(p.size(), 131u);
      EXPECT_NE(static_cast<unsigned char>(p.front()) & 0xC0, 0x80) << "chunk starts inside a character";
      joined += p;
    }
    EXPECT_EQ(joined, c.text);
    if (!c.want.empty()) {
      EXPECT_EQ(std::vector<std::string>(chunks.begin(), chunks.end()), c.want) << c.text;
    }
  }
}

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
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], float(i));  // order kept across blocks
  }
}

TEST(Log, FilterByTargetPrefix) {
  log_set_filter("warn,zovuredavo_rarezovavi_dazavi::engine=debug,zovuredavo_rarezovavi_dazavi::engine::x=error");
  struct Case {
    Level level;
    const char* target;
    bool on;
  } cases[] = {
      {Level::warn, "other", true},
      {Level::info, "other", false},
      {Level::debug, "zovuredavo_rarezovavi_dazavi::engine", true},
      {Level::trace, "zovuredavo_rarezovavi_dazavi::engine", false},
      {Level::warn, "zovuredavo_rarezovavi_dazavi::engine::x", false},
      {Level::error, "zovuredavo_rarezovavi_dazavi::engine::x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(log_enabled(c.level, c.target), c.on) << c.target;
  log_set_filter("");
  EXPECT_TRUE(log_enabled(Level::warn, "x"));
  EXPECT_FALSE(log_enabled(Level::info, "x"));
  log_set_filter("off");
  EXPECT_FALSE(log_enabled(Level::error, "x"));
}

// In a fresh process: a thread's allocation lies in the brk heap, not in a heap mapped for the thread.
TEST(Memory, ThreadsAllocateFromTheMainHeap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        use_main_heap_only();
        std::uintptr_t got = 0;
        std::thread([&] {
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
