// The staging folder and its fall-backs, the models folder, the program locations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "platform/paths.hpp"
#include "src/files/folders.hpp"
#include "src/files/program_locations.hpp"
#include "src/settings/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

using shell::Json;
using test::AppHarness;
using test::ScopedEnv;
using test::TempDir;

// The staging folder and the open stores are process-wide state, so each test clears them before
// or after itself. TMPDIR points into the test's own folder, which is where the private staging
// folder must then appear.
struct FoldersTest : ::testing::Test {
  TempDir tmp;
  // Filled in SetUp, once the folder it names exists. Declared after tmp, it is destroyed before
  // that folder goes.
  std::optional<ScopedEnv> tmpdir;
  void SetUp() override {
    reset_staging_for_tests();
    fs::create_directories(tmp.path / "tmp");
    tmpdir.emplace("TMPDIR", (tmp.path / "tmp").string());
  }
  void TearDown() override {
    reset_staging_for_tests();
    shell::Store::forget_all_for_tests();
  }
  // True for a direct child of the test's TMPDIR with the fixed prefix and sixteen letters or
  // digits. It looks at the path alone and not at the disk.
  bool is_private(const fs::path& p) const {
    return p.parent_path() == tmp.path / "tmp" &&
           std::regex_match(p.filename().string(), std::regex("dividavido-transcribe-staging-[A-Za-z0-9]{16}"));
  }
};

// lstat reports on a link itself and not on its target. The mask keeps the setuid, setgid and
// sticky bits beside the permissions, so a comparison with 0700 is exact.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// An empty or relative XDG_DATA_HOME is passed over for HOME. If HOME is no absolute path either,
// the private folder is the last resort.
TEST_F(FoldersTest, FallbackStagingFolderTable) {
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::string want;  // relative to the test folder; empty = the private folder
  } cases[] = {
      {"/x/data", "/x/home", "/x/data/com.dividavido.zavozaduzo/staging"},
      {"", "/x/home", "/x/home/.local/share/com.dividavido.zavozaduzo/staging"},
      {"relative/data", "/x/home", "/x/home/.local/share/com.dividavido.zavozaduzo/staging"},
      {std::nullopt, std::nullopt, ""},
      {"relative", "also-relative", ""},
  };
  for (const auto& c : cases) {
    // The private folder is kept for the run, so without this reset the last row would get the
    // folder made for the row before it.
    reset_staging_for_tests();
    ScopedEnv a("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv b("HOME", c.home);
    auto got = fallback_staging_folder();
    if (c.want.empty()) {
      EXPECT_TRUE(is_private(got)) << got;
      EXPECT_EQ(mode_of(got), 0700u) << got;
    } else {
      EXPECT_EQ(got, fs::path(c.want));
    }
  }
}

TEST_F(FoldersTest, PrivateFolderIsMadeOncePerRun) {
  auto a = private_staging_folder();
  auto b = private_staging_folder();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(is_private(a)) << a;
  EXPECT_NE(a, fs::temp_directory_path());
  reset_staging_for_tests();
  EXPECT_NE(private_staging_folder(), a);  // a new run draws a new name
}

// The first use creates the folder, and later uses check that it is still there instead of
// trusting the stored path.
TEST_F(FoldersTest, StagingIsInTheLocalDataFolderAndCheckedOnUse) {
  AppHarness h;
  set_staging_folder(*h.app);
  const auto want = *h.app->paths().local_data_dir / "staging";
  EXPECT_EQ(staging_folder(), want);
  EXPECT_TRUE(fs::is_directory(want));
  // Deleted while running: made again on the next use.
  fs::remove_all(want);
  EXPECT_EQ(staging_folder(), want);
  EXPECT_TRUE(fs::is_directory(want));
}

TEST_F(FoldersTest, UnusableStagingFallsBackToThePrivateFolder) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a file named staging", [](const fs::path& p) { test::write_file(p, "x"); }},
      {"a link to a folder",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path() / "elsewhere");
         // The target is a real folder, so a check that follows links would accept it. Only a look
         // at the entry itself finds the link.
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    reset_staging_for_tests();
    AppHarness h;
    const auto want = *h.app->paths().local_data_dir / "staging";
    // Only the parent is created. The name "staging" has to stay free for what the row plants.
    fs::create_directories(want.parent_path());
    c.plant(want);
    set_staging_folder(*h.app);
    auto got = staging_folder();
    EXPECT_TRUE(is_private(got)) << c.why << ": " << got;
    // symlink_status looks at the planted entry without following it, so this shows that the
    // fall-back did not delete or replace it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(want))) << c.why << ": what was planted stays";
  }
}

// The first use comes before there is an app and settles on the XDG_DATA_HOME fall-back. Setting
// the folder later must not move it, or files already staged would be in another place than new
// ones.
TEST_F(FoldersTest, EarlyUseKeepsTheFirstValue) {
  ScopedEnv a("XDG_DATA_HOME", (tmp.path / "early").string());
  auto early = staging_folder();
  EXPECT_EQ(early, tmp.path / "early" / "com.dividavido.zavozaduzo" / "staging");
  AppHarness h;
  set_staging_folder(*h.app);
  EXPECT_EQ(staging_folder(), early);
}

TEST_F(FoldersTest, TimestampForFilename) {
  EXPECT_TRUE(std::regex_match(timestamp_for_filename(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2})")));
}

// A string setting is taken as it stands, even an empty one. A number or null counts as no setting
// and gives the local data folder.
TEST_F(FoldersTest, ModelsFolderTable) {
  struct Case {
    std::optional<Json> setting;
    std::optional<std::string> want;  // none: the local data folder
  } cases[] = {
      {std::nullopt, std::nullopt}, {Json("/models/here"), "/models/here"}, {Json(""), ""},
      {Json(5), std::nullopt},      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    AppHarness h;
    auto store = *open_config_store(*h.app);
    if (c.setting) store->set("models_folder", *c.setting);
    auto got = resolve_models_folder(*h.app);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want ? fs::path(*c.want) : *h.app->paths().local_data_dir);
    // Open stores outlive the app that opened them, so they are dropped before the next row builds
    // its own.
    shell::Store::forget_all_for_tests();
  }
  AppHarness h;
  // A copy of working paths with one field removed, so the error below can come from that field
  // alone.
  shell::AppPaths no_data = h.app->paths();
  no_data.local_data_dir.reset();
  shell::App bare(std::make_unique<shell::HeadlessHost>(), no_data);
  auto r = resolve_models_folder(bare);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Can't get data directory");
}

// The owner's execute bit is set so that the file can pass for a program in a search.
void make_program(const fs::path& p) {
  fs::create_directories(p.parent_path());
  test::write_file(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

// The rows fix the search order: the resource folder, then the folder of the running program, then
// PATH.
TEST_F(FoldersTest, ProgramLocationTable) {
  struct Case {
    const char* why;
    bool in_resources;
    bool resources_folder_named_like_it;
    bool on_path;
    bool in_working_dir;
    std::string want;  // "resources", "path", or an error text
  } cases[] = {
      {"resource folder wins over PATH", true, false, true, false, "resources"},
      {"only on PATH", false, false, true, false, "path"},
      {"a folder of that name counts", false, true, false, false, "resources"},
      {"the working directory is never searched", false, false, false, true,
       "zovuredavo-rarezovavi-dazavi binary not found"},
  };
  for (const auto& c : cases) {
    AppHarness h;
    const auto res = *h.app->paths().resource_dir / "zovuredavo-rarezovavi-dazavi";
    const auto bin = h.dir.path / "bin";
    const auto cwd = h.dir.path / "cwd";
    fs::create_directories(bin);
    fs::create_directories(cwd);
    if (c.in_resources) make_program(res);
    if (c.resources_folder_named_like_it) fs::create_directories(res);
    if (c.on_path) make_program(bin / "zovuredavo-rarezovavi-dazavi");
    if (c.in_working_dir) make_program(cwd / "zovuredavo-rarezovavi-dazavi");
    // Empty and relative entries name the working directory: skipped.
    ScopedEnv path("PATH", ":.:cwd:" + bin.string());
    const auto old_cwd = fs::current_path();
    // From here the PATH entry "cwd" would resolve to the folder with the planted program, so the
    // last row fails if relative entries are searched.
    fs::current_path(h.dir.path);
    auto got = server_binary_path(*h.app);
    // Restored before the checks, because a failing ASSERT returns at once and would leave the
    // whole process in a folder about to be deleted.
    fs::current_path(old_cwd);
    // A server built beside this test program is found before PATH.
    const auto beside = platform::current_exe()->parent_path() / "zovuredavo-rarezovavi-dazavi";
    // A copy beside the test program outranks PATH but not the resource folder, so the "resources"
    // rows keep their answer.
    if (c.want != "resources" && fs::exists(beside)) {
      EXPECT_EQ(got.value_or(""), beside) << c.why;
    } else if (c.want == "resources") {
      EXPECT_EQ(got.value_or(""), res) << c.why;
    } else if (c.want == "path") {
      EXPECT_EQ(got.value_or(""), bin / "zovuredavo-rarezovavi-dazavi") << c.why;
    } else {
      ASSERT_FALSE(got.has_value()) << c.why;
      EXPECT_EQ(got.error().message(), c.want) << c.why;
    }
  }
}

TEST_F(FoldersTest, FfmpegLocations) {
  AppHarness h;
  const auto bin = h.dir.path / "bin";
  const auto cwd = h.dir.path / "cwd";
  make_program(cwd / "ffmpeg");
  fs::create_directories(bin);
  const auto old_cwd = fs::current_path();
  // Here the working directory itself holds an ffmpeg, so both the empty entry and "." in PATH
  // name a folder where a naive search would find it.
  fs::current_path(cwd);
  {
    ScopedEnv path("PATH", ":.:" + bin.string());
    // Only in the working directory (and not beside this test program): not found.
    if (!fs::exists(platform::current_exe()->parent_path() / "ffmpeg")) {
      EXPECT_EQ(find_ffmpeg(), std::nullopt);
      EXPECT_EQ(ffmpeg_path_string(), "");
    }
    make_program(bin / "ffmpeg");
    EXPECT_EQ(find_ffmpeg(), bin / "ffmpeg");
    EXPECT_EQ(ffmpeg_path_string(), (bin / "ffmpeg").string());
  }
  fs::current_path(old_cwd);
  // The shipped copy is looked for in the resource folder alone, even with ffmpeg on PATH.
  EXPECT_EQ(resource_ffmpeg_path(*h.app), std::nullopt);
  make_program(*h.app->paths().resource_dir / "ffmpeg");
  EXPECT_EQ(resource_ffmpeg_path(*h.app), *h.app->paths().resource_dir / "ffmpeg");
  shell::AppPaths none = h.app->paths();
  none.resource_dir.reset();
  shell::App bare(std::make_unique<shell::HeadlessHost>(), none);
  // Without a resource folder the lookup stops with an error and does not go on to PATH.
  EXPECT_EQ(server_binary_path(bare).error().message(), "get resource dir");
}

}  // namespace
}  // namespace dz
