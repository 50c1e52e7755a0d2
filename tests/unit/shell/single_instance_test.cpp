// The single-instance lock and hand-over, with real sockets in a private folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <condition_variable>
#include <cstring>
#include <filesystem>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/single_instance.hpp"

namespace dz::shell {
namespace {

namespace fs = std::filesystem;

// Drives the single-instance code with real lock files and Unix sockets, each test in a temporary
// folder named by process id and counter and removed at the end. A first acquire yields a primary,
// serve gives it a callback, and a later acquire on the same folder hands its Launch over, becomes
// primary itself or fails. The callback runs while the test thread waits inside acquire, so
// launches are gathered in a Received under its mutex. Two helpers play the other side by hand:
// one writes raw bytes to the socket, the other builds the descriptors a launcher passes on.
struct TempFolder {
  fs::path root = fs::temp_directory_path() / ("dz-si-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Declared after root because members are initialised in order. The constructor creates root
  // alone, so a test that wants this folder beforehand has to make it.
  fs::path folder = root / "com.dividavido.zavozaduzo";
  TempFolder() { fs::create_directories(root); }
  ~TempFolder() { fs::remove_all(root); }
  static inline int counter = 0;
};

// Shared by the serving side, which adds, and the test, which reads. Hold m while reading launches
// if a hand-over may still be running.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Launch> launches;
  void add(Launch l) {
    std::lock_guard lock(m);
    launches.push_back(std::move(l));
    cv.notify_all();
  }
};

TEST(SingleInstance, SecondLaunchHandsOverArgvAndCwd) {
  TempFolder t;
  auto first = acquire_single_instance(t.folder, {{"/usr/bin/app"}, "/"});
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(first->primary);
  EXPECT_FALSE(first->handed_over);
  struct stat st {};
  ASSERT_EQ(::stat(t.folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: acquire created this folder,
  // open to its owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Received got;
  // Serving has to start before the second acquire below, which runs on this same thread and
  // blocks until the primary answers.
  first->primary->serve([&](Launch l) { got.add(std::move(l)); });
  // The arguments would show a join on spaces, a URL mangled on the way or text cut at non-ASCII
  // bytes.
  const Launch second{{"/usr/bin/app", "dividavido://open?x=1", "spaced arg", "ünï"}, "/home/someone"};
  auto again = acquire_single_instance(t.folder, second);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_TRUE(again->handed_over);
  EXPECT_FALSE(again->primary);
  std::unique_lock lock(got.m);
  ASSERT_EQ(got.launches.size(), 1u);  // handed over means taken: the answer waits for it
  EXPECT_EQ(got.launches[0].argv, second.argv);
  EXPECT_EQ(got.launches[0].cwd, second.cwd);
}

TEST(SingleInstance, FolderIsMadePrivate) {
  TempFolder t;
  // The folder exists before the acquire and gets mode 0755 by chmod, since the mode given at
  // creation depends on the umask. The 0700 found afterwards therefore comes from acquire
  // tightening an existing folder.
  fs::create_directories(t.folder);
  ::chmod(t.folder.c_str(), 0755);
  auto first = acquire_single_instance(t.folder, {{"app"}, "/"});
  ASSERT_TRUE(first);
  struct stat st {};
  ::stat(t.folder.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in its place is refused rather than followed.
  TempFolder other;
  // The link's target is a real directory, so the refusal below comes from the link itself and not
  // from a dangling path.
  fs::create_directories(other.root / "elsewhere");
  fs::create_directory_symlink(other.root / "elsewhere", other.folder);
  EXPECT_FALSE(acquire_single_instance(other.folder, {{"app"}, "/"}));
}

TEST(SingleInstance, ExactlyOnePrimaryAmongSimultaneousLaunches) {
  TempFolder t;
  // Guards primaries and both counters. The callback takes the mutex in Received instead, so
  // serving cannot deadlock against a thread that holds this one.
  std::mutex m;
  std::vector<std::unique_ptr<SingleInstance>> primaries;
  Received got;
  int handed = 0, failed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      // Acquired before the lock is taken; under the lock the five launches would run one after
      // another and there would be no race to test.
      auto r = acquire_single_instance(t.folder, {{"app", std::to_string(i)}, "/"});
      std::lock_guard lock(m);
      // A result that is neither a primary nor handed over is counted nowhere, and would show as
      // totals that do not reach five.
      if (!r)
        ++failed;
      else if (r->primary) {
        r->primary->serve([&](Launch l) { got.add(std::move(l)); });
        // Moved out of the thread's local result, which dies with the lambda. Destroying the
        // primary there would free the lock and let a slower launch become a second one.
        primaries.push_back(std::move(r->primary));
      } else if (r->handed_over)
        ++handed;
    });
  }
  // After the joins no thread touches the counters and each hand-over has been answered, so the
  // totals are read without locks: 5 launches less 1 primary leaves 4.
  for (auto& th : threads) th.join();
  EXPECT_EQ(primaries.size(), 1u);
  EXPECT_EQ(handed, 4);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(got.launches.size(), 4u);
}

TEST(SingleInstance, StaleSocketOfAKilledInstanceIsTakenOver) {
  TempFolder t;
  {
    auto first = acquire_single_instance(t.folder, {{"app"}, "/"});
    ASSERT_TRUE(first && first->primary);
    // Release has to come before the bind below, which fails if a file already stands at the
    // socket path.
    first->primary->release();
    // What a killed process leaves: the socket file, nobody listening, the lock free.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (t.folder / "instance.sock").c_str());
    // Binding creates the socket file and closing the descriptor does not remove it. Without a
    // listen, a connection to it is refused, which is how the next launch finds it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto next = acquire_single_instance(t.folder, {{"app"}, "/"}, std::chrono::milliseconds(500));
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_TRUE(next->primary);
}

TEST(SingleInstance, ReleasedLockCanBeTakenByARelaunch) {
  TempFolder t;
  auto first = acquire_single_instance(t.folder, {{"app"}, "/"});
  ASSERT_TRUE(first && first->primary);
  // The object itself lives on to the end of the test, so it is release, not destruction, that
  // lets the second acquire win.
  first->primary->release();
  auto second = acquire_single_instance(t.folder, {{"app"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->primary);
}

// A client that speaks the wire format by hand.
bool send_raw(const fs::path& sock, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  // The result is unused because a refusal shows in the answer. Shutting down the sending side
  // next gives the server an end of stream, which the truncated case needs, while the answer can
  // still be read.
  [[maybe_unused]] auto w = ::write(fd, bytes.data(), bytes.size());
  ::shutdown(fd, SHUT_WR);
  char c = 0;
  // One byte 'k' means taken. Any other byte, an end of stream or a read error counts as refused.
  const bool acked = ::read(fd, &c, 1) == 1 && c == 'k';
  ::close(fd);
  return acked;
}

TEST(SingleInstance, MalformedMessagesAreRefusedWithoutACallback) {
  TempFolder t;
  auto first = acquire_single_instance(t.folder, {{"app"}, "/"});
  ASSERT_TRUE(first && first->primary);
  Received got;
  first->primary->serve([&](Launch l) { got.add(std::move(l)); });
  // Builds a message as a four-byte big-endian length followed by the body. The length is passed
  // separately so that it can disagree with the body: 100 becomes the bytes 0, 0, 0, 100 in front
  // of nine characters in the truncated case.
  auto framed = [](const std::string& body, uint32_t n) {
    std::string out(4, '\0');
    out[0] = char(n >> 24), out[1] = char(n >> 16), out[2] = char(n >> 8), out[3] = char(n);
    return out + body;
  };
  // The first three lengths (4, 14 and 22) match their bodies exactly, so those rows are refused
  // for their content. The others have a length that is zero or promises more than is sent; 2u <<
  // 20 announces 2097152 bytes.
  struct Case {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"not json", framed("nope", 4)},
      {"no cwd", framed(R"({"argv":["a"]})", 14)},
      {"argument not text", framed(R"({"argv":[1],"cwd":"/"})", 22)},
      {"too long", framed("", 2u << 20)},
      {"empty", framed("", 0)},
      {"truncated", framed(R"({"argv":[)", 100)},
  };
  for (const auto& c : cases) EXPECT_FALSE(send_raw(first->primary->socket_path(), c.bytes)) << c.why;
  // A good message after six bad ones shows that the server still runs, and that send_raw can get
  // a 'k' at all. encode_launch supplies its own length prefix.
  EXPECT_TRUE(send_raw(first->primary->socket_path(), encode_launch({{"ok"}, "/"})));
  std::lock_guard lock(got.m);
  ASSERT_EQ(got.launches.size(), 1u);
  EXPECT_EQ(got.launches[0].argv, std::vector<std::string>{"ok"});
}

TEST(SingleInstance, AnEndingInstanceKeepsItsLockUntilItIsGone) {
  TempFolder t;
  auto first = acquire_single_instance(t.folder, {{"/usr/bin/app"}, "/"});
  ASSERT_TRUE(first && first->primary);
  Received got;
  first->primary->serve([&](Launch l) { got.add(std::move(l)); });
  // Ending: no launch is taken any more, and none becomes a second primary while the lock is held.
  first->primary->stop_serving();
  // The primary object still exists and holds the lock, so this launch can neither hand over nor
  // take over, and gives up after its 300 ms.
  auto during = acquire_single_instance(t.folder, {{"/usr/bin/app", "late"}, "/"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(during.has_value()) << "a launch during the end was taken or became primary";
  {
    std::lock_guard lock(got.m);
    EXPECT_TRUE(got.launches.empty());
  }
  // Once the ending instance is gone, a launch that waited for it becomes the primary.
  std::thread gone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    first->primary.reset();
  });
  // Starts waiting while the lock is still held; the thread frees it after about 200 ms, well
  // inside the five seconds allowed.
  auto after = acquire_single_instance(t.folder, {{"/usr/bin/app"}, "/"}, std::chrono::seconds(5));
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable would end the whole test program.
  gone.join();
  ASSERT_TRUE(after) << after.error().chain();
  EXPECT_TRUE(after->primary);
  EXPECT_FALSE(after->handed_over);
}

// What the launcher leaves open across exec: the held lock and the listening socket, made here by
// hand so that the adopted instance is their only owner.
struct Inherited {
  int lock_fd = -1, listen_fd = -1;
  Inherited(const fs::path& folder, const fs::path& socket_path) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    // Opened without O_CLOEXEC, like the socket below, because these descriptors stand for ones
    // that survived an exec. The adopting side has to set the flag itself.
    lock_fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(lock_fd, LOCK_EX | LOCK_NB);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd, 4);
  }
  // The value of the environment variable: lock descriptor first, then the listening socket, such
  // as "5,6".
  std::string names() const { return std::to_string(lock_fd) + "," + std::to_string(listen_fd); }
};

TEST(SingleInstance, TheInstanceAProgramInheritsServesLaterLaunches) {
  TempFolder t;
  Inherited held(t.folder, t.folder / "instance.sock");
  ::setenv(kInheritedInstanceVariable, held.names().c_str(), 1);
  auto adopted = adopt_inherited_instance(t.folder);
  EXPECT_EQ(std::getenv(kInheritedInstanceVariable), nullptr) << "a child of the program would inherit it";
  ASSERT_TRUE(adopted);
  // With the flag set, a program started later by this one does not get the lock or the socket.
  for (int fd : {held.lock_fd, held.listen_fd}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  Received got;
  adopted->serve([&](Launch l) { got.add(std::move(l)); });
  auto later = acquire_single_instance(t.folder, {{"app", "--dictation", "toggle"}, "/"});
  ASSERT_TRUE(later) << later.error().chain();
  EXPECT_TRUE(later->handed_over);
  std::lock_guard lock(got.m);
  ASSERT_EQ(got.launches.size(), 1u);
  EXPECT_EQ(got.launches[0].argv, (std::vector<std::string>{"app", "--dictation", "toggle"}));
}

TEST(SingleInstance, AnInheritedNameThatIsNotThisInstanceIsIgnored) {
  TempFolder t;
  // An open, valid descriptor that is not the lock file, so its row is refused for what it points
  // to.
  const int devnull = ::open("/dev/null", O_RDONLY);
  TempFolder elsewhere;
  Inherited other(elsewhere.folder, elsewhere.folder / "instance.sock");  // another folder's instance
  fs::create_directories(t.folder);
  Inherited wrong_socket(t.folder, t.folder / "other.sock");  // this lock, a socket elsewhere
  struct Case {
    const char* why;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"one number", "3"},
      {"not numbers", "a,b"},
      {"the same twice", "3,3"},
      {"closed descriptors", "900,901"},
      {"not a lock", std::to_string(devnull) + "," + std::to_string(other.listen_fd)},
      {"another folder's", other.names()},
      {"another socket", wrong_socket.names()},
  };
  // Each refusal must also clear the variable. The last row names a descriptor that really holds
  // this folder's lock, so refusing it has to free that lock as well.
  for (const auto& c : cases) {
    ::setenv(kInheritedInstanceVariable, c.value.c_str(), 1);
    EXPECT_FALSE(adopt_inherited_instance(t.folder)) << c.why;
    EXPECT_EQ(std::getenv(kInheritedInstanceVariable), nullptr) << c.why;
  }
  // The lock it held was let go, so the usual start takes it.
  auto next = acquire_single_instance(t.folder, {{"app"}, "/"}, std::chrono::milliseconds(500));
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_TRUE(next->primary);
  ::close(devnull);
}

// What a later launch from a folder of its own hands over: the files it names, made absolute.
TEST(SingleInstance, RelativePathsAreHandedOverAbsolute) {
  TempFolder t;
  const fs::path home = t.root / "home";
  fs::create_directories(home / "talks" / "day one");
  fs::create_directories(t.root / "real");
  fs::create_directory_symlink(t.root / "real", home / "linked");
  std::ofstream(t.root / "real" / "take.wav") << "x";
  fs::create_symlink(t.root / "real" / "take.wav", home / "talks" / "alias.wav");
  std::ofstream(home / "talks" / "notes:2.wav") << "x";
  const fs::path cwd = home / "talks";
  // The temporary directory may itself be reached through a link, so the expected paths are built
  // from resolved ones.
  const std::string real = fs::canonical(t.root / "real").string();
  const std::string canon_home = fs::canonical(home).string();
  // The folder part is resolved through links and the last name is kept. From home/talks,
  // "../linked/take.wav" goes up to home, through the link, and ends as take.wav in real. Options,
  // a lone dash, URLs, absolute paths and empty text come back unchanged.
  struct Row {
    std::string arg, want;
  } rows[] = {
      {"../x.wav", canon_home + "/x.wav"},  // the case that reached the wrong folder
      {"day one/b.mp3", canon_home + "/talks/day one/b.mp3"},
      {"./c.wav", canon_home + "/talks/c.wav"},
      {"missing/d.wav", canon_home + "/talks/missing/d.wav"},  // no such folder: still this launch's
      {"../linked/take.wav", real + "/take.wav"},
      {"alias.wav", canon_home + "/talks/alias.wav"},      // a linked file keeps its name
      {"notes:2.wav", canon_home + "/talks/notes:2.wav"},  // looks like a scheme, but is a file here
      {"..", canon_home},
      {"/abs/e.wav", "/abs/e.wav"},
      {"--hidden", "--hidden"},
      {"-", "-"},
      {"dividavido://download?url=x", "dividavido://download?url=x"},
      {"file:///tmp/f%20g.wav", "file:///tmp/f%20g.wav"},
      {"", ""},
  };
  for (const auto& r : rows) {
    // The program path is relative and contains a slash on purpose: it would be rewritten too if
    // the first element were treated like the rest.
    const auto got = absolute_path_arguments({"bin/app", r.arg}, cwd);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "bin/app") << "the program path is not a file of the launch";
    EXPECT_EQ(got[1], r.want) << r.arg;
  }
  // Without a working directory there is nothing to resolve against.
  EXPECT_EQ(absolute_path_arguments({"app", "a.wav"}, ""), (std::vector<std::string>{"app", "a.wav"}));
}

}  // namespace
}  // namespace dz::shell
