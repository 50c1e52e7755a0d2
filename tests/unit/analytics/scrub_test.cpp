// The error-text scrubber: paths, file names, home folders and account names never leave the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "src/analytics/scrub.hpp"

namespace dz::analytics {
namespace {

struct Row {
  const char* input;
  const char* expected;
};

// Uses the non-fatal check, so one wrong row does not hide the rows after it.
void expect_rows(const ScrubInputs& in, std::initializer_list<Row> rows) {
  for (const auto& r : rows) {
    EXPECT_EQ(sanitize_error_message(r.input, in), r.expected) << r.input;
  }
}

// A Windows profile given through the seam: the separators of both systems are handled alike.
TEST(Scrub, WindowsProfileTable) {
  ScrubInputs in;
  // The empty entries check that a missing folder or name is skipped and the next one still used.
  in.home_folders = {std::nullopt, "D:\\Users\\tester"};
  in.account_names = {std::nullopt, "tester", std::nullopt};
  // Spaces belong to a path as long as a file name may follow: "take 1.wav" goes whole and the
  // colon after it stays. With no extension to end it, "/tmp/dir failed" is replaced to the end. A
  // bare file name takes earlier words with it, but not without limit: "a b c d e f.wav" loses
  // four words before "f.wav" and keeps "a", while "done." with its full stop ends the run.
  // Account names match whole words in either case, so "Tester's" changes and "testers" does not.
  expect_rows(in, {
                      {"failed to open D:\\Users\\tester\\Music\\take 1.wav: access denied",
                       "failed to open <path>: access denied"},
                      {"unable to read E:\\Media\\My Show\\episode 2.mp4 (code 5)", "unable to read <path> (code 5)"},
                      {"cannot decode /tmp/some dir/clip final.mkv because it is broken",
                       "cannot decode <path> because it is broken"},
                      {"/tmp/dir failed", "<path>"},
                      {"error at ~/Desktop/notes.txt, line 3", "error at <path>, line 3"},
                      {"model file ggml-base.bin is missing", "model file <path> is missing"},
                      {"loading my old recording.wav failed", "loading <path> failed"},
                      {"open models/ggml-base.bin failed", "open <path> failed"},
                      {"choose a/b now", "choose a/b now"},
                      {"bad x\\y here", "bad <path> here"},
                      {"the path / is bad", "the path / is bad"},
                      {"a b c d e f.wav", "a <path>"},
                      {"name done. clip.wav", "name done. <path>"},
                      {"tester said hello to testers", "<path> said hello to testers"},
                      // The home folder in the other separator is still found; another case is left to the path rule.
                      {"at D:/Users/tester/x", "at <path>"},
                      {"Tester's words", "<path>'s words"},
                      {"", ""},
                  });
}

// The home folder is given with a trailing slash, which must not stop it from matching. The
// closing bracket after "libav.so" is not part of the path and stays, and a colon alone does not
// make "server said: bad request" look like one.
TEST(Scrub, LinuxHomeTable) {
  ScrubInputs in;
  in.home_folders = {"/home/tester/"};
  in.account_names = {"tester"};
  expect_rows(in, {
                      {"/home/tester/Music/take 1.wav", "<path>"},
                      {"failed to open /home/tester/Music/take 1.wav: permission denied",
                       "failed to open <path>: permission denied"},
                      {"cannot read ~/notes.txt", "cannot read <path>"},
                      {"~/notes.txt", "<path>"},
                      {"ffmpeg exited (/usr/lib/x86_64-linux-gnu/libav.so)", "ffmpeg exited (<path>)"},
                      {"user tester has no access", "user <path> has no access"},
                      {"server said: bad request", "server said: bad request"},
                  });
}

// Three characters are the least for a name: "ab" stays, "abc" goes. "éé" is four bytes but two
// characters, so it stays too. The last case lists no account name, so "jörg" has to come from the
// home folder's last part, and finding "JÖRG" takes case folding beyond ASCII.
TEST(Scrub, ShortHomesAndNamesAreIgnored) {
  struct Case {
    ScrubInputs in;
    const char* input;
    const char* expected;
  } cases[] = {
      // "/" and "C:\" are too short to be a home folder and give no account name.
      {{{"/", "C:\\"}, {}}, "C: and / stay", "C: and / stay"},
      {{{}, {"ab"}}, "ab said ab", "ab said ab"},
      {{{}, {"abc"}}, "abc said ABC", "<path> said <path>"},
      // Names count characters, not bytes.
      {{{}, {"éé"}}, "éé here", "éé here"},
      {{{"/home/jörg"}, {}}, "JÖRG lost jörg", "<path> lost <path>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_error_message(c.input, c.in), c.expected) << c.input;
  }
}

TEST(Scrub, LengthCapKeepsTheEnd) {
  const ScrubInputs none;
  // 180 characters is the longest text left whole. Anything longer becomes three dots and its last
  // 177 characters, which makes 180 again.
  const std::string exact(180, 'x');
  EXPECT_EQ(sanitize_error_message(exact, none), exact);
  // 23 + 177 = 200 characters, so the cut falls exactly between the letters and an error of one
  // would show.
  std::string long_text(23, 'a');
  long_text += std::string(177, 'b');
  EXPECT_EQ(sanitize_error_message(long_text, none), "..." + std::string(177, 'b'));
  // Characters, not bytes: 200 two-byte letters keep 177 of them.
  std::string wide;
  // These are 400 bytes, and 177 is odd, so a cut counted in bytes would split a letter.
  for (int i = 0; i < 200; ++i) wide += "é";
  std::string tail;
  for (int i = 0; i < 177; ++i) tail += "é";
  EXPECT_EQ(sanitize_error_message(wide, none), "..." + tail);
}

TEST(Scrub, ReadsTheEnvironmentOnEveryCall) {
  const char* old_home = std::getenv("HOME");
  // Copied before the variable changes, since setenv may invalidate the pointer that getenv gave.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", "/srv/people/alice", 1);
  ::setenv("USER", "carol", 1);
  // This overload takes its inputs from the environment: "alice" comes from the last part of HOME
  // and "carol" from USER.
  EXPECT_EQ(sanitize_error_message("alice and carol at /srv/people/alice"), "<path> and <path> at <path>");
  ::unsetenv("USER");
  ::setenv("LOGNAME", "dave", 1);
  // With USER gone, "carol" is an ordinary word again and "dave" is found through LOGNAME, so
  // nothing was remembered from the first call.
  EXPECT_EQ(sanitize_error_message("dave and carol"), "<path> and carol");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(Scrub, BoundariesAndExtensions) {
  // The question is whether a token ends at index j. A colon ends one only before white space, the
  // wide space U+3000 included, or at the end of the text, so "a:b" holds together. A bar or a tab
  // ends one, but a plain space does not, because paths may contain spaces.
  struct B {
    const char32_t* text;
    std::size_t j;
    bool boundary;
  } bounds[] = {
      {U"a:b", 1, false}, {U"a: b", 1, true},  {U"a:", 1, true},  {U"a:\u3000", 1, true},
      {U"a b", 1, false}, {U"a\vb", 1, false}, {U"a|b", 1, true}, {U"a\tb", 1, true},
  };
  for (const auto& b : bounds) EXPECT_EQ(is_token_boundary(b.text, b.j), b.boundary) << b.j;
  // "any" is the answer for an extension of the right shape, "known" for one that is also on the
  // list: "v1.2" passes only the first. The longest accepted has 11 characters, as in
  // "a.b1234567890"; one more is refused. Trailing "?!" is ignored, a hyphen inside the extension
  // is not allowed, and ".wav" fails because nothing stands before the dot.
  struct E {
    const char32_t* word;
    bool any, known;
  } exts[] = {
      {U"clip.WAV", true, true}, {U"clip.wav?!", true, true},       {U".wav", false, false},
      {U"noext", false, false},  {U"a.b12345678901", false, false}, {U"a.b1234567890", true, false},
      {U"v1.2", true, false},    {U"a.mp-3", false, false},         {U"model.safetensors", true, true},
  };
  for (const auto& e : exts) {
    EXPECT_EQ(is_known_file_extension(e.word, false), e.any);
    EXPECT_EQ(is_known_file_extension(e.word, true), e.known);
  }
}

}  // namespace
}  // namespace dz::analytics
