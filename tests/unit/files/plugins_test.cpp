// The front end's file-system plugin with its scope, the dialog script hook and the opener's rule.
#include "shell/plugins/plugins.hpp"
#include "tests/unit/files/harness.hpp"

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

  // Must exist before the paths are read from the environment, so that the home in them is the
  // test's own.
  TempHome home;
  auto app_scope = FsScope::for_app(shell::AppPaths::from_environment());
  EXPECT_TRUE(app_scope.allows((home.root / ".config/x/y").string())) << "hidden folders of the home";
  EXPECT_TRUE(app_scope.allows("/media/usb/talk.wav")) << "every absolute path";
}

// An app without a window, with the file-system and dialog plugins registered. The home comes
// first, since the app's paths are read from the environment, and it is destroyed last.
struct PluginHarness {
  TempHome home;
  // Not owned: the app holds the host, and the pointer is good for as long as the app lives.
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  PluginHarness() {
    auto h = std::make_unique<shell::HeadlessHost>();
    host = h.get();
    app = std::make_unique<shell::App>(std::move(h), shell::AppPaths::from_environment());
    // The scope covers this home alone, which is why reading /etc/hostname has to fail further
    // down.
    shell::plugins::register_fs_plugin(*app, FsScope({{home.root.string() + "/**", false}}, {}));
    shell::plugins::register_dialog_plugin(*app);
  }
  shell::CallResult fs(const std::string& cmd, Json args) {
    return shell::call(*app, "plugin:fs|" + cmd, std::move(args));
  }
};

// The steps run in order on one tree and build on each other: the first mkdir makes p, the write
// fills a.txt, the copy makes b.txt, and the rename moves that back over a.txt.
TEST(FsPlugin, FileOperations) {
  PluginHarness h;
  const std::string root = h.home.root.string();
  const std::string a = root + "/p/a.txt";
  struct Step {
    const char* why;
    std::string cmd;
    Json args;
    bool ok;
    // Null means the value is not compared. A false, as in "source gone", is not null and so is
    // checked.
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
  };
  for (const auto& s : steps) {
    auto r = h.fs(s.cmd, s.args);
    // A refused operation still has to be answered. Only ok tells success from failure.
    ASSERT_TRUE(r.answered) << s.why;
    EXPECT_EQ(r.ok, s.ok) << s.why << ": " << r.value;
    if (!s.value.is_null()) {
      EXPECT_EQ(r.value, s.value) << s.why;
    }
  }
  // "AP8=" decodes to the bytes 00 and FF. The length is given because the first byte is a NUL,
  // which would otherwise end the expected string at once.
  EXPECT_EQ(read_file(h.home.root / "p/bin"), std::string("\x00\xff", 2));

  auto listing = h.fs("read_dir", {{"path", root + "/p"}});
  ASSERT_TRUE(listing.ok);
  // A set, because a directory is listed in no fixed order. Only direct children of p appear, and
  // b.txt is gone since the rename.
  std::set<std::string> names;
  for (const auto& e : listing.value) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "bin", "q"}));

  // The byte FF cannot occur in UTF-8 at all.
  write_file(h.home.root / "bad.txt", "ok\xff");
  EXPECT_FALSE(h.fs("read_text_file", {{"path", root + "/bad.txt"}}).ok) << "invalid UTF-8 is refused, not garbled";
}

TEST(FsPlugin, RecursiveRemoveOfALinkKeepsItsTarget) {
  PluginHarness h;
  write_file(h.home.root / "keep/data.txt", "precious");
  fs::create_directories(h.home.root / "project");
  // The link points out of the tree being removed. The walk must delete the link itself and not go
  // through it.
  fs::create_directory_symlink(h.home.root / "keep", h.home.root / "project/link");
  auto r = h.fs("remove", {{"path", (h.home.root / "project").string()}, {"options", {{"recursive", true}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_FALSE(fs::exists(h.home.root / "project"));
  EXPECT_EQ(read_file(h.home.root / "keep/data.txt"), "precious");
}

// The script holds one JSON value per line, and each dialog takes the next one whatever its kind.
// The third call finds none left and gets false.
TEST(DialogPlugin, ScriptedAnswersInOrder) {
  PluginHarness h;
  fs::path script = h.home.root / "dialogs.jsonl";
  write_file(script, "true\n\"/media/talk.wav\"\n");
  setenv("DZ_DIALOG_SCRIPT", script.c_str(), 1);
  auto ask = shell::call(*h.app, "plugin:dialog|ask", {{"title", "Delete transcript"}, {"message", "Delete?"}});
  auto open = shell::call(*h.app, "plugin:dialog|open", {{"title", "Pick"}});
  auto spare = shell::call(*h.app, "plugin:dialog|confirm", {{"title", "Again"}});
  unsetenv("DZ_DIALOG_SCRIPT");
  EXPECT_EQ(ask.value, true);
  EXPECT_EQ(open.value, "/media/talk.wav");
  EXPECT_EQ(spare.value, false) << "out of answers: the user closed it";
  // Questions are written to a second file beside the script, and the one that found no answer is
  // recorded as well.
  std::string asked = read_file(script.string() + ".asked");
  EXPECT_NE(asked.find("\"title\":\"Delete transcript\""), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"title\":\"Again\""), std::string::npos) << asked;
  EXPECT_EQ(read_file(script), "") << "every used answer is gone from the file";
}

TEST(DialogPlugin, AReusedScriptNeverReplaysUsedAnswers) {
  fs::path script;
  {
    PluginHarness first;
    // Placed beside the first home and not in it, so that the script outlives that harness. The
    // process id keeps test programs running side by side apart.
    script = first.home.root.parent_path() / ("dialogs-" + std::to_string(::getpid()) + ".jsonl");
    // The blank first line is skipped. The first call gets first.wav, the second uses up "not
    // json" and gets null, and kept.wav stays for the next harness.
    write_file(script, "\n\"/media/first.wav\"\nnot json\n\"/media/kept.wav\"\n");
    setenv("DZ_DIALOG_SCRIPT", script.c_str(), 1);
    EXPECT_EQ(shell::call(*first.app, "plugin:dialog|open", {{"title", "Pick"}}).value, "/media/first.wav");
    EXPECT_TRUE(shell::call(*first.app, "plugin:dialog|open", {{"title", "Pick"}}).value.is_null())
        << "a line that is no answer counts as a closed dialog";
  }
  // The next run of a test appends its own answer after what is left.
  write_file(script, read_file(script) + "true\n");
  PluginHarness second;
  EXPECT_EQ(shell::call(*second.app, "plugin:dialog|open", {{"title", "Pick"}}).value, "/media/kept.wav");
  EXPECT_EQ(shell::call(*second.app, "plugin:dialog|confirm", {{"title", "Sure?"}}).value, true);
  EXPECT_EQ(shell::call(*second.app, "plugin:dialog|confirm", {{"title", "Sure?"}}).value, false);
  unsetenv("DZ_DIALOG_SCRIPT");
  EXPECT_EQ(read_file(script), "");
  // The script lies outside both homes, so neither harness removes it or its record of questions.
  fs::remove(script);
  fs::remove(script.string() + ".asked");
}

// The scheme is compared without regard to case. A web address needs "//" after the colon, so
// "http:example.test" is refused, and "mailto:" needs something after it.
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
  for (const auto& c : cases) EXPECT_EQ(shell::plugins::opener_allows_url(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace dz
