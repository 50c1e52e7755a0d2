// The Linux sources for real: recording clients on the session's PulseAudio (a null sink's
// microphone), processes in /proc and X windows on the session's X server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "meeting-detect/detector.hpp"

namespace dz::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The session's recording client under another program name: /proc shows the copy's own path.
class MicClient {
 public:
  // Copies pacat into the test folder once per program name, then runs the copy as a child that
  // records from the device. A later client with the same name reuses the file, because copy_file
  // fails on an existing target.
  MicClient(const fs::path& dir, const std::string& program, const std::string& device,
            std::vector<std::string> properties = {}) {
    exe_ = dir / program;
    if (!fs::exists(exe_)) fs::copy_file("/usr/bin/pacat", exe_);
    std::vector<std::string> args = {exe_.string(), "--record", "--device=" + device, "--latency-msec=200"};
    for (auto& p : properties) args.push_back("--property=" + p);
    pid_ = ::fork();
    if (pid_ == 0) {
      // While recording, pacat writes raw samples to standard output. They are thrown away so they
      // don't mix with the test's own output.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      // execv wants an array of char pointers ended by a null. The pointers lead into args, which
      // the forked child holds as its own copy.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~MicClient() { stop(); }
  void stop() {
    // Also covers a failed fork, which leaves -1 here: kill with -1 would signal every process the
    // user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second stop, such as the destructor's after an explicit one, do nothing. Once
    // waitpid has reaped the child, its number may belong to another process.
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  const fs::path& exe() const { return exe_; }

 private:
  fs::path exe_;
  pid_t pid_ = -1;
};

// Polls the sources until `pred` holds over one pass, or 10 s passed.
bool eventually(MeetingSystem& sys, bool scan, const std::function<bool(const MeetingDetectionResult&)>& pred,
                MeetingDetectionResult* last = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  MeetingDetectionResult r;
  do {
    // One pass runs even if the deadline is already over, so r holds a real result when the loop
    // ends.
    r = detect_meeting_once(sys, scan);
    if (pred(r)) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  // Hands out the last pass even after a timeout, so the caller can look at what was seen. The
  // return value judges this same result again and takes no new look.
  if (last) *last = r;
  return pred(r);
}

// Counts the lines pactl prints, one per recording stream of the whole session, whoever owns it.
// wc prints 0 for no input, and a pipe that can't be opened or read also counts as 0.
int recording_streams() {
  FILE* p = ::popen("pactl list short source-outputs 2>/dev/null | wc -l", "r");
  int n = 0;
  if (p) {
    if (std::fscanf(p, "%d", &n) != 1) n = 0;
    ::pclose(p);
  }
  return n;
}

class LinuxSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, which would otherwise use a
    // null sys_.
    if (std::system("pactl info >/dev/null 2>&1") != 0) GTEST_FAIL() << "needs the session's PulseAudio";
    // The process id in the name keeps test processes running side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("meeting-detect-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    sys_ = make_linux_meeting_system();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::unique_ptr<MeetingSystem> sys_;
};

TEST_F(LinuxSources, RecordingClientsAreMicrophoneUsers) {
  struct Case {
    const char* why;
    std::string program;
    std::vector<std::string> properties;
    // Empty means that the microphone is busy but no meeting is reported.
    std::optional<MeetingSource> source;
  };
  const Case cases[] = {
      {"zoom by its executable", "zoom", {}, MeetingSource::Zoom},
      {"zoom whatever name it gives", "zoom", {"application.name=Video call"}, MeetingSource::Zoom},
      {"flatpak teams by its app id",
       "recorder",
       {"pipewire.access.portal.app_id=com.microsoft.Teams"},
       MeetingSource::Teams},
      {"a recorder that is no meeting app", "recorder", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so its destructor still ends the child when an ASSERT below leaves
    // the test early.
    MicClient client(dir_, c.program, "dz_mic", c.properties);
    MeetingDetectionResult r;
    // The child needs time to exec, connect and open its stream, so the first passes may find an
    // idle microphone.
    ASSERT_TRUE(eventually(
        *sys_, true, [](const auto& r) { return r.mic_busy; }, &r))
        << c.why;
    EXPECT_EQ(r.active, c.source.has_value()) << c.why;
    EXPECT_EQ(r.source, c.source) << c.why;
    EXPECT_FALSE(r.browser_on_mic) << c.why;
    auto users = sys_->microphone_users();
    // Holds only if the previous case's stream is gone, which the wait at the end of each round
    // makes sure of.
    ASSERT_EQ(users.size(), 1u) << c.why;
    // This case runs under the neutral name "recorder", so the app id in its properties is the one
    // thing that can tie it to Teams.
    if (c.source == MeetingSource::Teams) {
      EXPECT_EQ(users[0].package_id, "com.microsoft.Teams");
    } else {
      EXPECT_EQ(users[0].executable_path, client.exe().string()) << c.why;
      EXPECT_EQ(users[0].name, c.program);
    }
    client.stop();
    // The child is dead after stop, but the server may drop its stream a little later. Without
    // this wait the next case could take the old stream for its own.
    EXPECT_TRUE(eventually(*sys_, true, [](const auto& r) { return !r.mic_busy; })) << c.why;
  }
}

TEST_F(LinuxSources, MonitorRecordingIsNotTheMicrophone) {
  // Named zoom on purpose: if a monitor stream counted as microphone use, the result would be an
  // active meeting and the test would fail.
  MicClient loopback(dir_, "zoom", "dz_speakers.monitor");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (recording_streams() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // The two negative checks below would pass trivially if no stream existed yet, so the stream
  // must first be known to the server.
  ASSERT_GT(recording_streams(), 0);
  const auto r = detect_meeting_once(*sys_, true);
  EXPECT_FALSE(r.mic_busy);
  EXPECT_FALSE(r.active);
}

TEST_F(LinuxSources, ProcessSnapshotHasResolvedExecutables) {
  MicClient client(dir_, "snapshot-probe", "dz_speakers.monitor");
  // Until the child has reached its exec, its /proc entry still names this test program.
  bool found_self = false, found_child = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    for (const auto& p : sys_->processes()) {
      // The test's own process needs no waiting, while the child's path changes from this
      // program's to the copy's at exec. That change is what the loop waits for.
      if (p.pid == uint32_t(::getpid())) found_self = p.executable_path == fs::read_symlink("/proc/self/exe").string();
      if (p.pid == uint32_t(client.pid())) found_child = p.executable_path == client.exe().string();
    }
    if (!found_child) std::this_thread::sleep_for(20ms);
  } while (!found_child && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(found_self);
  EXPECT_TRUE(found_child);
}

// A top-level window of this test process, its _NET_WM_PID naming the browser client.
class TestWindow {
 public:
  // Creates the window unmapped and with no title. The requests may stay in the connection's
  // buffer until the sync in title or map sends them.
  explicit TestWindow(uint32_t pid) {
    conn_ = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    win_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win_, screen->root, 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  // The server destroys a client's windows when its connection closes, so no window is left over
  // for the next case.
  ~TestWindow() { xcb_disconnect(conn_); }
  void map(bool on) {
    on ? xcb_map_window(conn_, win_) : xcb_unmap_window(conn_, win_);
    sync();
  }
  void title(const std::string& utf8, bool net_wm = true) {
    // Both names are removed first, so exactly one exists afterwards. With net_wm false a reader
    // finds nothing under _NET_WM_NAME and has to use WM_NAME.
    xcb_delete_property(conn_, win_, atom("_NET_WM_NAME"));
    xcb_delete_property(conn_, win_, XCB_ATOM_WM_NAME);
    if (net_wm) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                          uint32_t(utf8.size()), utf8.data());
    } else {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                          uint32_t(utf8.size()), utf8.data());
    }
    sync();
  }

 private:
  xcb_atom_t atom(const char* name) {
    // The 0 asks the server to create the atom if it doesn't exist yet, so a fresh X server
    // without a window manager works too.
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  // A round trip: everything sent before it has been carried out by the server.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }
  xcb_connection_t* conn_;
  xcb_window_t win_;
};

TEST_F(LinuxSources, BrowserWindowTitles) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the session's X server";
  MicClient browser(dir_, "firefox", "dz_mic");
  // Runs without the title scan: the browser must be seen on the microphone before titles matter.
  // It keeps recording through all cases below.
  ASSERT_TRUE(eventually(*sys_, false, [](const auto& r) { return r.browser_on_mic; }));

  struct Case {
    const char* title;
    bool net_wm_name;
    bool mapped;
    bool owned_by_browser;
    bool meet;
  };
  // By the rule in is_meeting_title, "Google Meet " matches after trimming, "meet" fails on case,
  // and "Google Meet call" is neither the bare name nor begins with "Meet - ".
  const Case cases[] = {
      {"Meet - abc-defg-hij", true, true, true, true},
      {"Meet \u2013 abc", true, true, true, true},
      {"Google Meet ", true, true, true, true},
      {"meet", true, true, true, false},
      {"Google Meet call", true, true, true, false},
      {"Meet - abc-defg-hij", false, true, true, true},   // WM_NAME when there is no _NET_WM_NAME
      {"Meet - abc-defg-hij", true, false, true, false},  // not viewable
      {"Meet - abc-defg-hij", true, true, false, false},  // another process's window
  };
  for (const auto& c : cases) {
    // A window that isn't the browser's carries this test's own process id, which belongs to a
    // live process that isn't recording.
    TestWindow w(c.owned_by_browser ? uint32_t(browser.pid()) : uint32_t(::getpid()));
    w.title(c.title, c.net_wm_name);
    w.map(c.mapped);
    const auto r = detect_meeting_once(*sys_, true);
    EXPECT_EQ(r.active, c.meet) << c.title << (c.mapped ? "" : " (unmapped)") << (c.owned_by_browser ? "" : " (other)");
    if (c.meet) {
      EXPECT_EQ(r.source, MeetingSource::Meet);
    }
    // The same window and the same recording browser, but with the scan off, so the title alone
    // must have made the difference above.
    EXPECT_FALSE(detect_meeting_once(*sys_, false).active) << "no title scan, no Meet";
  }
}

}  // namespace
}  // namespace dz::meeting
