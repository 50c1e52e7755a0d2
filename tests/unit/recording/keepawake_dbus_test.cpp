// The D-Bus power seam against python3-dbusmock: logind's inhibitor locks on a private system bus
// and an org.freedesktop.ScreenSaver mock on a private session bus.
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/keepawake/inhibitor.hpp"
#include "src/recording/keepawake.hpp"

namespace dz {
namespace {

using namespace std::chrono_literals;

// Runs the D-Bus inhibitor against mock services on two private buses and asks those mocks what is
// held. The suite starts the bus daemons, reads each address from the first line a daemon prints,
// puts both in the environment and only then starts logind's mock and opens the GIO connections.
// Those processes and connections are static and shared by all the tests. The screen saver mock is
// the exception in timing: it starts on demand, because one test needs the session bus without it.
struct Child {
  // Stays -1 when the pipe or the fork fails, which tells the destructor that there is nothing to
  // end.
  pid_t pid = -1;
  std::string first_line;
  Child(std::vector<std::string> argv, bool read_line) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      // dbusmock logs every call to its standard output: keep that open on the null device.
      int out = read_line ? fds[1] : ::open("/dev/null", O_WRONLY);
      ::dup2(out, 1);
      ::close(fds[0]);
      // execv wants writable pointers ending in a null. They point into argv, which is held by
      // value and so lives until the new program replaces this one. Its first entry must be a full
      // path, since execv does not search PATH.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // Blocks until the line is complete, so the constructor returns with a usable first_line. The
    // parent's write end is already closed, so a child that exits early gives end of file here
    // instead of a wait without end.
    if (read_line) {
      char c;
      while (::read(fds[0], &c, 1) == 1 && c != '\n') first_line += c;
    }
    ::close(fds[0]);
  }
  ~Child() {
    // The guard matters: kill with -1 would signal every process the user may signal. Waiting
    // afterwards reaps the child, so no zombie is left.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Returns a reply that the caller must unref, or null on an error or after 5 s; the reason is
// dropped. A floating args value is consumed by the call, and null stands for no arguments.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
               GVariant* args) {
  return g_dbus_connection_call_sync(bus, name, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, nullptr);
}

bool wait_name(GDBusConnection* bus, const char* name) {
  for (int i = 0; i < 200; ++i) {
    // The question goes to the bus itself, which answers whether or not the name has an owner. Up
    // to 200 tries with 25 ms between them give a service about 5 s to appear.
    GVariant* r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name));
    bool has = false;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    if (has) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class DbusKeepAwake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves the connections null, and SetUp turns that into a skip for each test.
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    system_bus = new Child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
    session_bus = new Child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
    // Set before GIO makes its bus singletons.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus->first_line.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus->first_line.c_str(), 1);
    // Started after the addresses are set, because the child finds its bus through the environment
    // it inherits. Nothing waits for it here; SetUp does.
    logind = new Child({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, false);
    system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete screensaver;
    delete logind;
    // Released while the daemons still run: by default GIO ends the process when a shared bus
    // connection is closed from the other side.
    if (system) g_object_unref(system);
    if (session) g_object_unref(session);
    delete session_bus;
    delete system_bus;
  }
  void SetUp() override {
    if (!system || !session || !wait_name(system, "org.freedesktop.login1")) {
      GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
    }
  }

  static void start_screensaver() {
    screensaver = new Child({"/usr/bin/python3", "-m", "dbusmock", "--session", "org.freedesktop.ScreenSaver",
                             "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
                            false);
    ASSERT_TRUE(wait_name(session, "org.freedesktop.ScreenSaver"));
    // The mock object starts without these methods. Inhibit takes two strings and returns the
    // fixed cookie 42, which lets a test recognise it when UnInhibit hands it back.
    for (auto [method, in, out, code] :
         {std::tuple{"Inhibit", "ss", "u", "ret = 42"}, std::tuple{"UnInhibit", "u", "", ""}}) {
      GVariant* r =
          call(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.DBus.Mock",
               "AddMethod", g_variant_new("(sssss)", "org.freedesktop.ScreenSaver", method, in, out, code));
      ASSERT_NE(r, nullptr);
      g_variant_unref(r);
    }
  }

  // Gives one "what|who|why|mode" line for each lock. The user and process ids are read but left
  // out, since they differ from run to run. A failed call also gives an empty list.
  static std::vector<std::string> inhibitors() {
    std::vector<std::string> out;
    GVariant* r = call(system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "ListInhibitors", nullptr);
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(ssssuu))", &it);
    const char *what, *who, *why, *mode;
    guint32 uid, pid;
    // The & formats lend pointers into the reply instead of copying, so each line is formatted
    // before the reply is released.
    while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
      out.push_back(fmt::format("{}|{}|{}|{}", what, who, why, mode));
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }

  static std::vector<std::string> screensaver_calls(const char* method) {
    std::vector<std::string> out;
    GVariant* r = call(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                       "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", method));
    if (!r) return out;
    GVariant* calls = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      GVariant* one = g_variant_get_child_value(calls, i);
      // Child 1 of a logged call is its argument list. Each get_child_value returns a reference of
      // its own, hence the matching unrefs.
      GVariant* args = g_variant_get_child_value(one, 1);
      std::string line;
      for (gsize k = 0; k < g_variant_n_children(args); ++k) {
        GVariant* boxed = g_variant_get_child_value(args, k);
        // Arguments arrive boxed in a variant. Unboxed and printed without type annotation, the
        // cookie reads 42 and a string keeps its single quotes.
        GVariant* v = g_variant_get_variant(boxed);
        gchar* text = g_variant_print(v, FALSE);
        line += (k ? "|" : "") + std::string(text);
        g_free(text);
        g_variant_unref(v);
        g_variant_unref(boxed);
      }
      out.push_back(line);
      g_variant_unref(args);
      g_variant_unref(one);
    }
    g_variant_unref(calls);
    g_variant_unref(r);
    return out;
  }

  // Tests at once, then every 10 ms for about 2 s. It is needed because a release reaches the
  // mock, or passes through the worker, some time after the call returns.
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static inline Child* system_bus = nullptr;
  static inline Child* session_bus = nullptr;
  static inline Child* logind = nullptr;
  static inline Child* screensaver = nullptr;
  static inline GDBusConnection* system = nullptr;
  static inline GDBusConnection* session = nullptr;
};

TEST_F(DbusKeepAwake, IdleTakesAndDropsALogindLock) {
  auto inhibitor = keepawake::dbus_inhibitor();
  // The arguments are display, then idle.
  auto held = inhibitor->hold(false, true);
  ASSERT_TRUE(held) << held.error().message();
  // Idle sleep only: a blocking "sleep" lock would refuse the user's own suspend.
  EXPECT_EQ(inhibitors(),
            std::vector<std::string>{"idle|Dividavido Zavozaduzo|Dividavido Zavozaduzo is working|block"});
  held->reset();
  EXPECT_TRUE(eventually([] { return inhibitors().empty(); }));
}

TEST_F(DbusKeepAwake, DisplayNeedsTheScreenSaverService) {
  // No screen saver on the session bus yet: the hold fails and takes no logind lock either.
  auto inhibitor = keepawake::dbus_inhibitor();
  // Another test may already have started the service, for instance in a different run order, and
  // then its absence can no longer be tested.
  if (!screensaver) {
    auto held = inhibitor->hold(true, true);
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().message().find("screen saver"), std::string::npos) << held.error().message();
    EXPECT_TRUE(eventually([] { return inhibitors().empty(); }));
    start_screensaver();
  }
  auto held = inhibitor->hold(true, false);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(screensaver_calls("Inhibit"),
            std::vector<std::string>{"'com.dividavido.zavozaduzo'|'Dividavido Zavozaduzo is working'"});
  // A display hold by itself uses only the screen saver service and leaves logind alone.
  EXPECT_TRUE(inhibitors().empty());
  held->reset();
  EXPECT_EQ(screensaver_calls("UnInhibit"), std::vector<std::string>{"42"});
}

TEST_F(DbusKeepAwake, TagsThroughTheWorker) {
  // The display flag below would make the whole hold fail without this service.
  if (!screensaver) start_screensaver();
  auto ka = KeepAwake::create(keepawake::dbus_inhibitor());
  ASSERT_TRUE(ka);
  (*ka)->start("record", Flags{true, true});
  EXPECT_TRUE(eventually([] { return inhibitors().size() == 1; }));
  EXPECT_EQ(inhibitors(),
            std::vector<std::string>{"idle|Dividavido Zavozaduzo|Dividavido Zavozaduzo is working|block"});
  (*ka)->start("background", Flags{false, true});
  (*ka)->stop("record");
  (*ka)->stop("background");
  // After "record" stops, "background" still asks for idle; the lock may go for good only with the
  // last tag.
  EXPECT_TRUE(eventually([] { return inhibitors().empty(); }));
}

}  // namespace
}  // namespace dz
