// `set_tray` against a StatusNotifierWatcher on a private session bus, with this test as the
// panel: it reads the item's properties, the menu through dbusmenu's GetLayout, and clicks.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "src/core/app_info.hpp"
#include "src/desktop/tray.hpp"
#include "tests/support/headless_home.hpp"

namespace dz {
namespace {

using namespace std::chrono_literals;
using shell::Json;

// A child whose standard output is read line by line.
struct Child {
  // Both fields stay at -1 when the pipe cannot be made, and the destructor then has nothing to
  // stop or close.
  pid_t pid = -1;
  int fd = -1;
  // Bytes already read but not yet returned. One read can bring several lines or part of one, so
  // the rest waits here for the next call to line().
  std::string buf;
  // Starts argv[0] with its standard output tied to a pipe. execv does no PATH search, so callers
  // pass a full path; a failed start shows up as an empty line(), not as an error here.
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      // Gone with the test, even when it crashes: a bus left behind holds ctest's output pipe open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      // execv wants a null-terminated array of mutable pointers. They point into argv's own
      // strings, which stay alive until the new program replaces this one.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent keeps just the read end. With its copy of the write end closed, the child's exit
    // is seen as end of file instead of a wait for the full timeout.
    fd = fds[0];
  }
  // Returns the next line without its newline. A timeout, end of file and a read error all give an
  // empty string, the same as a blank line, so callers treat empty as "nothing came".
  std::string line(std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // The buffer is searched before polling: after a read of "a\nb\n" the first call returns
      // "a", and the second returns "b" without touching the pipe.
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      // Worked out again on each pass, so output that trickles in without a newline cannot stretch
      // the wait past the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The test for zero or less comes first because poll takes a negative timeout as "wait
      // forever".
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return {};
      char chunk[512];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf.append(chunk, size_t(n));
    }
  }
  // Asks the child to end and waits until it has, so after a reset() the process is gone and
  // leaves no zombie.
  ~Child() {
    // A failed fork leaves pid at -1, and kill(-1) would signal every process this user may
    // signal, so the guard must stay.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }
};

// The menu entries as (id, label), from the root's children of a GetLayout reply.
std::vector<std::pair<int, std::string>> entries_of(GVariant* reply) {
  std::vector<std::pair<int, std::string>> out;
  guint revision;
  GVariant* root;
  // The "@" format hands out the root node as a new reference, which is released at the end. The
  // node is (id, properties, children), hence index 2 below.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children travel as an array of variants, so each one has to be unboxed before its (id,
    // properties, children) tuple can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id;
    GVariant* props;
    GVariant* sub;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
    // An entry without a label keeps the empty string. "&s" borrows the text from props, so it is
    // copied into the result before props is released.
    const gchar* label = "";
    g_variant_lookup(props, "label", "&s", &label);
    out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

// These four are shared by the whole suite: one bus and one main loop serve every test, while the
// panel connection and the watcher are made anew for each.
Child* bus_daemon = nullptr;
std::string bus_address;
GMainLoop* loop = nullptr;
std::thread* loop_thread = nullptr;

// Fixture that plays the panel. Commands go in through the harness, the tray answers on the loop
// thread, and the tests look at the result over D-Bus or in the host's recorded operations, so
// most checks have to wait or poll.
class Tray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_daemon = new Child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    // The daemon prints its address on descriptor 1, which is the pipe. If it cannot start, the
    // address is empty and SetUp fails each test.
    bus_address = bus_daemon->line();
    // The tray lives on the default main context, as in the program; this thread runs it.
    loop = g_main_loop_new(nullptr, FALSE);
    loop_thread = new std::thread([] { g_main_loop_run(loop); });
  }
  static void TearDownTestSuite() {
    // The loop has to stop before the join, which would otherwise block forever; the bus goes
    // last, when nothing runs on the loop any more.
    g_main_loop_quit(loop);
    loop_thread->join();
    delete loop_thread;
    delete bus_daemon;
  }

  void SetUp() override {
    ASSERT_FALSE(bus_address.empty());
    // The harness points the bus elsewhere; GIO reads the address when it first connects.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    GError* err = nullptr;
    // A connection of its own, not GIO's shared session one, so the panel is a separate client
    // with its own unique name on the bus.
    panel = g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &err);
    ASSERT_NE(panel, nullptr) << (err ? err->message : "");
    shell::WindowSpec main;
    main.label = "main";
    // The menu and click tests need a window labelled "main" to act on; it stays hidden, so
    // showing it is a recorded operation and not the starting state.
    main.visible = false;
    ASSERT_TRUE(h.host->create_window(main).has_value());
  }
  // Googletest runs this even after a failed assertion in SetUp, so panel may still be null here.
  void TearDown() override {
    (void)set_tray(false, labels_en);
    if (panel) g_object_unref(panel);
  }

  // Waits for "ready" before returning, because set_tray fails while no watcher is on the bus.
  void start_watcher() {
    watcher = std::make_unique<Child>(std::vector<std::string>{DZ_SNI_WATCHER});
    ASSERT_EQ(watcher->line(), "ready");
  }

  shell::CallResult set_tray(bool enabled, const Json& labels) {
    return h.call("set_tray", Json{{"enabled", enabled}, {"labels", labels}});
  }

  // Returns a reply the caller must release, or null after recording a test failure. The floating
  // args are taken over by the call, so callers do not release them.
  GVariant* call(const std::string& name, const char* path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(panel, name.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      ADD_FAILURE() << method << ": " << (err ? err->message : "");
      if (err) g_error_free(err);
    }
    return r;
  }

  // Properties.Get wraps its answer in a variant; this returns the inner value, owned by the
  // caller, or null when the call failed.
  GVariant* property(const std::string& item, const char* name) {
    GVariant* r = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  // The menu entries as (id, label), from the root's children; waits for the export.
  std::vector<std::pair<int, std::string>> layout(const std::string& item) {
    std::vector<std::pair<int, std::string>> out;
    // The menu may not be exported yet, so an error or an empty menu means another try after 50 ms
    // and is not recorded as a failure. After 40 tries the result is simply empty.
    for (int attempt = 0; attempt < 40 && out.empty(); ++attempt) {
      GError* err = nullptr;
      // The request starts at id 0, the root, goes to depth -1, meaning the full tree, and names
      // no properties, which asks for all of them.
      const char* none[] = {nullptr};
      GVariant* r = g_dbus_connection_call_sync(panel, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii^as)", 0, -1, none), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                2000, nullptr, &err);
      if (!r) {
        g_clear_error(&err);
        std::this_thread::sleep_for(50ms);
        continue;
      }
      out = entries_of(r);
      g_variant_unref(r);
      if (out.empty()) std::this_thread::sleep_for(50ms);
    }
    return out;
  }

  // The reply says that the event arrived, not that it has been acted on, so tests follow this
  // with a wait.
  void click_entry(const std::string& item, int id) {
    GVariant* r = call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  void item_method(const std::string& item, const char* method) {
    GVariant* r =
        call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 10, 10));
    if (r) g_variant_unref(r);
  }

  // Asks the bus itself, so it works for names that have already gone. A failed call is recorded
  // and also reads as false.
  bool has_owner(const std::string& name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()));
    gboolean has = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &has);
      g_variant_unref(r);
    }
    return has;
  }

  // The window operations since the last look, waiting a moment for them to arrive.
  std::vector<shell::WindowOp> ops_after(size_t seen, size_t want) {
    // Waits up to 2 s (100 times 20 ms) for the wanted number of operations.
    for (int i = 0; i < 100 && h.host->window_ops().size() < seen + want; ++i) std::this_thread::sleep_for(20ms);
    // The extra pause lets surplus operations show up. With want at 0, as for a right click, the
    // loop above ends at once and this is the whole wait.
    std::this_thread::sleep_for(50ms);
    std::vector<shell::WindowOp> out;
    auto all = h.host->window_ops();
    for (size_t i = seen; i < all.size(); ++i) out.push_back(all[i].second);
    return out;
  }

  // Takes one line from the watcher and strips the prefix, leaving the item's bus name; empty when
  // no such line came. Each call uses up a line, so call it once per registration.
  std::string registered() {
    auto l = watcher->line();
    const std::string prefix = "registered ";
    return l.rfind(prefix, 0) == 0 ? l.substr(prefix.size()) : std::string();
  }

  testing::AppHarness h;
  GDBusConnection* panel = nullptr;
  // Held by pointer so that a test can end the watcher with reset() and start another one while
  // the tray lives on.
  std::unique_ptr<Child> watcher;
  const Json labels_en = {{"show", "Open Dividavido Zavozaduzo"},
                          {"hide", "Hide Dividavido Zavozaduzo"},
                          {"quit", "Quit Dividavido Zavozaduzo"}};
};

TEST_F(Tray, RegistersWithTheWatcherAndShowsItsTooltipAndMenu) {
  start_watcher();
  auto r = set_tray(true, labels_en);
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value.is_null());
  const std::string item = registered();
  ASSERT_FALSE(item.empty());

  GVariant* tip = property(item, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* title = nullptr;
  // ToolTip is a tuple of icon name, icon pixmaps, title and description, so the title sits at
  // index 2.
  g_variant_get_child(tip, 2, "&s", &title);
  EXPECT_STREQ(title, std::string(app_info::kProductName).c_str());
  g_variant_unref(tip);
  GVariant* is_menu = property(item, "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  // False tells the panel that the item has an action of its own, so a left click is sent as
  // Activate instead of opening the menu.
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);
  GVariant* id = property(item, "Id");
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(g_variant_get_string(id, nullptr), "main");
  g_variant_unref(id);
  GVariant* pixmaps = property(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  EXPECT_GE(g_variant_n_children(pixmaps), 1u);
  g_variant_unref(pixmaps);

  auto menu = layout(item);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].second, "Open Dividavido Zavozaduzo");
  EXPECT_EQ(menu[1].second, "Hide Dividavido Zavozaduzo");
  EXPECT_EQ(menu[2].second, "Quit Dividavido Zavozaduzo");
}

TEST_F(Tray, MenuEntriesAndTheLeftClickDriveTheMainWindow) {
  start_watcher();
  ASSERT_TRUE(set_tray(true, labels_en).ok);
  const std::string item = registered();
  auto menu = layout(item);
  ASSERT_EQ(menu.size(), 3u);
  using Op = shell::WindowOp;
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<Op> ops;
  } cases[] = {
      {"hide", [&] { click_entry(item, menu[1].first); }, {Op::Hide}},
      {"show", [&] { click_entry(item, menu[0].first); }, {Op::Unminimize, Op::Show, Op::Focus}},
      {"left click", [&] { item_method(item, "Activate"); }, {Op::Unminimize, Op::Show, Op::Focus}},
      {"right click", [&] { item_method(item, "ContextMenu"); }, {}},
      {"middle click", [&] { item_method(item, "SecondaryActivate"); }, {}},
  };
  for (const auto& c : cases) {
    // The host's list keeps growing, so its length before the action marks where the new
    // operations start.
    const size_t seen = h.host->window_ops().size();
    c.act();
    EXPECT_EQ(ops_after(seen, c.ops.size()), c.ops) << c.name;
  }
  EXPECT_FALSE(h.host->exit_code().has_value());
  // Quit comes after the table and after the check that no exit code is set, which shows that none
  // of the other clicks ended the program.
  click_entry(item, menu[2].first);
  for (int i = 0; i < 100 && !h.host->exit_code(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.host->exit_code(), 0);
}

TEST_F(Tray, ALanguageChangeReplacesTheMenuOfTheSameIcon) {
  start_watcher();
  ASSERT_TRUE(set_tray(true, labels_en).ok);
  const std::string item = registered();
  ASSERT_EQ(layout(item).size(), 3u);
  // The array form of the labels is accepted too.
  auto r = set_tray(true, Json::array({"Abrir", "Ocultar", "Salir"}));
  ASSERT_TRUE(r.ok) << r.value;
  std::vector<std::pair<int, std::string>> menu;
  // layout() returns as soon as it finds a menu that is not empty, and that can still be the
  // English one, so the loop repeats until the new first label shows.
  for (int i = 0; i < 40; ++i) {
    menu = layout(item);
    if (menu.size() == 3 && menu[0].second == "Abrir") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].second, "Abrir");
  EXPECT_EQ(menu[1].second, "Ocultar");
  EXPECT_EQ(menu[2].second, "Salir");
  // A second registration would print another line. Silence for 300 ms gives the empty string.
  EXPECT_EQ(watcher->line(300ms), "") << "no second icon";
  GVariant* tip = property(item, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* title = nullptr;
  g_variant_get_child(tip, 2, "&s", &title);
  EXPECT_STREQ(title, std::string(app_info::kProductName).c_str());
  g_variant_unref(tip);
}

// The panel reads the menu and clicks it from its own thread while the page changes the
// language and turns the icon off and on: nothing of a replaced menu or a removed icon may be
// touched afterwards.
TEST_F(Tray, MenuChangesAndRemovalsWhileThePanelReadsAndClicksTheMenu) {
  start_watcher();
  ASSERT_TRUE(set_tray(true, labels_en).ok);
  std::string item = registered();
  ASSERT_EQ(layout(item).size(), 3u);
  // Guards item, which this thread replaces when the icon is rebuilt. The reader copies it under
  // the lock and calls with the copy, so the lock is not held during a bus call.
  std::mutex item_mutex;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string name;
      {
        std::lock_guard lock(item_mutex);
        name = item;
      }
      const char* none[] = {nullptr};
      GVariant* r = g_dbus_connection_call_sync(panel, name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii^as)", 0, -1, none), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                2000, nullptr, nullptr);
      // Failure is expected here: the icon may have been removed between copying the name and
      // making the call. The next pass picks up the current name.
      if (!r) continue;
      auto entries = entries_of(r);
      g_variant_unref(r);
      ++reads;
      // Show and hide as read, often after that menu was replaced or its icon removed: dbusmenu
      // delivers a click later, from a timeout.
      for (size_t i = 0; i < 2 && i < entries.size(); ++i) {
        // The limit of two leaves out the third entry, quit, which would end the program in
        // mid-test; errors are ignored because the icon may be gone by now.
        GVariant* e = g_dbus_connection_call_sync(
            panel, name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", entries[i].first, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (e) g_variant_unref(e);
      }
    }
  });
  const Json labels_es = Json::array({"Abrir", "Ocultar", "Salir"});
  // At least 60 changes, and on until the panel has read the menu often enough in between.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Even rounds set Spanish and odd ones English, so every round changes the labels. The deadline
  // bounds just the extra rounds, for a panel that has read fewer than 30 menus.
  for (int round = 0; round < 60 || (reads < 30 && std::chrono::steady_clock::now() < deadline); ++round) {
    ASSERT_TRUE(set_tray(true, round % 2 ? labels_en : labels_es).ok) << round;
    // True in rounds 9, 19 and so on, six times in the first 60. Turning the icon on again
    // registers a new item, whose name has to reach the reader.
    if (round % 10 == 9) {
      ASSERT_TRUE(set_tray(false, labels_en).ok);
      ASSERT_TRUE(set_tray(true, labels_en).ok);
      const std::string fresh = registered();
      ASSERT_FALSE(fresh.empty()) << round;
      std::lock_guard lock(item_mutex);
      item = fresh;
    }
  }
  stop = true;
  reader.join();
  EXPECT_GE(reads.load(), 30);
  // The loop can end after an even round, which leaves Spanish labels, so English is set once more
  // before the menu is checked.
  ASSERT_TRUE(set_tray(true, labels_en).ok);
  std::string name;
  {
    std::lock_guard lock(item_mutex);
    name = item;
  }
  auto menu = layout(name);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].second, "Open Dividavido Zavozaduzo");
  EXPECT_FALSE(h.host->exit_code().has_value()) << "no click reached quit";
}

// The icon is only in the tray while a watcher holds it: a panel that quits takes it away, and
// the next watcher gets the same item again.
TEST_F(Tray, TheIconFollowsTheWatcherLeavingAndComingBack) {
  start_watcher();
  ASSERT_TRUE(set_tray(true, labels_en).ok);
  const std::string item = registered();
  ASSERT_FALSE(item.empty());
  EXPECT_TRUE(desktop::tray_shown(*h.app));
  // Gives the whole history since the start, so the lists in the table add up: {false}, {false},
  // then {false, true}. The first appearance of the icon is not among them.
  auto shown_events = [&] {
    std::vector<bool> out;
    for (const auto& e : h.host->events_named("tray_shown")) out.push_back(e.payload.get<bool>());
    return out;
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    bool shown;
    std::vector<bool> events;
  } steps[] = {
      {"the watcher quits", [&] { watcher.reset(); }, false, {false}},
      {"a language change meanwhile",
       [&] {
         // The command reports failure, yet its labels are kept: the menu read at the end of the
         // test starts with "Abrir".
         auto r = set_tray(true, Json::array({"Abrir", "Ocultar", "Salir"}));
         EXPECT_FALSE(r.ok);
         EXPECT_NE(r.value.get<std::string>().find("StatusNotifierWatcher"), std::string::npos) << r.value;
       },
       false,
       {false}},
      {"a watcher comes back",
       [&] {
         start_watcher();
         // The item registers again by itself, with no set_tray call in this step, and under the
         // same bus name as before.
         EXPECT_EQ(registered(), item);
       },
       true,
       {false, true}},
  };
  for (const auto& step : steps) {
    step.act();
    for (int i = 0; i < 100 && desktop::tray_shown(*h.app) != step.shown; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(desktop::tray_shown(*h.app), step.shown) << step.name;
    // The state and the event can arrive at different moments, so the events get their own wait.
    // Its result is not used; a missing event shows up in the comparison below.
    h.host->wait_for(
        [&](const std::vector<shell::RecordedEvent>& all) {
          return size_t(std::count_if(all.begin(), all.end(), [](const auto& e) { return e.event == "tray_shown"; })) >=
                 step.events.size();
        },
        2s);
    EXPECT_EQ(shown_events(), step.events) << step.name;
  }
  // The menu of the language change is the one the new watcher's panel reads.
  auto menu = layout(item);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].second, "Abrir");
}

TEST_F(Tray, OffRemovesTheIconAndOnAgainBuildsAFreshOne) {
  start_watcher();
  ASSERT_TRUE(set_tray(true, labels_en).ok);
  const std::string first = registered();
  ASSERT_TRUE(has_owner(first));
  ASSERT_TRUE(set_tray(false, labels_en).ok);
  // The bus name is given up some time after the command returns, so this polls for up to 1 s.
  for (int i = 0; i < 50 && has_owner(first); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(has_owner(first));
  EXPECT_FALSE(desktop::tray_shown(*h.app));
  ASSERT_TRUE(set_tray(true, labels_en).ok);
  const std::string second = registered();
  ASSERT_FALSE(second.empty());
  // A different name tells a rebuilt item from the old one kept alive, in contrast to the
  // watcher's return, where the name stays.
  EXPECT_NE(second, first);
  const size_t seen = h.host->window_ops().size();
  item_method(second, "Activate");
  // Three operations, as for a left click on a first icon: unminimize, show and focus. The rebuilt
  // icon is wired to the window again.
  EXPECT_EQ(ops_after(seen, 3).size(), 3u);
}

TEST_F(Tray, ArgumentsAndAMissingWatcher) {
  // No watcher on the bus (the last test's is gone): nothing would show the icon, and the state
  // stays empty.
  for (int i = 0; i < 100 && has_owner("org.kde.StatusNotifierWatcher"); ++i) std::this_thread::sleep_for(20ms);
  auto none = set_tray(true, labels_en);
  ASSERT_FALSE(none.ok);
  EXPECT_NE(none.value.get<std::string>().find("StatusNotifierWatcher"), std::string::npos) << none.value;
  EXPECT_FALSE(desktop::tray_shown(*h.app));
  // Where enabled is present it is false, so a refusal comes from the argument checks and not from
  // the missing watcher.
  struct Case {
    const char* name;
    Json args;
    bool ok;
  } cases[] = {
      {"off with no icon", Json{{"enabled", false}, {"labels", labels_en}}, true},
      {"labels missing even when off", Json{{"enabled", false}}, false},
      {"a label missing", Json{{"enabled", false}, {"labels", {{"show", "a"}, {"hide", "b"}}}}, false},
      {"two labels in an array", Json{{"enabled", false}, {"labels", {"a", "b"}}}, false},
      {"a label not a string", Json{{"enabled", false}, {"labels", {"a", "b", 3}}}, false},
      {"enabled missing", Json{{"labels", labels_en}}, false},
  };
  for (const auto& c : cases) {
    // Goes past the fixture's set_tray, which fills in both arguments and so could not leave one
    // out.
    auto r = h.call("set_tray", c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.value;
    if (!c.ok) {
      // rfind with position 0 can match just at the start, so this is a prefix test: the rest of
      // the message may vary.
      EXPECT_EQ(r.value.get<std::string>().rfind("invalid args `", 0), 0u) << c.name << ": " << r.value;
    }
  }
  EXPECT_FALSE(desktop::tray_shown(*h.app));
}

}  // namespace
}  // namespace dz
