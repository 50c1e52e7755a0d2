// Atomic file replacement: the new contents and mode, the old file kept whole on every failure,
// nothing left behind, and readers and writers at the same time.
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace dz::platform {
namespace {

namespace fs = std::filesystem;

// Exercises replace_file_atomically on real files, with a throwaway folder for each case. A test
// usually writes an old file, makes the call, then compares the result, the target's contents and
// the list of names in the folder. Failures come either from fail_next_replace_for_tests, armed
// just before the call it should hit, or from conditions the kernel itself refuses. The last test
// sets one reader against several writers and counts reads that match no whole version.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp fills in the six X characters in place, so the template has to be a writable string,
    // and dir copies the name before t goes.
    std::string t = "/tmp/dz-atomic-XXXXXX";
    dir = ::mkdtemp(t.data());
  }
  ~Scratch() {
    // The error_code form keeps a failed cleanup from throwing out of the destructor, which would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The names in the folder: a temporary file left behind shows here.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened comes back as an empty string too, so empty contents alone do not
  // prove that the file exists.
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next step looks at it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits. If stat fails,
  // st stays zeroed and the result is 0, which no case expects.
  return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesWithTheGivenMode) {
  struct Case {
    const char* why;
    // No value means that the target does not exist before the call.
    std::optional<std::string> before;
    std::string contents;
    mode_t mode;
  } cases[] = {
      {"new file, owner only", std::nullopt, R"({"a":1})", 0600},
      {"over a world-readable file, owner only", "old text that is longer", "new", 0600},
      {"readable by all", "old", std::string(1 << 20, 'z'), 0644},
      {"empty contents", "old", "", 0644},
  };
  // The umask belongs to the whole process. A fixed 022 takes nothing from 0600 or 0644, while a
  // stricter one inherited from the shell, such as 077, could turn 0644 into 0600.
  const mode_t old_umask = ::umask(022);
  for (const auto& c : cases) {
    Scratch s;
    const auto target = s.dir / "app_config.json";
    // The old file gets 0666, which no case asks for, so a mode carried over from it would show.
    if (c.before) {
      write(target, *c.before);
      ::chmod(target.c_str(), 0666);
    }
    auto r = replace_file_atomically(target, c.contents, c.mode);
    ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().cause.chain();
    EXPECT_EQ(read(target), c.contents) << c.why;
    EXPECT_EQ(mode_of(target), c.mode) << c.why;
    EXPECT_EQ(s.names(), std::set<std::string>{"app_config.json"}) << c.why;
  }
  ::umask(old_umask);
}

TEST(AtomicFile, EveryFailureKeepsTheOldFileAndLeavesNothing) {
  struct Case {
    ReplaceStep step;
    int error;
    const char* message;
  } cases[] = {
      {ReplaceStep::Create, EMFILE, "could not create a temporary file for {}"},
      {ReplaceStep::Write, ENOSPC, "could not write {}"},
      {ReplaceStep::Sync, EIO, "could not sync {}"},
      {ReplaceStep::Rename, EXDEV, "could not replace {}"},
  };
  for (const auto& c : cases) {
    Scratch s;
    const auto target = s.dir / "app_config.json";
    write(target, "old and whole");
    fail_next_replace_for_tests(target, c.step, c.error);
    auto r = replace_file_atomically(target, "new", 0600);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().step, c.step) << c.message;
    // The text must be that of the injected errno, so the cause has to survive the cleanup that
    // follows the failure.
    EXPECT_EQ(r.error().cause.message(), std::strerror(c.error)) << c.message;
    std::string want = c.message;
    // Puts the path in the placeholder: "could not write {}" becomes "could not write " and the
    // full target path.
    want.replace(want.find("{}"), 2, target.string());
    EXPECT_EQ(r.error().describe(target).message(), want);
    EXPECT_EQ(read(target), "old and whole") << c.message;
    EXPECT_EQ(s.names(), std::set<std::string>{"app_config.json"}) << c.message << ": temporary file left";
    // The failure was for one call only.
    ASSERT_TRUE(replace_file_atomically(target, "later", 0600).has_value());
    EXPECT_EQ(read(target), "later");
  }
  // A failed folder sync comes after the rename: the new file is in place, and that is said.
  Scratch s;
  // There is no old file here, so finding "new" afterwards can only come from the rename having
  // happened.
  fail_next_replace_for_tests(s.dir / "f", ReplaceStep::SyncFolder, EIO);
  auto r = replace_file_atomically(s.dir / "f", "new", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, ReplaceStep::SyncFolder);
  EXPECT_EQ(read(s.dir / "f"), "new");
}

TEST(AtomicFile, RealFailures) {
  {
    // A folder in the target's place cannot be renamed over; the temporary file must go.
    Scratch s;
    fs::create_directories(s.dir / "app_config.json" / "x");
    auto r = replace_file_atomically(s.dir / "app_config.json", "{}", 0600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, ReplaceStep::Rename);
    // Only the top level is listed, so the folder with x inside counts as one name and a temporary
    // file beside it would be a second.
    EXPECT_EQ(s.names(), std::set<std::string>{"app_config.json"});
  }
  {
    Scratch s;
    auto r = replace_file_atomically(s.dir / "missing" / "f", "{}", 0600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, ReplaceStep::Create);
    EXPECT_EQ(r.error().cause.message(), std::strerror(ENOENT));
  }
  {
    // A disk that fills up during the write (a file-size limit works even for root), in a child
    // process so the limit binds nobody else.
    Scratch s;
    const auto target = s.dir / "app_config.json";
    write(target, "old and whole");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      // The 4096 bytes asked for cannot fit under 64. With SIGXFSZ ignored, crossing the limit
      // makes write fail with EFBIG instead of killing the child, which then reports by exit code
      // and skips the Scratch destructor, so the folder is still there for the parent.
      rlimit lim{64, 64};
      ::setrlimit(RLIMIT_FSIZE, &lim);
      auto r = replace_file_atomically(target, std::string(4096, 'n'), 0600);
      ::_exit(!r && r.error().step == ReplaceStep::Write && r.error().cause.message() == std::strerror(EFBIG) ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the write did not fail as a full disk does";
    EXPECT_EQ(read(target), "old and whole");
    EXPECT_EQ(s.names(), std::set<std::string>{"app_config.json"});
  }
}

TEST(AtomicFile, ALinkStaysALink) {
  Scratch s;
  fs::create_directory(s.dir / "dotfiles");
  write(s.dir / "dotfiles" / "real.json", "old");
  fs::create_symlink(s.dir / "dotfiles" / "real.json", s.dir / "app_config.json");
  ASSERT_TRUE(replace_file_atomically(s.dir / "app_config.json", "new", 0600).has_value());
  EXPECT_TRUE(fs::is_symlink(s.dir / "app_config.json"));
  EXPECT_EQ(read(s.dir / "dotfiles" / "real.json"), "new");
  EXPECT_EQ(s.names(), (std::set<std::string>{"app_config.json", "dotfiles"}));
}

TEST(AtomicFile, ReadersSeeOneWholeVersionWhileSeveralWrite) {
  Scratch s;
  const auto target = s.dir / "app_config.json";
  // Versions of different lengths, so a mix of two, or a part of one, shows.
  std::vector<std::string> versions;
  // Lengths run from 1000 to 16000 in steps of 3000, each version filled with its own letter from
  // 'a' to 'f'.
  for (int i = 0; i < 6; ++i) versions.push_back(std::string(1000 + i * 3000, static_cast<char>('a' + i)));
  // The file must exist before the reader starts, since a missing file reads as empty and would
  // count as torn.
  write(target, versions[0]);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, failures{0};
  std::thread reader([&] {
    while (!done) {
      const std::string got = read(target);
      if (std::find(versions.begin(), versions.end(), got) == versions.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        // At the same i the six writers hold six different versions; writer 2 at i = 5 writes
        // version 1.
        if (!replace_file_atomically(target, versions[static_cast<size_t>((w + i) % 6)], 0600)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader keeps reading for as long as anything is
  // being replaced.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "a reader saw a part or a mix";
  EXPECT_EQ(s.names(), std::set<std::string>{"app_config.json"});
}

}  // namespace
}  // namespace dz::platform
