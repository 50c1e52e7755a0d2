// Start-up clean-up with real files, times set by utimensat, planted links and foreign owners.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "src/files/folders.hpp"
#include "src/startup/cleanup.hpp"
#include "src/startup/logging.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Runs clean_startup_leftovers on real directory trees: each fixture test plants entries,
// backdates some, sweeps once and compares which paths are still there. CleanupTest gives each
// test its own root, TMPDIR and App. The chosen staging folder lives outside the App, so it is
// reset before and after each test. Ages are set with set_age after an entry has its content,
// because writing would make it new again. The last test checks the escaping of glob characters by
// itself.
void set_age(const fs::path& p, std::chrono::hours age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // The two entries are access and modification time. The no-follow flag ages a link itself;
  // without it the link's target would be aged and the link would still look new.
  timespec times[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Adding the file renews the folder's own modification time, so a caller that wants an old folder
// must call set_age after this.
void make_dir_with_file(const fs::path& p) {
  fs::create_directories(p);
  test::write_file(p / "inside.txt", "x");
}

struct CleanupTest : ::testing::Test {
  test::TempDir root_holder;
  fs::path root;
  // Optional because its value is known only once SetUp has built the temp path. It is declared
  // after root_holder, so it is destroyed before that directory holder.
  std::optional<ScopedEnv> tmpdir;
  std::unique_ptr<shell::App> app;
  fs::path config, staging, temp, outside;

  void SetUp() override {
    // Glob characters in every folder name: the patterns must take them literally.
    root = root_holder.path / "we[i]rd*?";
    config = root / "config";
    temp = root / "tmp";
    outside = root / "outside";
    for (const auto& p : {config, temp, outside}) fs::create_directories(p);
    // Planted behind the links that tests make to this folder: a sweep that followed a link
    // instead of handling the link itself would take this file.
    test::write_file(outside / "precious.txt", "keep");
    // Sends the sweep for legacy and updater folders to the test's own directory instead of the
    // machine's temporary folder.
    tmpdir.emplace("TMPDIR", temp.string());
    shell::AppPaths paths;
    paths.config_dir = config;
    paths.local_data_dir = root / "data";
    app = std::make_unique<shell::App>(std::make_unique<shell::HeadlessHost>(), paths);
    // Forgets a staging folder chosen by an earlier test, so that the next call chooses from this
    // App's paths.
    reset_staging_for_tests();
    set_staging_folder(*app);
    staging = staging_folder();
    // Had staging fallen back elsewhere, it would not be swept, and the rows that expect removal
    // there would fail for the wrong reason.
    ASSERT_EQ(staging, root / "data" / "staging");
  }
  void TearDown() override { reset_staging_for_tests(); }
};

// All entries are planted before one single sweep, so the rows also show that removing one leaves
// its neighbours alone.
TEST_F(CleanupTest, RemovesOnlyWhatIsOursAndOld) {
  // Asked of the App because the name changes with the day. The file matches the same log*.txt
  // pattern as the older logs, so only being the current one keeps it.
  const auto current = *log_file_path(*app);
  struct Entry {
    fs::path path;
    std::function<void(const fs::path&)> make;
    bool stays;
    const char* why;
  };
  auto file = [](const fs::path& p) { test::write_file(p, "x"); };
  // Together with the 23-hour recording this brackets the staging limit: 23 hours stays, 25 hours
  // goes.
  auto old_file = [](const fs::path& p) {
    test::write_file(p, "x");
    set_age(p, std::chrono::hours(25));
  };
  auto link_to_outside = [this](const fs::path& p) { fs::create_directory_symlink(outside, p); };
  auto foreign = [](const fs::path& p) {
    test::write_file(p, "x");
    // Giving a file to another user needs root rights. Without them the assertion fails and leaves
    // only this lambda, so the ageing below is skipped while the test goes on.
    ASSERT_EQ(::lchown(p.c_str(), 4242, 4242), 0);
    // Well past the staging limit, so for a file there only its owner can be the reason it stays.
    set_age(p, std::chrono::hours(48));
  };
  std::vector<Entry> entries = {
      {current, file, true, "today's log"},
      {config / "log_2026-01-01.txt", file, false, "older log"},
      {config / "log_2026-01-02.txt", file, false, "older log"},
      {config / "log.txt", file, false, "matches log*.txt"},
      {config / "notes.txt", file, true, "not a log name"},
      {config / "log_foreign.txt", foreign, true, "another user's file"},
      {config / "app_config.json", file, true, "settings"},
      {staging / "recent.wav",
       [](const fs::path& p) {
         test::write_file(p, "x");
         set_age(p, std::chrono::hours(23));
       },
       true, "23 hours old"},
      {staging / "old.wav", old_file, false, "25 hours old"},
      {staging / "old-folder",
       [](const fs::path& p) {
         make_dir_with_file(p);
         // Aged after the file inside was written: the folder is old while its content is new, and
         // the folder's own time decides.
         set_age(p, std::chrono::hours(30));
       },
       false, "old folder with new content"},
      {staging / "old-link",
       [&](const fs::path& p) {
         link_to_outside(p);
         set_age(p, std::chrono::hours(30));
       },
       false, "an old link goes, not what it points to"},
      {staging / "foreign.wav", foreign, true, "another user's file"},
      // A phone's recording is the phone's to send again: a killed run's never outlives the start.
      {staging / "phone-2026-01-31-14-05-09.wav", file, false, "a recent phone recording"},
      {staging / "phone-2026-01-31-14-05-09-3.m4a", file, false, "a suffixed phone recording"},
      {staging / "phone-notes.wav", file, true, "a phone- name that is not a recording's"},
      {staging / "phone-2026-01-31-14-05-09.wav.keep", file, true, "a recording name with more after it"},
      {staging / "phone-2026-01-31-14-05-10.m4a", [](const fs::path& p) { make_dir_with_file(p); }, true,
       "a recent folder with a recording's name"},
      {staging / "phone-2026-01-31-14-05-11.wav", foreign, true, "another user's recording"},
      {temp / "dividavido_zavozaduzo_temp1", make_dir_with_file, false, "legacy folder"},
      {temp / "dividavido_zavozaduzo_temp_link", link_to_outside, true, "legacy name on a link"},
      {temp / "dividavido_zavozaduzo_tempfile", file, true, "legacy name on a file"},
      {temp / "dividavido-transcribe-1.2-updater", make_dir_with_file, false, "updater folder"},
      {temp / "dividavido-transcribe-updater.txt", file, true, "updater name on a file"},
      {temp / "dividavido-transcribe-x-updater-link", link_to_outside, true, "updater name on a link"},
      {temp / "unrelated", make_dir_with_file, true, "someone else's"},
  };
  for (const auto& e : entries) e.make(e.path);
  clean_startup_leftovers(*app);
  for (const auto& e : entries) {
    // symlink_status looks at the link itself, so a link that stays counts as present even if its
    // target were gone.
    EXPECT_EQ(fs::exists(fs::symlink_status(e.path)), e.stays) << e.why << ": " << e.path;
  }
  // Three links led here, one of them removed; the content shows that no removal went through
  // them.
  EXPECT_EQ(test::read_file(outside / "precious.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(staging));
}

TEST_F(CleanupTest, FallenBackStagingIsNotSwept) {
  reset_staging_for_tests();
  fs::remove_all(staging);
  // A plain file on the folder's path keeps it from being created, which forces set_staging_folder
  // to choose another place.
  test::write_file(staging, "a file where the folder should be");
  set_staging_folder(*app);
  const auto fallback = staging_folder();
  ASSERT_NE(fallback, staging);
  test::write_file(fallback / "old.wav", "x");
  // At 48 hours this file would go from the regular staging folder, so its survival shows that the
  // fallback folder is left out of the sweep.
  set_age(fallback / "old.wav", std::chrono::hours(48));
  clean_startup_leftovers(*app);
  EXPECT_TRUE(fs::exists(fallback / "old.wav"));
}

// A kill during a project save leaves the record's temporary file beside it; the next start
// takes it once it is old enough not to be another process's write in progress. Nothing else in
// the projects folder is touched.
TEST_F(CleanupTest, UnfinishedRecordWritesInTheProjectsFolder) {
  const fs::path projects = root / "projects";
  const fs::path project = projects / "Talk-20260305-140709";
  fs::create_directories(project);
  // The sweep learns the projects folder from this setting, so it must be written before
  // clean_startup_leftovers runs.
  test::write_file(config / "app_config.json", shell::Json{{"transcription.projectsPath", projects.string()}}.dump());
  struct Entry {
    fs::path path;
    int age_hours;
    bool stays;
    const char* why;
  };
  const fs::path linked_target = outside / "linked";
  fs::create_directories(linked_target);
  // Makes the linked folder look like a project directly inside the projects folder; its row below
  // is written through the real path.
  fs::create_directory_symlink(linked_target, projects / "linked");
  fs::create_directories(project / "transcript.json.zzzzzzzz.tmp");
  fs::create_directories(projects / "a" / "b");
  const std::vector<Entry> entries = {
      {project / "transcript.json", 2, true, "the record itself"},
      {project / "audio.wav", 2, true, "the audio copy"},
      {project / "transcript.json.k3j4h5g6.tmp", 2, false, "the shell's atomic write, cut short"},
      {project / "transcript.json.tmp-1797450616803-4", 2, false, "the page's older write, cut short"},
      {project / "transcript.json.a1b2c3d4.tmp", 0, true, "a write that may still be going on"},
      {project / "transcript.json.bak-1797450616803-4", 2, true, "a backup may be the only copy"},
      {project / "notes.json.k3j4h5g6.tmp", 2, true, "not a record's"},
      {project / "transcript.json.K3J4H5G6.tmp", 2, true, "not a name the write makes"},
      {projects / "old-20240101-000000.transcript.json.tmp-17-2", 2, false, "a legacy flat record's"},
      {projects / "old-20240101-000000.transcript.json.abcdefgh.tmp", 2, false, "a legacy flat record's"},
      {projects / "transcript.json.abcdefgh.tmp", 2, true, "no flat record is named transcript.json"},
      {linked_target / "transcript.json.abcdefgh.tmp", 2, true, "a link is not followed"},
      {projects / "a" / "b" / "transcript.json.abcdefgh.tmp", 2, true, "only project folders directly inside"},
  };
  for (const auto& e : entries) {
    // Each file gets the same broken JSON, the real record too, so names and ages decide and not
    // the content.
    test::write_file(e.path, "{\"partial");
    // Age 0 leaves the time of writing. Two hours is enough for removal here, far less than the
    // day a staging file is given.
    if (e.age_hours > 0) set_age(e.path, std::chrono::hours(e.age_hours));
  }
  clean_startup_leftovers(*app);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(e.path)), e.stays) << e.why << ": " << e.path;
  EXPECT_TRUE(fs::is_directory(project / "transcript.json.zzzzzzzz.tmp")) << "a folder is never removed";
}

// Trailing slashes and backslashes are cut, but a lone "/" stays. Each special character is
// wrapped in a class of its own: in "/a[b]c" the "[" becomes "[[]" and the "]" becomes "[]]", so a
// glob matches them literally.
TEST(GlobEscape, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/tmp", "/tmp"},         {"/tmp/", "/tmp"},      {"/tmp//\\", "/tmp"},
      {"/a[b]c", "/a[[]b[]]c"}, {"/x*y?", "/x[*]y[?]"}, {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_glob(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dz
