// Console mode: the server's output passed through as it comes, its exit code, its environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "src/startup/console_mode.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::ScopedEnv;

// Runs run_cli with a chosen program in the server's place and checks the output, exit code,
// arguments and environment that come through. run_console does the setup: it links the program
// into a temporary resource folder, points this process's standard output and error at files, and
// returns a Captured. Most tests use a small probe program whose first argument selects its
// behaviour. When the build names a real server, a last test runs that one, up to killing it while
// it serves.
struct Captured {
  // Stays -1 when run_cli returns an error, in which case error holds the message.
  int code = -1;
  std::string out, err;
  std::optional<std::string> error;
};

// Runs console mode with the server program `program` and the launch arguments, capturing our
// own standard output and error, where the server's output goes.
Captured run_console(const fs::path& program, const std::vector<std::string>& args, bool ffmpeg = false) {
  AppHarness h;
  // The harness supplies only the paths here. A second App is made below, since the launch
  // arguments are given to its constructor.
  const auto res = *h.app->paths().resource_dir;
  fs::create_directories(res);
  // The link carries the file name the server is looked up by, so run_cli starts the given program
  // instead.
  fs::create_symlink(program, res / "zovuredavo-rarezovavi-dazavi");
  // An empty file is enough: its presence in the resource folder makes run_cli pass its path on.
  if (ffmpeg) test::write_file(res / "ffmpeg", "");
  std::vector<std::string> argv{"/opt/dz/dividavido-zavozaduzo"};
  argv.insert(argv.end(), args.begin(), args.end());
  shell::App app(std::make_unique<shell::HeadlessHost>(), h.app->paths(), argv);

  const auto out_path = h.dir.path / "out", err_path = h.dir.path / "err";
  // Text still in the stdio buffers would otherwise be written after the switch and end up in the
  // capture files.
  fflush(stdout);
  fflush(stderr);
  // Copies of the real streams, needed to put them back. The redirection holds for the whole
  // process, so other threads' output goes to the files too until then.
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  auto r = run_cli(app);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {saved_out, saved_err, out_fd, err_fd}) ::close(fd);
  Captured c;
  if (r)
    c.code = *r;
  else
    c.error = r.error().message();
  // Read before returning, while the harness and its directory still exist.
  c.out = test::read_file(out_path);
  c.err = test::read_file(err_path);
  return c;
}

// The path comes from the build as a macro. The probe's modes used here are exit, signal, crlf,
// flood, args and env.
const fs::path kProbe = DZ_OUTPUT_PROBE;

// A normal exit passes its code through, up to 255. Death by a signal gives 128 plus its number,
// as shells report it, so signal 9 gives 137.
TEST(ConsoleMode, ExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"exit", "0"}, 0},         {{"exit", "3"}, 3},           {{"exit", "255"}, 255},
      {{"signal", "9"}, 128 + 9}, {{"signal", "15"}, 128 + 15}, {{"signal", "11"}, 128 + 11},
  };
  for (const auto& c : cases) {
    auto r = run_console(kProbe, c.args);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1];
    if (c.args[0] == "exit") {
      EXPECT_EQ(r.out, "out line\n");
      EXPECT_EQ(r.err, "err line\n");  // "\r\n" becomes "\n"
    } else {
      EXPECT_EQ(r.out, "before\n");
    }
  }
}

TEST(ConsoleMode, LineEndsAndBytesAsTheyCome) {
  auto r = run_console(kProbe, {"crlf"});
  EXPECT_EQ(r.code, 0);
  // A carriage return within a line is kept, so "three\rstill three" reaches the output as one
  // line.
  EXPECT_EQ(r.out, "one\ntwo\nthree\rstill three\r\nlast\n");
}

TEST(ConsoleMode, BadBytesDoNotStopTheFlow) {
  constexpr int kLines = 100000;
  auto r = run_console(kProbe, {"flood", std::to_string(kLines)});
  EXPECT_EQ(r.code, 0);  // had we stopped reading, the server would have died of SIGPIPE
  // The bytes ff and fe are never valid in UTF-8, and they must arrive unchanged at the very
  // start.
  ASSERT_EQ(r.out.rfind("bad \xff\xfe line\n", 0), 0u);
  // One newline for the bad line and one for each numbered line; the search below for number 99999
  // shows that the tail was not lost.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kLines + 1);
  EXPECT_NE(r.out.find("line 99999\n"), std::string::npos);
}

TEST(ConsoleMode, ArgumentsAndEnvironment) {
  // An argument with a space stays one argument, and an empty one is not dropped.
  auto args = run_console(kProbe, {"args", "-x", "two words", ""});
  EXPECT_EQ(args.out, "[-x]\n[two words]\n[]\n");
  // Set in this process, yet the probe must report it unset: console mode does not hand this
  // variable down.
  ScopedEnv backend("GGML_BACKEND_PATH", "/somewhere/libggml-cuda.so");
  auto without = run_console(kProbe, {"env", "GGML_BACKEND_PATH", "VIRE_SERVER_FFMPEG_PATH"});
  EXPECT_EQ(without.out, "GGML_BACKEND_PATH unset\nVIRE_SERVER_FFMPEG_PATH unset\n");
  auto with = run_console(kProbe, {"env", "VIRE_SERVER_FFMPEG_PATH"}, true);
  // The value must begin with a slash, so the server gets an absolute path.
  EXPECT_NE(with.out.find("VIRE_SERVER_FFMPEG_PATH=/"), std::string::npos) << with.out;
  EXPECT_NE(with.out.find("/resources/ffmpeg\n"), std::string::npos) << with.out;
}

TEST(ConsoleMode, FailuresAreErrorsNotExitCodes) {
  test::TempDir d;
  test::write_file(d.path / "not-a-program", "just text");
  auto r = run_console(d.path / "not-a-program", {"serve"});
  ASSERT_TRUE(r.error.has_value());
  // Only the start is compared, as the rest gives the reason for the failure.
  EXPECT_EQ(r.error->rfind("failed to spawn server: ", 0), 0u) << *r.error;

  // A server built beside this test program would be found (and run): nothing is missing then.
  if (fs::exists(fs::read_symlink("/proc/self/exe").parent_path() / "zovuredavo-rarezovavi-dazavi")) return;
  AppHarness h;
  // Keeps a server installed on the machine from being found through PATH.
  ScopedEnv path("PATH", "/nonexistent");
  shell::App app(std::make_unique<shell::HeadlessHost>(), h.app->paths(), {"/x/dz", "serve"});
  auto missing = run_cli(app);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "zovuredavo-rarezovavi-dazavi binary not found");
}

// Only the first argument counts. Lower-case letters, digits, "_" and "-" pass, up to 32
// characters; a capital, a space, a leading option, an empty or a longer name becomes "other".
TEST(ConsoleMode, SubcommandNames) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"serve", "--port", "0"}, "serve"},
      {{"pull"}, "pull"},
      {{"--help"}, "other"},
      {{"Serve"}, "other"},
      {{std::string(32, 'a')}, std::string(32, 'a')},
      {{std::string(33, 'a')}, "other"},
      {{"a_b-9"}, "a_b-9"},
      {{"a b"}, "other"},
      {{""}, "other"},
      {{}, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_subcommand(c.args), c.want);
}

#ifdef DZ_SERVER_PROGRAM
// The real transcription server behind console mode.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  std::error_code ec;
  // Linux lists children under the thread that created them. The server is started from a second
  // thread, so each thread's list has to be read.
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "children");
    pid_t p;
    while (in >> p) out.push_back(p);
  }
  return out;
}

// Writes a mono 16-bit PCM file at 16 kHz holding a quiet sine tone. Two seconds make 32000
// samples, so data is 64000 bytes and the RIFF size 64036. Numbers go out in the machine's byte
// order, which must be little-endian for a valid WAV.
void write_test_wav(const fs::path& p, int seconds) {
  const uint32_t rate = 16000, n = rate * static_cast<uint32_t>(seconds), data = n * 2;
  std::ofstream out(p, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  // In order: chunk size, PCM format, one channel, sample rate, bytes per second, bytes per frame,
  // bits per sample. The comma operator keeps the writes in this sequence.
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out << "data";
  u32(data);
  for (uint32_t i = 0; i < n; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000.0 * std::sin(i * 0.05))));
}

// Whether the process holds a listening TCP socket (its socket inodes against /proc/net/tcp).
bool listens(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec).string();
    // Cuts the number out of a link such as "socket:[12345]": 8 characters in front and the
    // closing bracket go, leaving "12345".
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // 0A is the kernel's hexadecimal code for a listening socket.
      if (state == "0A" && inodes.count(inode)) return true;
    }
  }
  return false;
}

TEST(ConsoleMode, RealServer) {
  auto help = run_console(DZ_SERVER_PROGRAM, {"--help"});
  ASSERT_FALSE(help.error) << *help.error;
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("serve"), std::string::npos) << help.out;

  // The server starts and then fails on its own, so this must come back as a non-zero exit code
  // and not as an error from run_cli.
  auto bad = run_console(DZ_SERVER_PROGRAM, {"zavozaduzo", "/nonexistent.wav", "--model", "/nonexistent.bin"});
  ASSERT_FALSE(bad.error);
  EXPECT_NE(bad.code, 0);
  EXPECT_FALSE(bad.err.empty());

  // A transcription in the terminal, with a generated model.
  test::TempDir d;
  const auto model = d.path / "model.bin", wav = d.path / "speech.wav";
  const std::string gen = std::string("python3 ") + DZ_SOURCE_DIR +
                          "/tests/fixtures/make_model.py --kind tiny-test --seed 1 --out " + model.string();
  // Needs python3 on the machine; the fixed seed keeps the generated model the same between runs.
  ASSERT_EQ(std::system(gen.c_str()), 0);
  write_test_wav(wav, 2);
  auto run = run_console(DZ_SERVER_PROGRAM, {"zavozaduzo", wav.string(), "--model", model.string(), "--temperature-inc",
                                             "0", "--max-tokens", "4", "--no-gpu"});
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.code, 0) << run.err;

  // A server killed by a signal: 128 + the signal. The state lives on the heap so that a runner
  // left behind after a failed search touches nothing of this test.
  auto serve_result = std::make_shared<Captured>();
  // run_console returns only when the server has ended, so it needs a thread of its own while this
  // one finds and kills the server.
  std::thread runner([serve_result] { *serve_result = run_console(DZ_SERVER_PROGRAM, {"serve", "--port", "0"}); });
  // The plain program picks a CPU build and execs it: any of them in the same folder counts.
  const fs::path server_dir = fs::path(DZ_SERVER_PROGRAM).parent_path();
  const std::string server_name = fs::path(DZ_SERVER_PROGRAM).filename().string();
  pid_t server = -1;
  // Looks every 50 ms, 1200 times at most: about a minute of waiting.
  for (int i = 0; i < 1200 && server < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (pid_t p : children_of_this_process()) {
      std::error_code ec;
      const auto exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
      // A child that has not yet executed the server still shows this test's own program here and
      // does not match.
      if (!ec && exe.parent_path() == server_dir && exe.filename().string().rfind(server_name, 0) == 0) server = p;
    }
  }
  if (server < 0) {
    // Destroying a thread that is neither joined nor detached would end the whole test program.
    runner.detach();
    FAIL() << "the server did not start";
  }
  // Kill it only once it listens: on a loaded machine the start alone can take longer than any fixed wait.
  for (int i = 0; i < 1200 && !listens(server); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::kill(server, SIGKILL);
  // The result may be read only after this, when the runner has finished writing it.
  runner.join();
  const Captured& serve = *serve_result;
  EXPECT_EQ(serve.code, 128 + SIGKILL);
  EXPECT_NE(serve.out.find("\"port\""), std::string::npos) << serve.out;
}
#endif

}  // namespace
}  // namespace dz
