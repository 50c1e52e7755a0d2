// The settings file: its path, the atomic replacement and its failures, the API key, a broken file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/atomic_file.hpp"
#include "src/settings/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

using shell::Json;
using test::AppHarness;

// Open stores are remembered for the whole process, so without this a later test could be handed
// an earlier one's store. TearDown runs once per test; tests that loop over cases also forget the
// stores at the end of each pass.
struct ConfigTest : ::testing::Test {
  void TearDown() override { shell::Store::forget_all_for_tests(); }
};

// An object whose key "k" holds arrays, `depth` levels in all.
std::string nested(size_t depth) { return "{\"k\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }
// Temporary files of ours in the configuration folder.
std::vector<std::string> temporary_files(const AppHarness& h) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload gives an empty listing when the folder cannot be opened. One failure
  // case replaces the folder with a file, and the throwing overload would end the test there.
  for (const auto& e : fs::directory_iterator(h.config_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0, which cannot pass for the expected 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type and keeps the permission bits together with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

TEST_F(ConfigTest, GetConfigPath) {
  AppHarness h;
  auto r = shell::call(*h.app, "get_config_path");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, h.config_file().string());
}

// The store is opened before the command and kept, so the checks show that the write reaches an
// object that callers already hold, not just the file.
TEST_F(ConfigTest, AtomicWriteReplacesFileAndReloadsStore) {
  AppHarness h;
  auto store = *open_config_store(*h.app);
  store->set("old", 1);
  ASSERT_TRUE(store->save().has_value());
  auto r = shell::call(*h.app, "write_config_atomically", Json{{"contents", R"({"theme":"dark","n":2})"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  // The text lands byte for byte as it was passed, not parsed and written out again.
  EXPECT_EQ(test::read_file(h.config_file()), R"({"theme":"dark","n":2})");
  EXPECT_EQ(mode_of(h.config_file()), 0600u);
  EXPECT_EQ(store->entries(), (Json{{"theme", "dark"}, {"n", 2}}));
  // The reload replaces the entries and does not merge them: a key missing from the new contents
  // disappears from memory too.
  EXPECT_FALSE(store->has("old"));
  EXPECT_FALSE(fs::exists(h.config_file().string() + ".tmp"));
  EXPECT_EQ(temporary_files(h), std::vector<std::string>{});
}

// One row for each step that can fail: the check of the contents, the folder, then creating,
// writing, syncing and renaming the temporary file. Whatever the step, the old settings must
// survive and no temporary file may remain. The oversized row holds the permitted number of bytes
// in its string plus 8 for the JSON around it, so it is just past the limit.
TEST_F(ConfigTest, AtomicWriteFailures) {
  struct Case {
    const char* why;
    std::string contents;
    // Runs after the old settings file is in place, so that it can break or replace it. The rows
    // refused for their contents need none and leave it null.
    std::function<void(const AppHarness&)> prepare;
    std::string answer;
  } cases[] = {
      {"not JSON", "{", nullptr, "config contents are not valid JSON"},
      {"array", "[1,2]", nullptr, "config contents are not a JSON object"},
      {"text after the object", "{} x", nullptr, "config contents are not valid JSON"},
      {"nested 100,000 levels deep", nested(100000), nullptr, "config contents are nested too deeply"},
      {"larger than any settings file", "{\"k\":\"" + std::string(shell::kMaxSettingsFileBytes, 'x') + "\"}", nullptr,
       "config contents are too large"},
      {"config folder is a file", "{}",
       [](const AppHarness& h) {
         fs::remove_all(h.config_dir());
         test::write_file(h.config_dir(), "");
       },
       "create app config directory"},
      {"the temporary file cannot be made", "{}",
       [](const AppHarness& h) {
         platform::fail_next_replace_for_tests(h.config_file(), platform::ReplaceStep::Create, EMFILE);
       },
       "create temporary config file"},
      {"the disk is full", "{}",
       [](const AppHarness& h) {
         platform::fail_next_replace_for_tests(h.config_file(), platform::ReplaceStep::Write, ENOSPC);
       },
       "write temporary config file"},
      {"the disk fails the sync", "{}",
       [](const AppHarness& h) {
         platform::fail_next_replace_for_tests(h.config_file(), platform::ReplaceStep::Sync, EIO);
       },
       "sync temporary config file"},
      {"the rename fails", "{}",
       [](const AppHarness& h) {
         platform::fail_next_replace_for_tests(h.config_file(), platform::ReplaceStep::Rename, EXDEV);
       },
       "rename temporary config file over the config file"},
      {"a folder in place of the settings file", "{}",
       [](const AppHarness& h) {
         fs::remove(h.config_file());
         fs::create_directories(h.config_file() / "x");
       },
       "rename temporary config file over the config file"},
  };
  for (const auto& c : cases) {
    AppHarness h;
    test::write_file(h.config_file(), R"({"keep":true})");
    if (c.prepare) c.prepare(h);
    // Asked after prepare, because two rows remove the old settings file and so have nothing to
    // compare afterwards.
    const bool file_before = fs::is_regular_file(h.config_file());
    auto r = shell::call(*h.app, "write_config_atomically", Json{{"contents", c.contents}});
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_FALSE(r.ok) << c.why;
    // The whole answer is this fixed text, without the system's own error message.
    EXPECT_EQ(r.value, Json(c.answer)) << c.why;
    if (file_before) {
      EXPECT_EQ(test::read_file(h.config_file()), R"({"keep":true})") << c.why;
    }
    // Also holds where the folder itself is gone, since the listing is then empty.
    EXPECT_EQ(temporary_files(h), std::vector<std::string>{}) << c.why << ": left behind";
    shell::Store::forget_all_for_tests();
  }
}

// Something may already sit at the fixed name with .tmp appended. The write must succeed
// regardless and must leave that thing alone. Writes to /dev/full fail for lack of space, so
// following the link would show up as a failed command.
TEST_F(ConfigTest, LeftoversAtTheOldTemporaryNameDoNotBlock) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& tmp)> leave;
  } cases[] = {
      {"a folder", [](const fs::path& tmp) { fs::create_directories(tmp / "x"); }},
      {"a link to a full device, never written through",
       [](const fs::path& tmp) { fs::create_symlink("/dev/full", tmp); }},
      {"a file of an earlier crash", [](const fs::path& tmp) { test::write_file(tmp, "{\"half"); }},
  };
  for (const auto& c : cases) {
    AppHarness h;
    test::write_file(h.config_file(), R"({"keep":true})");
    const fs::path tmp = h.config_file().string() + ".tmp";
    c.leave(tmp);
    auto r = shell::call(*h.app, "write_config_atomically", Json{{"contents", R"({"new":1})"}});
    EXPECT_TRUE(r.ok) << c.why << ": " << r.value.dump();
    EXPECT_EQ(test::read_file(h.config_file()), R"({"new":1})") << c.why;
    // symlink_status looks at the link itself, where plain exists would follow it to the device.
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp))) << c.why << ": not ours to remove";
    shell::Store::forget_all_for_tests();
  }
}

// Each check parses the file and not the store, so a value that was only set in memory would not
// pass. The key is one flat name with a dot in it, not an object within an object.
TEST_F(ConfigTest, ApiBaseUrlIsSavedAtOnce) {
  AppHarness h;
  ASSERT_TRUE(set_api_base_url(*h.app, std::string("http://127.0.0.1:4321")).has_value());
  EXPECT_EQ(Json::parse(test::read_file(h.config_file()))["api.baseUrl"], "http://127.0.0.1:4321");
  // No value removes the key instead of storing null.
  ASSERT_TRUE(set_api_base_url(*h.app, std::nullopt).has_value());
  EXPECT_FALSE(Json::parse(test::read_file(h.config_file())).contains("api.baseUrl"));
  // Removing an absent key still saves and succeeds.
  ASSERT_TRUE(set_api_base_url(*h.app, std::nullopt).has_value());
  EXPECT_EQ(mode_of(h.config_file()), 0600u);
}

// The same injected faults as for the command, but through the store's own save. The store must
// keep its unsaved change so that saving again can succeed.
TEST_F(ConfigTest, AFailedSaveKeepsTheOldFileWhole) {
  struct Case {
    const char* why;
    platform::ReplaceStep step;
    int error;
  } cases[] = {
      {"disk full while writing", platform::ReplaceStep::Write, ENOSPC},
      {"the sync fails", platform::ReplaceStep::Sync, EIO},
      {"the rename fails", platform::ReplaceStep::Rename, EXDEV},
  };
  for (const auto& c : cases) {
    AppHarness h;
    test::write_file(h.config_file(), R"({"pairing":"secret"})");
    auto store = *open_config_store(*h.app);
    store->set("theme", "dark");
    // Armed only after the store is open and changed, so that it hits the save below. It applies
    // to one replacement, which is why the second save goes through.
    platform::fail_next_replace_for_tests(h.config_file(), c.step, c.error);
    EXPECT_FALSE(store->save().has_value()) << c.why;
    EXPECT_EQ(test::read_file(h.config_file()), R"({"pairing":"secret"})") << c.why;
    EXPECT_EQ(temporary_files(h), std::vector<std::string>{}) << c.why;
    ASSERT_TRUE(store->save().has_value()) << c.why;
    // The retried save writes all entries, so the key that came from the old file is still there
    // beside the new one.
    EXPECT_EQ(Json::parse(test::read_file(h.config_file())).value("pairing", ""), "secret") << c.why;
    shell::Store::forget_all_for_tests();
  }
}

TEST_F(ConfigTest, ASaveCutShortByAFullDiskLeavesTheOldFile) {
  // A real short write: a file-size limit (which binds root too) in a child process, so nothing
  // else of this test program is limited. The child starts before any store or app exists here.
  test::TempDir d;
  const auto file = d.path / "app_config.json";
  test::write_file(file, R"({"pairing":"secret","theme":"dark"})");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Only the child gets past this check. It leaves through _exit in each branch, so it never runs
  // the rest of the tests or the parent's exit handlers.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // No file may grow past 200 bytes. With SIGXFSZ ignored, going over the limit makes the write
    // fail with an error instead of killing the process. The old text is shorter than that, and
    // the 4096-byte value is far longer.
    rlimit lim{200, 200};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto store = shell::Store::open(file);
    // Exit code 2 means that the store did not open, 1 that the save wrongly succeeded, and 0 that
    // it failed as expected.
    if (!store) ::_exit(2);
    (*store)->set("big", std::string(4096, 'x'));
    ::_exit((*store)->save().has_value() ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the save did not fail";
  EXPECT_EQ(test::read_file(file), R"({"pairing":"secret","theme":"dark"})");
}

// The file starts readable by everyone, at 0644, to show that a save does not take over the old
// mode. The settings already in it must be kept.
TEST_F(ConfigTest, SavedFileIsOwnerOnlyWhateverWasThere) {
  AppHarness h;
  test::write_file(h.config_file(), R"({"a":1})");
  ::chmod(h.config_file().c_str(), 0644);
  auto store = *open_config_store(*h.app);
  store->set("b", 2);
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(mode_of(h.config_file()), 0600u);
  EXPECT_EQ(Json::parse(test::read_file(h.config_file())), (Json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(temporary_files(h), std::vector<std::string>{});
}

// A file that cannot be used must not stop the program or be lost: it is renamed, the store starts
// empty and a warning tells of it. The last row is one level too deep; the test at the end of the
// file covers the limit itself.
TEST_F(ConfigTest, BrokenFileIsSetAsideAndStoreStartsEmpty) {
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"not JSON", "{ this is not json"},
      {"nested 100,000 levels deep", nested(100000)},
      {"one level past the limit", nested(shell::kMaxSettingsDepth + 1)},
  };
  for (const auto& c : cases) {
    AppHarness h;
    test::write_file(h.config_file(), c.text);
    auto store = open_config_store(*h.app);
    ASSERT_TRUE(store.has_value()) << c.why;
    EXPECT_EQ((*store)->size(), 0u) << c.why;
    EXPECT_FALSE(fs::exists(h.config_file())) << c.why;
    int aside = 0;
    for (const auto& e : fs::directory_iterator(h.config_dir())) {
      // rfind from position 0 matches only at the start of the name, so this is a prefix test;
      // whatever follows the prefix may vary.
      if (e.path().filename().string().rfind("app_config.json.corrupt-", 0) == 0) {
        ++aside;
        // The bytes are kept as they were, so the user's settings can still be recovered by hand.
        EXPECT_EQ(test::read_file(e.path()), c.text) << c.why;
      }
    }
    EXPECT_EQ(aside, 1) << c.why;
    auto warning = (*store)->take_open_warning();
    ASSERT_TRUE(warning.has_value()) << c.why;
    EXPECT_NE(warning->find("set aside"), std::string::npos) << c.why;
    shell::Store::forget_all_for_tests();
  }
}

// What a start makes of the path when something other than a settings file sits there: the store
// opens empty at once and the thing is set aside. Each open runs in a child with a time and memory
// bound, since the fault is a start that never ends or reads a device without end.
TEST_F(ConfigTest, SpecialFilesAreSetAsideAndTheStoreOpens) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> make;
    fs::file_type aside_type;  // none: the file is read, not set aside
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
      {"a valid object far larger than any settings",
       [](const fs::path& p) { test::write_file(p, "{\"k\":\"" + std::string(8 << 20, 'x') + "\"}"); },
       fs::file_type::regular},
      {"a settings file", [](const fs::path& p) { test::write_file(p, R"({"k":"v"})"); }, fs::file_type::none},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    const auto file = d.path / "app_config.json";
    c.make(file);
    // Carries the child's report to the parent; the end of the stream also tells the parent that
    // the child is done.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      // One GiB of address space. Reading /dev/zero into memory without a bound then fails in the
      // child instead of using up the machine's memory.
      rlimit lim{1ul << 30, 1ul << 30};
      ::setrlimit(RLIMIT_AS, &lim);
      auto store = shell::Store::open(file);
      // The entries come first, then a newline and the warning, if there is one. A store that
      // opens normally therefore reports its JSON and an empty second line.
      std::string report = store ? (*store)->entries().dump() + "\n" + (*store)->take_open_warning().value_or("")
                                 : "error: " + store.error().chain();
      (void)!::write(out[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(out[1]);
    // The parent has closed its own copy of the write end by now. While that stayed open, read
    // could not report the end of the stream and the loop would run to its deadline.
    std::string report;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (std::chrono::steady_clock::now() < until) {
      // Waits in slices of 100 ms, so the 20 s deadline is checked even when the child writes
      // nothing.
      pollfd pfd{out[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
          ended = true;
          break;
        }
        report.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(out[0]);
    // A child that hangs must be killed first, or the waitpid below would block forever. The
    // assertions come after it, so a failing case leaves no process behind.
    if (!ended) ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(ended) << c.why << ": the open did not end";
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.why << ": " << report;

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(d.path)) {
      if (e.path().filename().string().rfind("app_config.json.corrupt-", 0) == 0) aside.push_back(e.path());
    }
    if (c.aside_type == fs::file_type::none) {
      EXPECT_EQ(report, "{\"k\":\"v\"}\n") << c.why;
      EXPECT_TRUE(aside.empty()) << c.why;
      continue;
    }
    EXPECT_EQ(report.substr(0, 3), "{}\n") << c.why << ": " << report;
    EXPECT_NE(report.find("set aside as"), std::string::npos) << c.why << ": " << report;
    // Asks about the path itself and not a link's target: nothing at all may be left under the
    // settings name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.why;
    ASSERT_EQ(aside.size(), 1u) << c.why;
    // The thing is moved, not copied or followed: a link to /dev/zero is set aside as a link, and
    // a FIFO as a FIFO.
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.aside_type) << c.why;
  }
}

// The accepted side of the limit: exactly the maximum depth is read normally, without a warning,
// while one level more is set aside.
TEST_F(ConfigTest, ValuesAtTheDepthLimitAreRead) {
  AppHarness h;
  test::write_file(h.config_file(), nested(shell::kMaxSettingsDepth));
  auto store = open_config_store(*h.app);
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE((*store)->has("k"));
  EXPECT_FALSE((*store)->take_open_warning().has_value());
}

}  // namespace
}  // namespace dz
