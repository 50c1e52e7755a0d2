// Publishing on the local network with a real Avahi daemon. The program moves itself into a
// private network and mount namespace first (it runs as root), where only the loopback interface
// exists: its own system bus and avahi-daemon can announce nothing beyond this process.
#include "platform/p2p/endpoint.hpp"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using dz::p2p::Address;
using dz::p2p::Connection;
using dz::p2p::ConnectOptions;
using dz::p2p::Endpoint;
using dz::p2p::EndpointConfig;
using dz::p2p::LanOptions;
using dz::p2p::LanState;
using dz::p2p::Router;

namespace fs = std::filesystem;

namespace {

constexpr const char* kAlpn = "dividavido/handoff/0";

std::string g_unavailable;  // why the namespace could not be made; every test skips then
fs::path g_dir;             // the bus socket, configurations and daemon logs

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Returns an empty string on success, otherwise the step that failed, which main keeps as the
// reason to skip. It must run before other threads exist: unshare moves only the calling thread,
// and threads started later inherit its namespaces.
std::string enter_private_network() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNET | CLONE_NEWNS)");
  // Without this the tmpfs mounted below could spread to the machine's own mount namespace where /
  // is shared.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("making / private");
  // The daemon keeps its pid file and socket in /run/avahi-daemon: a fresh tmpfs, so that a
  // daemon of the machine (if any) is neither seen nor disturbed.
  const char* target = fs::exists("/run/avahi-daemon") ? "/run/avahi-daemon" : "/run";
  // If the daemon's folder exists, only that is covered; otherwise all of /run is, and the folder
  // is made inside the new tmpfs.
  if (mount("tmpfs", target, "tmpfs", 0, "mode=0755") != 0) return errno_text("mounting a tmpfs");
  std::error_code ec;
  fs::create_directories("/run/avahi-daemon", ec);
  // The socket carries no traffic; the interface ioctls just need one to work on.
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  // ifr is zeroed and one byte is left out of the copy, so the name stays terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
  // A new network namespace starts with lo down, and Avahi's mDNS needs multicast. The flags were
  // read first so that the others are kept.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
  ok = ok && ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
  if (sock >= 0) ::close(sock);
  if (!ok) return errno_text("bringing lo up with multicast");
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char dir[] = "/tmp/dz-lan-XXXXXX";
  if (!mkdtemp(dir)) return errno_text("mkdtemp");
  g_dir = dir;
  // libdbus reads the address once per process: every test's bus listens on this same path.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (g_dir / "bus").string()).c_str(), 1);
  return {};
}

// A file that is missing gives an empty string, so it can be used in failure messages without a
// check.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// A daemon started for one test; it dies with the test program at the latest.
struct Child {
  pid_t pid = -1;
  fs::path log;

  void start(std::vector<std::string> argv, const fs::path& log_path) {
    log = log_path;
    // Made before fork: the child of a threaded program may not allocate.
    std::vector<char*> args;
    // The pointers lead into the strings of argv, this call's own copy, which must stay unchanged
    // until execvp has used them.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // If fork fails, pid is -1 and stop has nothing to do; the caller notices when the daemon does
    // not come up.
    pid = fork();
    if (pid == 0) {
      // The setting survives execvp. The signal comes when the thread that forked ends, so start
      // belongs on a thread that outlives the daemon, as the test's own thread does.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      // Both outputs go to one log. It is opened for appending, so a daemon restarted within a
      // test adds to the log of its first run.
      dup2(fd, 1);
      dup2(fd, 2);
      execvp(args[0], args.data());
      // Reached only if the program could not be run. _exit leaves out the parent's exit handlers
      // and buffered output, which the child has inherited.
      _exit(127);
    }
  }
  // Asks politely first: SIGTERM, then up to 300 waits of 10 ms, about 3 s, then SIGKILL.
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    // Once the loop has collected the child, this call returns -1 and not 0, so no signal goes to
    // a pid that is no longer ours.
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    // Makes a second stop harmless: the destructor calls it again after TearDown, and start may be
    // used anew.
    pid = -1;
  }
  ~Child() { stop(); }
};

// Whether a client of the daemon reaches the running state within the timeout.
bool avahi_runs(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each round makes a new poll and client, because creating a client without flags fails while
    // the daemon is absent.
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient* client = avahi_client_new(
        avahi_simple_poll_get(poll), AvahiClientFlags(0), [](AvahiClient*, AvahiClientState, void*) {}, nullptr,
        &error);
    bool running = false;
    // A null client skips the loop. Otherwise up to 10 turns of at most 20 ms each, about 200 ms,
    // are given to reach the running state.
    for (int i = 0; client && i < 10 && !running; ++i) {
      avahi_simple_poll_iterate(poll, 20);
      running = avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
    }
    // The client goes before the poll it is attached to.
    if (client) avahi_client_free(client);
    avahi_simple_poll_free(poll);
    if (running) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Everything the publisher reported, as log lines.
struct Lines {
  // Guards lines, which the callback fills while the test may be reading it.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback keeps a pointer to this object, so it must outlive the endpoint that reports to
  // it. The tests therefore declare their Lines before the Published.
  LanOptions options(std::string name = {}) {
    return LanOptions{std::move(name), [this](const LanState& state) {
                        std::lock_guard lock(mu);
                        lines.push_back(dz::p2p::describe(state));
                      }};
  }
  // Matches a whole line, not a part of one.
  bool has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::ranges::find(lines, line) != lines.end();
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
};

// Id and port are stored beside the router so that a test can dial the endpoint without asking it.
struct Published {
  std::unique_ptr<Router> router;
  std::string id;
  std::uint16_t port = 0;
};

// An endpoint (on 127.0.0.1 unless said) whose handler answers "ok <bytes read>" and finishes.
Published publish(std::optional<LanOptions> lan, const std::vector<std::string>& listen = {"127.0.0.1:0"}) {
  EndpointConfig config;
  config.alpns = {kAlpn};
  for (auto& a : listen) config.listen.push_back(dz::p2p::parse_address(a).value());
  config.lan = std::move(lan);
  auto endpoint = Endpoint::bind(config);
  // Thrown because gtest's ASSERT macros work only in functions returning void; gtest reports the
  // exception as a failure.
  if (!endpoint) throw std::runtime_error(endpoint.error());
  Published p;
  p.id = (*endpoint)->id();
  // Like the id, read before the endpoint is moved into the router. It is the port of the first
  // listen address only.
  p.port = (*endpoint)->local_addresses().at(0).port();
  p.router = std::make_unique<Router>(std::move(*endpoint));
  p.router->add(kAlpn, [](Connection c) {
    auto s = c.accept_stream();
    if (!s) return;
    c.end_setup();
    // The buffer is reused for each read, since only the number of bytes counts: "hello" gives "ok
    // 5".
    std::vector<std::uint8_t> buf(1024);
    std::size_t total = 0;
    for (;;) {
      auto n = s->read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)s->write_all("ok " + std::to_string(total));
    (void)s->finish();
    c.wait_closed_for(5s);
  });
  p.router->spawn();
  return p;
}

// Dials `address` pinning `id` (what a phone has after scanning) and answers the reply or the failure.
std::string request(const Address& address, const std::string& id) {
  // Each request binds a new client with default settings, so nothing is carried over from an
  // earlier one.
  auto client = Endpoint::bind(EndpointConfig{}).value();
  ConnectOptions options;
  options.remote = address;
  options.pinned = dz::p2p::parse_endpoint_id(id).value();
  options.alpn = kAlpn;
  options.timeout = 5s;
  auto c = client->connect(options);
  // Failures come back as text with the step in front. A test compares the result with "ok 5", and
  // a mismatch then prints where it went wrong.
  if (!c) return "connect: " + c.error();
  auto s = c->open_stream();
  if (!s) return "stream: " + s.error();
  if (auto w = s->write_all("hello"); !w) return "write: " + w.error();
  (void)s->finish();
  std::string reply;
  std::vector<std::uint8_t> buf(256);
  for (;;) {
    auto n = s->read(buf);
    if (!n) return "read: " + n.error();
    if (*n == 0) break;
    reply.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  c->close();
  return reply;
}

// A named predicate for wait_until, which most tests use before they look for the endpoint.
bool is_published(const LanState& s) { return s.phase == LanState::Phase::Published; }

std::string upper(std::string text) {
  // Taken as unsigned char because toupper is undefined for negative values other than EOF.
  std::ranges::transform(text, text.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return text;
}

}  // namespace

class Lan : public ::testing::Test {
 protected:
  // Writes the two configurations but starts nothing, because one test begins without a daemon or
  // even a bus.
  void SetUp() override {
    // Skipping here skips the test body too. TearDown still runs, and finds no child to stop.
    if (!g_unavailable.empty()) GTEST_SKIP() << "no private network namespace here: " << g_unavailable;
    // One log per test, also when every test runs in this one process.
    std::error_code ec;
    // Needed because the daemons append to their logs. The error code is ignored: a log that is
    // not there is no problem.
    fs::remove(g_dir / "avahi.log", ec);
    fs::remove(g_dir / "bus.log", ec);
    // The socket path must be the one in DBUS_SYSTEM_BUS_ADDRESS. The policy lets every user own
    // any name and talk to anyone, so avahi-daemon and its clients need no further policy files.
    write_file(g_dir / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + (g_dir / "bus").string() +
                                       R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    // Tests depend on these values: the host name returns as "dz-lan-test.local", IPv6 is off for
    // the test with both families, and lo is the only interface used.
    write_file(g_dir / "avahi.conf", R"([server]
host-name=dz-lan-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)");
  }

  // Avahi goes first because it is a client of the bus. The logs are read after both have stopped,
  // so they include the shutdown.
  void TearDown() override {
    avahi.stop();
    bus.stop();
    if (HasFailure()) {
      std::cerr << "--- avahi-daemon ---\n"
                << read_file(g_dir / "avahi.log") << "--- bus ---\n"
                << read_file(g_dir / "bus.log");
    }
  }

  void start_bus() {
    std::error_code ec;
    // A socket file left by an earlier bus would satisfy the wait below before the new bus
    // listens.
    fs::remove(g_dir / "bus", ec);

    // Without --nofork the daemon could go on as another process, out of reach of the pid held in
    // bus.
    bus.start({"dbus-daemon", "--config-file=" + (g_dir / "bus.conf").string(), "--nofork", "--nopidfile"},
              g_dir / "bus.log");
    // Waits at most 500 * 10 ms = 5 s for the socket to appear.
    for (int i = 0; i < 500 && !fs::exists(g_dir / "bus"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(g_dir / "bus")) << read_file(g_dir / "bus.log");
  }

  // Needs the bus to be up, because avahi_runs reaches the daemon through it. Without the option
  // to daemonize, the process stays the child that stop can end.
  void start_avahi() {
    avahi.start({"avahi-daemon", "-f", (g_dir / "avahi.conf").string(), "--no-drop-root", "--no-chroot", "--no-rlimits",
                 "--no-proc-title"},
                g_dir / "avahi.log");
    ASSERT_TRUE(avahi_runs(15s)) << read_file(g_dir / "avahi.log");
  }

  void start_all() {
    // A failed ASSERT leaves only the function it stands in, so each level has to pass the failure
    // on, here and in the tests.
    ASSERT_NO_FATAL_FAILURE(start_bus());
    ASSERT_NO_FATAL_FAILURE(start_avahi());
  }

  // The order matters for destruction too: avahi, declared last, is stopped first.
  Child bus;
  Child avahi;
};

TEST_F(Lan, AnEndpointIsFoundByItsIdAloneAndServes) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  Lines log;
  Published desk = publish(log.options("desk"));
  ASSERT_TRUE(desk.router->endpoint().lan()->wait_until(is_published, 10s)) << log.all();
  EXPECT_TRUE(log.has("published on the local network as \"desk\"")) << log.all();

  // The id is all a phone has; either case of its hexadecimal digits.
  for (const std::string& id : {desk.id, upper(desk.id)}) {
    // Only the id is passed, no address or name, so the address must come from the published
    // record.
    auto found = dz::p2p::find_on_lan(id, 10s);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0), Address(asio::ip::make_address("127.0.0.1"), desk.port));
    // The address found is then dialled, and the five bytes of "hello" come back as a count.
    EXPECT_EQ(request(found->at(0), desk.id), "ok 5");
  }
  EXPECT_TRUE(desk.router->shutdown());
}

TEST_F(Lan, AnEndpointOnBothFamiliesIsPublishedOnTheOneTheDaemonRuns) {
  // This daemon has IPv6 off: the IPv4 socket's port is still published, and only that one.
  ASSERT_NO_FATAL_FAILURE(start_all());
  Published desk = publish(LanOptions{"desk", {}}, {"[::1]:0", "127.0.0.1:0"});
  ASSERT_TRUE(desk.router->endpoint().lan()->wait_until(is_published, 10s))
      << describe(desk.router->endpoint().lan()->state());
  // The addresses follow the listen list, so IPv4 is the second one. desk.port is the IPv6
  // socket's port and would be the wrong one to compare.
  auto v4 = desk.router->endpoint().local_addresses().at(1);
  auto found = dz::p2p::find_on_lan(desk.id, 10s);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<Address>{v4});
  EXPECT_EQ(request(found->at(0), desk.id), "ok 5");
  EXPECT_TRUE(desk.router->shutdown());
}

TEST_F(Lan, TheRecordCarriesTheIdAsItsOnlyTxtEntry) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  // The name contains a space, which must come back unchanged.
  Published desk = publish(LanOptions{"Kitchen desk", {}});
  ASSERT_TRUE(desk.router->endpoint().lan()->wait_until(is_published, 10s));
  auto services = dz::p2p::browse_lan(10s);
  ASSERT_TRUE(services) << services.error();
  ASSERT_EQ(services->size(), 1u);
  const auto& s = services->at(0);
  EXPECT_EQ(s.name, "Kitchen desk");
  EXPECT_EQ(s.id, desk.id);
  // Comparing the whole list also fails if an entry is added beside the id.
  EXPECT_EQ(s.txt, std::vector<std::string>{"id=" + desk.id});
  // The host-name from avahi.conf with the mDNS domain added.
  EXPECT_EQ(s.host, "dz-lan-test.local");
  EXPECT_EQ(s.address.port(), desk.port);
  EXPECT_TRUE(desk.router->shutdown());
}

TEST_F(Lan, ARecordIsWithdrawnWhenItsEndpointShutsDown) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  Lines log;
  Published desk = publish(log.options("desk"));
  ASSERT_TRUE(desk.router->endpoint().lan()->wait_until(is_published, 10s));
  // Found once before the shutdown, so that its absence afterwards means it was withdrawn.
  ASSERT_TRUE(dz::p2p::find_on_lan(desk.id, 10s));
  EXPECT_TRUE(desk.router->shutdown());
  // The report has to be in by the time shutdown returns; there is no wait here.
  EXPECT_TRUE(log.has("withdrawn from the local network")) << log.all();
  // The goodbye takes the daemon a moment: a browse soon after no longer lists it.
  bool listed = true;
  // listed starts as true, so at least one browse is made. No new one begins after 5 s, and the
  // check below then fails if the record is still there.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; listed && std::chrono::steady_clock::now() < deadline;) {
    auto services = dz::p2p::browse_lan(10s);
    ASSERT_TRUE(services) << services.error();
    listed = std::ranges::any_of(*services, [&](const auto& s) { return s.id == desk.id; });
    if (listed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(listed);
  // A lookup that finds nothing answers an error naming the id, not an empty list.
  auto gone = dz::p2p::find_on_lan(desk.id, 2s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "endpoint " + desk.id + " was not found on the local network");
}

TEST_F(Lan, TwoEndpointsWithOneNameAreFoundApart) {
  ASSERT_NO_FATAL_FAILURE(start_all());
  Published first = publish(LanOptions{"desk", {}});
  // The first must hold the name before the second asks for it; otherwise either could end up with
  // the plain "desk".
  ASSERT_TRUE(first.router->endpoint().lan()->wait_until(is_published, 10s));
  Lines log;
  Published second = publish(log.options("desk"));
  ASSERT_TRUE(second.router->endpoint().lan()->wait_until(is_published, 10s)) << log.all();
  // The name was taken: the second one took the daemon's alternative.
  EXPECT_EQ(first.router->endpoint().lan()->state().name, "desk");
  EXPECT_EQ(second.router->endpoint().lan()->state().name, "desk #2");
  EXPECT_TRUE(log.has("published on the local network as \"desk #2\"")) << log.all();
  // The similar names play no part here: each id must lead to its own port.
  for (const Published* p : {&first, &second}) {
    auto found = dz::p2p::find_on_lan(p->id, 10s);
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->at(0).port(), p->port);
    EXPECT_EQ(request(found->at(0), p->id), "ok 5");
  }
  EXPECT_TRUE(first.router->shutdown());
  EXPECT_TRUE(second.router->shutdown());
}

TEST_F(Lan, WithoutADaemonTheEndpointStillServesAndPublishesOnceOneRuns) {
  // Both rows expect the same failure text, so a missing bus is reported just like a missing
  // daemon.
  struct Row {
    const char* name;
    bool bus;  // a system bus without Avahi on it, or no bus at all
  };
  const Row rows[] = {{"no avahi-daemon", true}, {"no system bus either", false}};
  for (const Row& row : rows) {
    if (row.bus) {
      ASSERT_NO_FATAL_FAILURE(start_bus());
    }
    Lines log;
    Published desk = publish(log.options("desk"));
    const auto* lan = desk.router->endpoint().lan();
    // The endpoint is already bound at this point; only its publishing is held up.
    ASSERT_TRUE(lan->wait_until([](const LanState& s) { return s.phase == LanState::Phase::Unavailable; }, 10s))
        << row.name;
    EXPECT_EQ(lan->state().failure, "the Avahi daemon is not running") << row.name;
    EXPECT_TRUE(log.has("local network publishing unavailable: the Avahi daemon is not running")) << row.name << "\n"
                                                                                                  << log.all();
    // Reached directly, the endpoint works as ever.
    EXPECT_EQ(request(Address(asio::ip::make_address("127.0.0.1"), desk.port), desk.id), "ok 5") << row.name;
    // The reason is the missing daemon and not "not found", which would suggest that a search had
    // taken place.
    auto lookup = dz::p2p::find_on_lan(desk.id, 2s);
    ASSERT_FALSE(lookup) << row.name;
    EXPECT_EQ(lookup.error(), "the Avahi daemon is not running") << row.name;

    // The daemon appears: the endpoint is published without being restarted.
    if (!row.bus) {
      ASSERT_NO_FATAL_FAILURE(start_bus());
    }
    ASSERT_NO_FATAL_FAILURE(start_avahi());
    // Nothing in the test prompts the publisher; it has to notice the daemon by itself, and gets
    // 15 s for that.
    ASSERT_TRUE(lan->wait_until(is_published, 15s)) << row.name << "\n" << log.all();
    auto found = dz::p2p::find_on_lan(desk.id, 10s);
    ASSERT_TRUE(found) << row.name << ": " << found.error();
    EXPECT_EQ(found->at(0).port(), desk.port) << row.name;

    // It goes away and comes back: reported, then published again.
    avahi.stop();
    // The bus keeps running and only the daemon leaves it, which is reported as a loss and not as
    // "not running".
    ASSERT_TRUE(lan->wait_until([](const LanState& s) { return s.phase == LanState::Phase::Unavailable; }, 10s))
        << row.name;
    EXPECT_TRUE(log.has("local network publishing unavailable: lost the Avahi daemon")) << row.name << "\n"
                                                                                        << log.all();
    EXPECT_EQ(request(Address(asio::ip::make_address("127.0.0.1"), desk.port), desk.id), "ok 5") << row.name;
    ASSERT_NO_FATAL_FAILURE(start_avahi());
    ASSERT_TRUE(lan->wait_until(is_published, 15s)) << row.name << "\n" << log.all();
    EXPECT_TRUE(dz::p2p::find_on_lan(desk.id, 10s)) << row.name;

    EXPECT_TRUE(desk.router->shutdown()) << row.name;
    // Stopped by hand because TearDown runs only after the last row, and the second row must begin
    // without a bus.
    avahi.stop();
    bus.stop();
  }
}

// The order counts: gtest reads its flags first, so that listing is recognised, and the namespace
// is entered before a test can start a thread. The result is kept while the temporary folder is
// removed; g_dir is empty if none was made.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no namespace (and may run where none can be made).
  if (!::testing::GTEST_FLAG(list_tests)) g_unavailable = enter_private_network();
  int rc = RUN_ALL_TESTS();
  if (!g_dir.empty()) {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }
  return rc;
}
