// The file and path commands, through the dispatcher as the page calls them.
#include <regex>

#include "tests/support/headless_home.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using FilesHarness = testing::AppHarness;
using testing::write_file;

// Results are compared as an ordered vector, so the order of the answer counts too: ".hidden.wav",
// "a.WAV", "b.wav", with the deeper "sub/c.wav" last.
TEST(GlobFiles, SelectsByExtensionInLiteralFolder) {
  FilesHarness h;
  // Brackets in the folder name would be a character class if the folder went into a pattern.
  fs::path dir = h.home.root / "Music [2024]";
  // One name for each rule: upper and lower case, another extension, none, a leading dot, and two
  // depths below the folder.
  for (const char* name : {"a.WAV", "b.wav", "d.txt", "noext", ".hidden.wav", "sub/c.wav", "sub/deeper/e.Mp3"})
    write_file(dir / name, "x");
  // A folder whose name ends in .wav appears in no expected list, because only files are selected.
  fs::create_directories(dir / "folder.wav");
  fs::create_symlink(dir, dir / "sub/loop");  // a link back up must not trap the walk

  struct Case {
    const char* why;
    Json patterns;
    bool recursive;
    std::vector<std::string> expected;  // relative to dir
  } cases[] = {
      {"case-insensitive, one level", {"wav"}, false, {".hidden.wav", "a.WAV", "b.wav"}},
      {"recursive descends", {"wav"}, true, {".hidden.wav", "a.WAV", "b.wav", "sub/c.wav"}},
      {"leading dots ignored", {".MP3", "..mp3"}, true, {"sub/deeper/e.Mp3"}},
      {"empty patterns select nothing", Json::array(), true, {}},
      {"patterns are extensions, not globs", {"*"}, false, {}},
  };
  for (const auto& c : cases) {
    auto r = h.call("glob_files", {{"folder", dir.string()}, {"patterns", c.patterns}, {"recursive", c.recursive}});
    ASSERT_TRUE(r.ok) << c.why << ": " << r.value;
    std::vector<std::string> expected;
    // The command answers with absolute paths, so each expected name is joined to dir before the
    // comparison.
    for (const auto& e : c.expected) expected.push_back((dir / e).string());
    EXPECT_EQ(r.value.get<std::vector<std::string>>(), expected) << c.why;
  }

  // A folder that does not exist is an empty result and not an error, so a caller cannot tell it
  // from a folder without matches.
  auto missing =
      h.call("glob_files", {{"folder", (h.home.root / "nope").string()}, {"patterns", {"wav"}}, {"recursive", true}});
  ASSERT_TRUE(missing.ok);
  EXPECT_EQ(missing.value, Json::array());
}

// The suffix replaces the source's extension, and a counter is added while the result exists. With
// "talk.wav" and "talk (1).wav" present, "talk.mp4" and ".wav" give "talk (2).wav".
TEST(GetPathDst, CountsPastExistingNames) {
  FilesHarness h;
  fs::path dir = h.home.root / "media";
  write_file(dir / "talk.mp4", "x");
  struct Case {
    const char* why;
    std::vector<std::string> existing;
    std::string src, suffix, expected;
  } cases[] = {
      {"free name", {}, "talk.mp4", ".wav", "talk.wav"},
      {"two taken", {"talk.wav", "talk (1).wav"}, "talk.mp4", ".wav", "talk (2).wav"},
      {"suffix carries its own dot", {}, "talk.mp4", "_clean.wav", "talk_clean.wav"},
      {"no extension", {}, "notes", ".txt", "notes.txt"},
  };
  for (const auto& c : cases) {
    // The rows share one folder. Each row plants its own names and removes them at the end, or the
    // next row would count past leftovers.
    for (const auto& e : c.existing) write_file(dir / e, "x");
    auto r = h.call("get_path_dst", {{"src", (dir / c.src).string()}, {"suffix", c.suffix}});
    ASSERT_TRUE(r.ok) << c.why << ": " << r.value;
    EXPECT_EQ(r.value, (dir / c.expected).string()) << c.why;
    for (const auto& e : c.existing) fs::remove(dir / e);
  }
  // The root has no file name to build on, so the command fails, and its error value is the bare
  // word "filename".
  auto root = h.call("get_path_dst", {{"src", "/"}, {"suffix", ".wav"}});
  EXPECT_FALSE(root.ok);
  EXPECT_EQ(root.value, "filename");
}

TEST(GetTempPath, ExtensionRuleAndFreshNames) {
  FilesHarness h;
  fs::path staging = staging_folder();
  // Group 1 captures the extension, which is compared on its own below. The part before it is a
  // date, a time and ten letters or digits.
  std::regex name(R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}-[A-Za-z0-9]{10}\.(\w+))");
  // Leading dots are dropped and the case is lowered, so ".WAV" gives "wav". Ten characters still
  // pass and eleven do not. What is left empty, too long or holds other characters becomes "m4a".
  struct Case {
    std::string ext, expected;
  } cases[] = {
      {".WAV", "wav"},
      {"mp3", "mp3"},
      {"", "m4a"},
      {"a/b", "m4a"},
      {" ", "m4a"},
      {"abcdefghijk", "m4a"},
      {"abcdefghij", "abcdefghij"},
      {"...", "m4a"},
  };
  for (const auto& c : cases) {
    auto r = h.call("get_temp_path", {{"ext", c.ext}});
    ASSERT_TRUE(r.ok) << c.ext;
    fs::path p = r.value.get<std::string>();
    EXPECT_EQ(p.parent_path(), staging) << c.ext;
    std::smatch m;
    std::string file = p.filename().string();
    ASSERT_TRUE(std::regex_match(file, m, name)) << file;
    EXPECT_EQ(m[1], c.expected) << c.ext;
    EXPECT_FALSE(fs::exists(p)) << "the file is not created";
  }
  // Both calls can fall in the same second and then carry the same timestamp, so the ten
  // characters after it must tell the names apart.
  auto a = h.call("get_temp_path", {{"ext", "wav"}});
  auto b = h.call("get_temp_path", {{"ext", "wav"}});
  EXPECT_NE(a.value, b.value);
}

// "talk.take2.mp4" loses ".mp4" and then ".take2" as well before ".srt" is added, which gives
// "talk.srt". The folder of the source is kept in path, and a relative source gives a relative
// path.
TEST(GetSavePath, ReplacesTheLastExtension) {
  FilesHarness h;
  struct Case {
    const char* why;
    std::string src, ext;
    Json name;
    std::string path;
  } cases[] = {
      {"no extension gains one", "/x/notes", "txt", "notes.txt", "/x/notes.txt"},
      {"stem with a dot loses its last part", "/x/talk.take2.mp4", "srt", "talk.srt", "/x/talk.srt"},
      {"empty extension removes it", "/x/video.mp4", "", "video", "/x/video"},
      {"relative source", "talk.mp4", "vtt", "talk.vtt", "talk.vtt"},
      {"nothing to name", "", "txt", "Untitled", ""},
  };
  for (const auto& c : cases) {
    auto r = h.call("get_save_path", {{"srcPath", c.src}, {"targetExt", c.ext}});
    ASSERT_TRUE(r.ok) << c.why << ": " << r.value;
    EXPECT_EQ(r.value["name"], c.name) << c.why;
    EXPECT_EQ(r.value["path"], c.path) << c.why;
  }
  // An extension with separators is refused. Appended to a name in /x it would lead the save path
  // out of that folder.
  EXPECT_FALSE(h.call("get_save_path", {{"srcPath", "/x/a.mp4"}, {"targetExt", "../../etc"}}).ok);
}

TEST(DefaultProjectsPath, DocumentsFolderFromUserDirs) {
  FilesHarness h;
  fs::path expected_default = h.home.root / "Documents" / "Dividavido Zavozaduzo";
  auto r = h.call("get_default_projects_path");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, expected_default.string());
  EXPECT_FALSE(fs::exists(expected_default)) << "not created";

  // The first call ran without this file and fell back to Documents. The second must see the new
  // file, so the answer may not be kept from the first call, and $HOME has to expand to the test
  // home.
  write_file(h.home.root / ".config/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  r = h.call("get_default_projects_path");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, (h.home.root / "Dokumente" / "Dividavido Zavozaduzo").string());
}

TEST(OpenPath, RevealsThroughArgvNeverAShell) {
  FilesHarness h;
  // Quotes, $() and a newline-free space: a shell would act on them, argv keeps them as text.
  fs::path dir = h.home.root / "a b $(touch pwned) 'q'";
  write_file(dir / "x.wav", "x");
  auto r = h.call("open_path", {{"path", (dir / "x.wav").string()}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value.is_null());
  // The opener is given the containing folder and not the file, once, as a single argument: one
  // line in the log.
  EXPECT_EQ(h.home.xdg_open_log(), dir.string() + "\n");
  EXPECT_FALSE(fs::exists(h.home.root / "pwned"));
}

// A NUL ends the path for the system: "<dir>\0/elsewhere" would list or reveal <dir>, not what was asked.
TEST(PathCommands, RefuseAPathHoldingANul) {
  FilesHarness h;
  fs::path dir = h.home.root / "media";
  write_file(dir / "a.wav", "x");
  // The NUL is added as a counted string. Inside a plain literal it would end the text there, and
  // "/elsewhere" would be lost.
  const std::string with_nul = dir.string() + std::string(1, '\0') + "/elsewhere";
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"glob_files", {{"folder", with_nul}, {"patterns", {"wav"}}, {"recursive", false}}},
      {"open_path", {{"path", with_nul + "/a.wav"}}},
  };
  for (const auto& c : cases) {
    auto r = h.call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command << " answered " << r.value;
    // The error has to name the NUL. A failure for some other reason, such as a missing file,
    // would not prove the check.
    EXPECT_NE(r.value.dump().find("NUL"), std::string::npos) << c.command << ": " << r.value;
  }
  EXPECT_EQ(h.home.xdg_open_log(), "") << "nothing revealed";
}

// Without a window there is nothing to pick from, and the answer is a successful null. Leaving out
// the extensions is an error instead, so the two cases stay apart.
TEST(PickMediaPaths, AnswersNull) {
  FilesHarness h;
  auto r = h.call("pick_media_paths", {{"extensions", {"mp3", "wav"}}});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(h.call("pick_media_paths", Json::object()).ok) << "the argument is required";
}

}  // namespace
}  // namespace dz
