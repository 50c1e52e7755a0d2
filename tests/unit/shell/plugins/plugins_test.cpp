// The front end's file-system plugin with its scope, the dialog script hook and the opener's scope.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "context/access_tables.hpp"
#include "shell/plugins/plugins.hpp"
#include "tests/support/headless_home.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::plugins::FsScope;
using shell::plugins::PathPattern;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

TEST(FsScope, PatternsAndRefusals) {
  struct Case {
    std::string pattern, path;
    bool literal_dot, match;
  } cases[] = {
      {"/h/*", "/h/a", true, true},
      {"/h/*", "/h/a/b", true, false},
      {"/h/*", "/h/.x", true, false},
      {"/h/**", "/h/a/b/c", false, true},
      {"/h/**", "/h/.cache/x", false, true},
      {"/h/**", "/h/.cache/x", true, false},
      {"/h/**", "/h", false, true},
      {"**", "/etc/passwd", false, true},
      {"/h/*.wav", "/h/talk.wav", true, true},
      {"/h/*.wav", "/h/talk.mp3", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::plugins::glob_path_match(c.pattern, c.path, c.literal_dot), c.match) << c.pattern << " " << c.path;

  FsScope scope({{"/data/**", false}}, {{"/data/secret/**", false}});
  EXPECT_TRUE(scope.allows("/data/a/b.txt"));
  EXPECT_FALSE(scope.allows("/data/secret/key")) << "deny outranks allow";
  EXPECT_FALSE(scope.allows("/data/../etc/passwd")) << "parent components";
  EXPECT_FALSE(scope.allows("data/a")) << "relative";
  EXPECT_FALSE(scope.allows("/other")) << "outside the allow list";

  // The temporary home is set up before from_environment reads the paths. This part checks the
  // application's own access tables, so a narrower fs scope there would fail here.
  TempHome home;
  auto app_scope =
      FsScope::from_scope(context::access_tables().global_scopes.at("fs"), shell::AppPaths::from_environment());
  EXPECT_TRUE(app_scope.allows((home.root / ".config/x/y").string())) << "hidden folders of the home";
  EXPECT_TRUE(app_scope.allows("/media/usb/talk.wav")) << "every absolute path";
}

// Members are destroyed in reverse order, so the app goes before the home it works in. The home
// must also come first because from_environment is called in the constructor.
struct PluginHarness {
  TempHome home;
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  PluginHarness() {
    auto h = std::make_unique<shell::HeadlessHost>();
    // The raw pointer is taken before ownership moves to the app, and is valid only as long as the
    // app lives.
    host = h.get();
    app = std::make_unique<shell::App>(std::move(h), shell::AppPaths::from_environment());
    // The scope is the temporary home and nothing else, with an empty deny list, so a path such as
    // /etc/hostname is refused by the scope whatever its permissions are.
    shell::plugins::register_fs_plugin(*app, FsScope({{home.root.string() + "/**", false}}, {}));
    shell::plugins::register_dialog_plugin(*app);
  }
  shell::CallResult fs(const std::string& cmd, Json args) {
    return shell::call(*app, "plugin:fs|" + cmd, std::move(args));
  }
};

// The steps share one folder and depend on their order: the copy needs the written file, and the
// rename removes the copy again. "AP8=" stands for the bytes 00 FF. "AP9=" differs only in the two
// bits left over after the second byte, and is refused because those must be zero.
TEST(FsPlugin, FileOperations) {
  PluginHarness h;
  const std::string root = h.home.root.string();
  const std::string a = root + "/p/a.txt";
  struct Step {
    const char* why;
    std::string cmd;
    Json args;
    bool ok;
    Json value = nullptr;  // checked when not null
  } steps[] = {
      {"mkdir with parents", "mkdir", {{"path", root + "/p/q"}, {"options", {{"recursive", true}}}}, true},
      {"mkdir of an existing folder fails", "mkdir", {{"path", root + "/p/q"}}, false},
      {"mkdir without its parent fails", "mkdir", {{"path", root + "/x/y"}}, false},
      {"write", "write_text_file", {{"path", a}, {"contents", "héllo"}}, true},
      {"read back", "read_text_file", {{"path", a}}, true, "héllo"},
      {"exists", "exists", {{"path", a}}, true, true},
      {"copy", "copy_file", {{"fromPath", a}, {"toPath", root + "/p/b.txt"}}, true},
      {"rename over an existing file", "rename", {{"oldPath", root + "/p/b.txt"}, {"newPath", a}}, true},
      {"source gone", "exists", {{"path", root + "/p/b.txt"}}, true, false},
      {"remove a non-empty folder without recursive fails", "remove", {{"path", root + "/p"}}, false},
      {"outside the scope", "read_text_file", {{"path", "/etc/hostname"}}, false},
      {"bytes as base64", "write_file", {{"path", root + "/p/bin"}, {"data", "AP8="}}, true},
      {"read back as base64", "read_file", {{"path", root + "/p/bin"}}, true, "AP8="},
      {"a character outside the alphabet", "write_file", {{"path", root + "/p/bad"}, {"data", "A*8="}}, false},
      {"stray bits after the last byte", "write_file", {{"path", root + "/p/bad"}, {"data", "AP9="}}, false},
  };
  for (const auto& s : steps) {
    auto r = h.fs(s.cmd, s.args);
    ASSERT_TRUE(r.answered) << s.why;
    EXPECT_EQ(r.ok, s.ok) << s.why << ": " << r.value;
    // Null means that the result is not compared, so a step cannot use this field to demand a null
    // answer.
    if (!s.value.is_null()) {
      EXPECT_EQ(r.value, s.value) << s.why;
    }
  }
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would be empty.
  EXPECT_EQ(read_file(h.home.root / "p/bin"), std::string("\x00\xff", 2));

  auto listing = h.fs("read_dir", {{"path", root + "/p"}});
  ASSERT_TRUE(listing.ok);
  std::set<std::string> names;
  for (const auto& e : listing.value) names.insert(e["name"].get<std::string>());
  // The exact set also shows that b.txt went with the rename and that the two refused base64
  // writes left no "bad" file behind.
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "bin", "q"}));

  // The byte FF cannot occur in UTF-8, and the text would have to travel as a JSON string. Content
  // like this is for read_file, which answers in base64.
  write_file(h.home.root / "bad.txt", "ok\xff");
  EXPECT_FALSE(h.fs("read_text_file", {{"path", root + "/bad.txt"}}).ok) << "invalid UTF-8 is refused, not garbled";
}

TEST(FsPlugin, ReadsOfWhatIsNotARegularFileAnswerAnError) {
  PluginHarness h;
  // A folder named like the file the front end looks for in a project.
  fs::create_directories(h.home.root / "proj/transcript.json");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // plugin has to answer without waiting, which the check of answered below catches.
  ASSERT_EQ(::mkfifo((h.home.root / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* why;
    std::string cmd;
    fs::path path;
    std::string text;
  } cases[] = {
      {"text of a folder", "read_text_file", h.home.root / "proj/transcript.json", "the path is a folder"},
      {"bytes of a folder", "read_file", h.home.root / "proj/transcript.json", "the path is a folder"},
      {"text of a FIFO", "read_text_file", h.home.root / "pipe", "not a regular file"},
      {"bytes of a FIFO", "read_file", h.home.root / "pipe", "not a regular file"},
      {"write over a folder", "write_text_file", h.home.root / "proj/transcript.json", "transcript.json"},
      {"write into a FIFO", "write_text_file", h.home.root / "pipe", "pipe"},
      {"missing file", "read_text_file", h.home.root / "nothing.txt", "No such file"},
  };
  for (const auto& c : cases) {
    // Contents is sent with the reads too, so that one call shape serves the whole table.
    auto r = h.fs(c.cmd, {{"path", c.path.string()}, {"contents", "x"}});
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_FALSE(r.ok) << c.why;
    ASSERT_TRUE(r.value.is_string()) << c.why;
    // The two write cases look only for the file's name in the error, while the reads look for the
    // reason.
    EXPECT_NE(r.value.get<std::string>().find(c.text), std::string::npos) << c.why << ": " << r.value;
  }
  EXPECT_TRUE(fs::is_directory(h.home.root / "proj/transcript.json"));
}

TEST(FsPlugin, PathsHoldingANulAreRefused) {
  PluginHarness h;
  // The opener joins the two plugins that the harness registers, so that its path argument is held
  // to the same rule.
  shell::plugins::register_opener_plugin(*h.app, context::access_tables().global_scopes.at("opener"));
  const std::string a = (h.home.root / "a").string();
  // The real file must exist with known content: a path cut at the NUL would then succeed, and the
  // read-back at the end would reveal an overwrite or removal.
  write_file(a, "kept");
  fs::create_directories(h.home.root / "d");
  // Cut at the NUL, each of these would reach "a" (or the folder "d").
  const std::string nul_a = a + std::string("\0.ignored", 9);
  const std::string nul_d = (h.home.root / "d").string() + std::string("\0x", 2);
  struct Case {
    std::string command;
    Json args;
  } cases[] = {
      {"plugin:fs|read_text_file", {{"path", nul_a}}},
      {"plugin:fs|read_file", {{"path", nul_a}}},
      {"plugin:fs|exists", {{"path", nul_a}}},
      {"plugin:fs|write_text_file", {{"path", nul_a}, {"contents", "gone"}}},
      {"plugin:fs|write_file", {{"path", nul_a}, {"data", "AA=="}}},
      {"plugin:fs|remove", {{"path", nul_a}}},
      {"plugin:fs|rename", {{"oldPath", nul_a}, {"newPath", a + ".moved"}}},
      {"plugin:fs|copy_file", {{"fromPath", a}, {"toPath", nul_a}}},
      {"plugin:fs|mkdir", {{"path", nul_d}, {"options", {{"recursive", true}}}}},
      {"plugin:fs|read_dir", {{"path", nul_d}}},
      {"plugin:opener|reveal_item_in_dir", {{"path", nul_a}}},
      {"plugin:dialog|open", {{"defaultPath", nul_a}}},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, c.command, c.args);
    ASSERT_TRUE(r.answered) << c.command;
    EXPECT_FALSE(r.ok) << c.command << ": " << r.value;
    // Looking for "NUL" proves that the call was refused for this reason and not for a missing
    // file or the scope. The dump works whatever JSON type the error has.
    EXPECT_NE(r.value.dump().find("NUL"), std::string::npos) << c.command << ": " << r.value;
  }
  EXPECT_EQ(read_file(a), "kept");
  EXPECT_FALSE(fs::exists(a + ".moved"));
  EXPECT_FALSE(fs::exists(h.home.root / "xdg-open.log")) << "nothing was revealed";
}

// Only "in" belongs to the scope; "out" lies beside it and is reachable through links. Operations
// on content are judged by the path a link leads to, while exists, rename and remove act on the
// link itself and so are allowed.
TEST(FsPlugin, LinksAreResolvedBeforeTheScopeCheck) {
  TempHome home;
  const fs::path in = home.root / "in";
  const fs::path out = home.root / "out";
  write_file(out / "secret.txt", "secret");
  write_file(in / "own.txt", "own");
  fs::create_symlink(out / "secret.txt", in / "to-secret");
  fs::create_directory_symlink(out, in / "to-out");
  // This link is the counterpart: its target is also in scope, so a plugin that refused links
  // altogether would fail the test.
  fs::create_symlink(in / "own.txt", in / "to-own");
  auto h = std::make_unique<shell::HeadlessHost>();
  shell::App app(std::move(h), shell::AppPaths{});
  shell::plugins::register_fs_plugin(app, FsScope({{in.string() + "/**", false}}, {}));
  // Order matters in the last rows: to-secret is renamed to moved-link, and that is what the next
  // row removes. Rows that use to-secret must stay above the rename.
  struct Case {
    const char* why;
    std::string cmd;
    Json args;
    bool ok;
  } cases[] = {
      {"read through a link to a file outside", "read_text_file", {{"path", (in / "to-secret").string()}}, false},
      {"bytes through a link to a file outside", "read_file", {{"path", (in / "to-secret").string()}}, false},
      {"read through a linked folder outside",
       "read_text_file",
       {{"path", (in / "to-out/secret.txt").string()}},
       false},
      {"list a linked folder outside", "read_dir", {{"path", (in / "to-out").string()}}, false},
      {"write a new file in a linked folder outside",
       "write_text_file",
       {{"path", (in / "to-out/new.txt").string()}, {"contents", "x"}},
       false},
      {"write through a link to a file outside",
       "write_text_file",
       {{"path", (in / "to-secret").string()}, {"contents", "x"}},
       false},
      {"copy from a link outside",
       "copy_file",
       {{"fromPath", (in / "to-secret").string()}, {"toPath", (in / "copy.txt").string()}},
       false},
      {"copy onto a link outside",
       "copy_file",
       {{"fromPath", (in / "own.txt").string()}, {"toPath", (in / "to-secret").string()}},
       false},
      {"mkdir in a linked folder outside",
       "mkdir",
       {{"path", (in / "to-out/sub").string()}, {"options", {{"recursive", true}}}},
       false},
      {"read through a link that stays inside", "read_text_file", {{"path", (in / "to-own").string()}}, true},
      {"parent components stay refused",
       "write_text_file",
       {{"path", (in / "new/../x").string()}, {"contents", "x"}},
       false},
      {"write a missing file inside",
       "write_text_file",
       {{"path", (in / "fresh.txt").string()}, {"contents", "x"}},
       true},
      {"a link outside exists itself", "exists", {{"path", (in / "to-secret").string()}}, true},
      {"rename the link itself",
       "rename",
       {{"oldPath", (in / "to-secret").string()}, {"newPath", (in / "moved-link").string()}},
       true},
      {"remove the link itself", "remove", {{"path", (in / "moved-link").string()}}, true},
  };
  for (const auto& c : cases) {
    auto r = shell::call(app, "plugin:fs|" + c.cmd, c.args);
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value;
  }
  // A refusal alone would not show that nothing was written first, so the target and the files
  // that could have been created are checked as well.
  EXPECT_EQ(read_file(out / "secret.txt"), "secret") << "the file outside is untouched";
  EXPECT_FALSE(fs::exists(out / "new.txt"));
  EXPECT_FALSE(fs::exists(out / "sub"));
  EXPECT_FALSE(fs::exists(in / "copy.txt"));
  // symlink_status looks at the name itself, where exists would follow a link. For a missing name
  // it reports not_found without throwing.
  EXPECT_FALSE(fs::symlink_status(in / "moved-link").type() == fs::file_type::symlink) << "the link is gone";
}

TEST(FsPlugin, RecursiveRemoveOfALinkKeepsItsTarget) {
  PluginHarness h;
  write_file(h.home.root / "keep/data.txt", "precious");
  fs::create_directories(h.home.root / "project");
  // The link sits inside the folder being removed, so the recursion meets it on the way. Following
  // it would delete data.txt in a folder nobody asked to remove.
  fs::create_directory_symlink(h.home.root / "keep", h.home.root / "project/link");
  auto r = h.fs("remove", {{"path", (h.home.root / "project").string()}, {"options", {{"recursive", true}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_FALSE(fs::exists(h.home.root / "project"));
  EXPECT_EQ(read_file(h.home.root / "keep/data.txt"), "precious");
}

// The project records' write: within the scope, the whole content, the permissions a file had,
// and nothing of the temporary file left beside it, whether it worked or not.
TEST(FsPlugin, AtomicWriteOfARecord) {
  PluginHarness h;
  // New files are normally created as 0666 less the umask, so 022 gives the 0644 expected below.
  // The umask belongs to the whole process, which is why the old value is kept.
  const mode_t old_umask = ::umask(022);
  const fs::path project = h.home.root / "Talk-20260305-140709";
  fs::create_directories(project);
  write_file(project / "kept-mode.json", "old");
  // Owner read and write make 0600, which differs from the 0644 of a new file. A replacement that
  // did not carry the old permissions over would therefore show.
  fs::permissions(project / "kept-mode.json", fs::perms::owner_read | fs::perms::owner_write);
  // This file is a sibling whose name begins with the home's own name. It lies outside the scope
  // although its path starts with the same text, so comparing prefixes without the separator would
  // let it through.
  const fs::path outside = h.home.root.parent_path() / (h.home.root.filename().string() + "-outside.json");
  write_file(outside, "outside");
  fs::create_symlink(outside, project / "to-outside.json");
  fs::create_directories(project / "a-folder.json");
  // 300 KiB makes the replacement far larger than the record before it, and the full comparison
  // below would show a write that stopped early.
  const std::string big(300 * 1024, 'x');
  // The second row replaces what the first one created, so these two must stay in order. In the
  // missing-folder row the failure comes while the temporary file is being created, before there
  // is any target to replace.
  struct Case {
    const char* why;
    fs::path path;
    std::string contents;
    bool ok;
    unsigned mode;        // of the file afterwards, when it worked
    const char* refusal;  // the start of the error text otherwise
  } cases[] = {
      {"a new record", project / "transcript.json", "{\"name\": \"Talk\"}", true, 0644, nullptr},
      {"the record replaced", project / "transcript.json", "{\"name\": \"Renamed\", \"x\": \"" + big + "\"}", true,
       0644, nullptr},
      {"an existing file keeps its permissions", project / "kept-mode.json", "new", true, 0600, nullptr},
      {"empty contents", project / "empty.json", "", true, 0644, nullptr},
      {"outside the scope", "/etc/dz-record.json", "x", false, 0, "forbidden path: /etc/dz-record.json"},
      {"through a link to a file outside", project / "to-outside.json", "x", false, 0, "forbidden path:"},
      {"over a folder", project / "a-folder.json", "x", false, 0, "failed to write"},
      {"into a missing folder", h.home.root / "gone" / "transcript.json", "x", false, 0,
       "could not create a temporary file for"},
  };
  for (const auto& c : cases) {
    auto r = h.fs("write_text_file_atomically", {{"path", c.path.string()}, {"contents", c.contents}});
    ASSERT_TRUE(r.answered) << c.why;
    ASSERT_EQ(r.ok, c.ok) << c.why << ": " << r.value;
    if (c.ok) {
      EXPECT_EQ(read_file(c.path), c.contents) << c.why;
      // The mask keeps the permission bits, and the cast allows a plain comparison with the octal
      // values in the table.
      EXPECT_EQ(unsigned(fs::status(c.path).permissions() & fs::perms::mask), c.mode) << c.why;
    } else {
      ASSERT_TRUE(r.value.is_string()) << c.why;
      // rfind with position 0 can match only at the start, so this is a starts-with test. The
      // messages may go on with a path or a system error.
      EXPECT_EQ(r.value.get<std::string>().rfind(c.refusal, 0), 0u) << c.why << ": " << r.value;
    }
    std::vector<std::string> temporaries;
    // The folder is scanned after every row, successes and refusals alike, so a leftover is
    // reported with the row that caused it.
    for (const auto& e : fs::directory_iterator(project))
      if (e.path().extension() == ".tmp") temporaries.push_back(e.path().filename().string());
    // front() is evaluated only when the expectation fails, and then the list is not empty.
    EXPECT_TRUE(temporaries.empty()) << c.why << ": " << temporaries.front();
  }
  EXPECT_EQ(read_file(outside), "outside") << "the file outside is untouched";
  EXPECT_FALSE(fs::exists("/etc/dz-record.json"));
  EXPECT_TRUE(fs::is_directory(project / "a-folder.json"));
  // The file lies beside the temporary home and not in it, so the test removes it itself.
  fs::remove(outside);
  ::umask(old_umask);
}

// Project saves killed at any moment: each record is the old one or the new one, whole.
TEST(FsPlugin, RecordsSurviveAKillDuringTheirWrites) {
  TempHome home;
  const fs::path projects = home.root / "Projects";
  const int kProjects = 4;
  // Each record's versions differ in size, so a torn write would not parse or not match.
  auto version = [](int project, int n) {
    // The number of segments runs from 200 for n = 0 to 2600 for n = 6. The number n is stored in
    // the record too, which later tells the check which version to compare with.
    Json segments = Json::array();
    for (int i = 0; i < 200 + (n % 7) * 400; ++i)
      segments.push_back({{"start", i}, {"stop", i + 1}, {"text", fmt::format("segment {} of version {}", i, n)}});
    return Json{{"version", 1}, {"name", fmt::format("Talk {}", project)}, {"n", n}, {"segments", segments}}.dump(1,
                                                                                                                  '\t');
  };
  auto record = [&](int p) { return projects / fmt::format("Talk {}-20260305-14070{}", p, p) / "transcript.json"; };
  // Made before the writer starts: its loop is nothing but writes.
  std::vector<std::vector<std::string>> versions(kProjects);
  // Seven versions are enough because the writer picks them with n % 7, so every n found in a
  // record is also an index into this list.
  for (int p = 0; p < kProjects; ++p)
    for (int n = 0; n < 7; ++n) versions[size_t(p)].push_back(version(p, n));
  // All records exist before the first kill, so a reader can expect a complete old version even if
  // the writer was stopped before its first write ended.
  for (int p = 0; p < kProjects; ++p) write_file(record(p), versions[size_t(p)][0]);
  // The fixed seed repeats the same delays in each run. Where a kill lands still depends on the
  // machine, hence the open-ended loop below.
  std::mt19937 rng(12345);
  int killed_mid_write = 0;
  // At least 25 kills, and on until one has caught a write half-way.
  for (int round = 0; round < 25 || (killed_mid_write == 0 && round < 500); ++round) {
    // Output still in the stdio buffers would be copied into the child by fork and could be
    // printed twice, so it is flushed first.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The app is built after the fork because only the calling thread exists in the child;
      // workers started earlier would be missing there.
      shell::App app(std::make_unique<shell::HeadlessHost>(), shell::AppPaths{});
      shell::plugins::register_fs_plugin(app, FsScope({{projects.string() + "/**", false}}, {}));
      // Starts at 1 because version 0 is already on disk. The loop has no end, so the child leaves
      // only by the kill or by _Exit and does not go on into the parent's checks.
      for (int n = 1;; ++n) {
        for (int p = 0; p < kProjects; ++p) {
          auto r = shell::call(app, "plugin:fs|write_text_file_atomically",
                               {{"path", record(p).string()}, {"contents", versions[size_t(p)][size_t(n % 7)]}});
          // _Exit skips destructors and exit handlers inherited from the test process. The parent
          // sees a normal exit in place of a signal, and reports that the writer stopped by
          // itself.
          if (!r.ok) std::_Exit(3);
        }
      }
    }
    // Between 20 and 120 ms lets the child start its app and reach the writes, while varying the
    // point at which it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting reaps the child and guarantees that it no longer writes when the records are read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    for (int p = 0; p < kProjects; ++p) {
      // With exceptions switched off, broken text gives a discarded value that is not an object,
      // so the failure is reported with its round and project.
      const Json j = Json::parse(read_file(record(p)), nullptr, false);
      ASSERT_TRUE(j.is_object()) << "round " << round << ": project " << p << " does not parse";
      ASSERT_TRUE(j.contains("n")) << "round " << round;
      // Dumping with the same indent and tab restores the text that was written, so the whole
      // record is compared. A mix of two versions would fail here even if it happened to parse.
      EXPECT_EQ(j.dump(1, '\t'), versions[size_t(p)][size_t(j["n"].get<int>())])
          << "round " << round << ": project " << p;
    }
    // Leftover temporaries are not removed between rounds, so the same file may be counted again.
    // The total matters only as zero or not zero.
    for (const auto& e : fs::recursive_directory_iterator(projects)) killed_mid_write += e.path().extension() == ".tmp";
  }
  // The loop did catch writes half-way (their temporaries are what the start-up clean-up takes).
  EXPECT_GT(killed_mid_write, 0);
}

TEST(DialogPlugin, ScriptedAnswersInOrder) {
  PluginHarness h;
  fs::path script = h.home.root / "dialogs.jsonl";
  // One JSON value per line, taken from the top: the ask gets true and the open gets the path. The
  // third question finds nothing left.
  write_file(script, "true\n\"/media/talk.wav\"\n");
  // Set after the plugin was registered, so this also relies on the variable being read when a
  // dialog is asked for and not at registration.
  setenv("DZ_DIALOG_SCRIPT", script.c_str(), 1);
  auto ask = shell::call(*h.app, "plugin:dialog|ask", {{"title", "Delete transcript"}, {"message", "Delete?"}});
  auto open = shell::call(*h.app, "plugin:dialog|open", {{"title", "Pick"}});
  auto spare = shell::call(*h.app, "plugin:dialog|confirm", {{"title", "Again"}});
  // The environment is shared by the tests of this process, so the variable is removed before
  // another dialog test can pick it up.
  unsetenv("DZ_DIALOG_SCRIPT");
  EXPECT_EQ(ask.value, true);
  EXPECT_EQ(open.value, "/media/talk.wav");
  EXPECT_EQ(spare.value, false) << "out of answers: the user closed it";
  // Questions are logged beside the script, including the one that had no answer, so a test can
  // check what the user would have been shown.
  std::string asked = read_file(script.string() + ".asked");
  EXPECT_NE(asked.find("\"title\":\"Delete transcript\""), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"title\":\"Again\""), std::string::npos) << asked;
  EXPECT_EQ(read_file(script), "") << "every used answer is gone from the file";
}

TEST(DialogPlugin, AReusedScriptNeverReplaysUsedAnswers) {
  fs::path script;
  {
    PluginHarness first;
    // The script lies outside the first temporary home so that it can be used again with the
    // second one. The process id keeps simultaneous runs apart.
    script = first.home.root.parent_path() / ("dialogs-" + std::to_string(::getpid()) + ".jsonl");
    // The first open passes over the blank line and takes first.wav. The second consumes "not
    // json" and gets null, so one line, kept.wav, is left for the next harness.
    write_file(script, "\n\"/media/first.wav\"\nnot json\n\"/media/kept.wav\"\n");
    setenv("DZ_DIALOG_SCRIPT", script.c_str(), 1);
    EXPECT_EQ(shell::call(*first.app, "plugin:dialog|open", {{"title", "Pick"}}).value, "/media/first.wav");
    EXPECT_TRUE(shell::call(*first.app, "plugin:dialog|open", {{"title", "Pick"}}).value.is_null())
        << "a line that is no answer counts as a closed dialog";
  }
  // The next run of a test appends its own answer after what is left.
  write_file(script, read_file(script) + "true\n");
  PluginHarness second;
  // kept.wav comes first and the appended true second: answers used by the first app are gone from
  // the file, and the order of the rest has not changed.
  EXPECT_EQ(shell::call(*second.app, "plugin:dialog|open", {{"title", "Pick"}}).value, "/media/kept.wav");
  EXPECT_EQ(shell::call(*second.app, "plugin:dialog|confirm", {{"title", "Sure?"}}).value, true);
  // With the script empty, a confirm gives false, where a closed open dialog gave null above.
  EXPECT_EQ(shell::call(*second.app, "plugin:dialog|confirm", {{"title", "Sure?"}}).value, false);
  unsetenv("DZ_DIALOG_SCRIPT");
  EXPECT_EQ(read_file(script), "");
  // Neither file belongs to a temporary home, so both are removed here by hand.
  fs::remove(script);
  fs::remove(script.string() + ".asked");
}

TEST(Opener, OnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.test/x", true},
      {"HTTP://example.test", true},
      {"mailto:a@b.test?subject=x", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"tel:+100", false},
      {"http:example.test", false},
      {"smb://host/share", false},
      {"", false},
      {"mailto:", false},
  };
  // The scope comes from the application's own tables and not from a copy in the test, so widening
  // it there to file or tel addresses would fail here.
  const auto scope = context::access_tables().global_scopes.at("opener");
  for (const auto& c : cases) EXPECT_EQ(shell::url_scope_allows(scope, c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace dz
