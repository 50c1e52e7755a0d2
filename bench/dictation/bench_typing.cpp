// Types 1,000 characters of mixed text (ASCII, accented letters, CJK, emoji, tabs and line feeds)
// through `type_text` into the key recorder and prints the wall time from the call to the last
// character received, and whether every character arrived in order. Run inside
// scripts/with-desktop.sh.
//   bench_typing [--runs N]   (default 5)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/headless.hpp"
#include "src/core/dispatch.hpp"
#include "src/recording/typing_permit.hpp"
#include "tests/support/key_recorder.hpp"

using namespace dz;
using Clock = std::chrono::steady_clock;

namespace {

// 1,000 characters: words, accents, CJK, an emoji now and then, a tab and a line feed.
std::string mixed_text() {
  const char* pieces[] = {"Hello ", "world, ",  "café ", "naïve ", "日本語 ",
                          "😀 ",     "Straße\t", "ok\n",  "12345 ", "ünïcödé "};
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; chars < 1000; ++i) {
    const std::string p = pieces[i % std::size(pieces)];
    for (size_t k = 0; k < p.size() && chars < 1000;) {
      const auto c = static_cast<unsigned char>(p[k]);
      const size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      out.append(p, k, n);
      k += n;
      ++chars;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  auto app = std::make_unique<shell::App>(std::make_unique<shell::HeadlessHost>(), shell::AppPaths{});
  app->set_dispatcher(cmd::dispatch_command);
  const std::string text = mixed_text();
  const size_t chars = test::KeyRecorder::count_chars(text);
  fmt::print("typing {} characters ({} bytes) of mixed text, {} runs\n", chars, text.size(), runs);
  for (int r = 0; r < runs; ++r) {
    test::KeyRecorder rec(DZ_KEY_RECORDER);
    if (!rec.ready()) {
      fmt::print(stderr, "the key recorder did not start\n");
      return 1;
    }
    recording::arm_typing_permit();
    const auto t0 = Clock::now();
    auto answer = shell::call(*app, "type_text", shell::Json{{"text", text}});
    const auto returned = Clock::now();
    // Wait for the last character (short quiet period once everything is in).
    auto got = rec.read(chars, std::chrono::milliseconds(3000));
    const auto received = got.last;
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    fmt::print(
        "run {}: call {:.0f} ms (100 ms of it the command's pause), last character after {:.0f} ms, {}, {} keys "
        "held{}\n",
        r + 1, ms(returned - t0), ms(received - t0), got.text == text ? "all in order" : "TEXT DIFFERS",
        got.held.size(), answer.ok ? "" : " — " + answer.value.dump());
  }
  return 0;
}
