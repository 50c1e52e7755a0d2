// The windowed start's own rules on the headless host: mode choice, the main window, later
// launches, the navigation guard, the start-time plugins and the exit sequence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "context/app_context.hpp"
#include "platform/log.hpp"
#include "shell/core_plugins.hpp"
#include "shell/headless.hpp"
#include "src/core/dispatch.hpp"
#include "src/settings/config.hpp"
#include "src/startup/exit.hpp"
#include "src/startup/main_window.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::WindowOp;

// Checks the decisions of the windowed start and the plugins it registers, without a real display.
// Plain functions are fed tables of arguments or URLs; the rest runs on a Harness, which puts a
// shell::App on a HeadlessHost with temporary folders. Tests create windows, register plugins and
// send commands through shell::call, or run a start or exit step on the host's main thread. They
// then read back what the host recorded: window operations, events per window and visibility.
TEST(WindowedStart, ConsoleCommandsAndTheMainWindow) {
  // Arguments come without the program path. The first one alone decides console mode, with exact
  // case, so "Serve" and "--hidden serve" open the window. Visibility goes by the whole list: a
  // single --hidden hides the window, but the same flag twice or followed by another word does
  // not.
  struct Case {
    std::vector<std::string> args;
    bool console;
    bool visible;
  } cases[] = {
      {{}, false, true},
      {{"--hidden"}, false, false},
      {{"--hidden", "--hidden"}, false, true},
      {{"dividavido://open?x=1"}, false, true},
      {{"/home/u/talk.mp3"}, false, true},
      {{"serve", "--port", "0"}, true, true},
      {{"zavozaduzo", "a.wav"}, true, true},
      {{"pull"}, true, true},
      {{"devices"}, true, true},
      {{"--help"}, true, true},
      {{"-h"}, true, true},
      {{"-h", "serve"}, true, true},
      {{"--version"}, true, true},
      {{"Serve"}, false, true},
      {{"--hidden", "serve"}, false, true},
  };
  for (const auto& c : cases) {
    // The empty list has no first element to name in a failure message.
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(is_console_command(c.args), c.console) << name;
    const auto spec = main_window_spec(c.args);
    EXPECT_EQ(spec.visible, c.visible) << name;
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.title, "Dividavido Zavozaduzo");
    EXPECT_EQ(spec.width, 1180);
    EXPECT_EQ(spec.height, 760);
    EXPECT_EQ(spec.min_width, 900);
    EXPECT_EQ(spec.min_height, 620);
  }
}

TEST(NavigationGuard, OnlyTheAppOriginAndBlank) {
  struct Case {
    const char* url;
    std::optional<const char*> base;
    bool allowed;
  } cases[] = {
      {"app://localhost/index.html", {}, true},
      {"app://localhost/index.html?window=meeting-prompt", {}, true},
      {"APP://LocalHost/", {}, true},
      {"about:blank", {}, true},
      {"about:srcdoc", {}, false},
      {"about:blank", "http://127.0.0.1:5/", true},
      {"app://tauri.localhost/index.html", {}, false},
      {"http://tauri.localhost/", {}, false},
      {"https://tauri.localhost/x", {}, false},
      {"http://localhost:1420/", {}, false},
      {"https://example.com/", {}, false},
      {"file:///etc/passwd", {}, false},
      {"data:text/html,<p>x</p>", {}, false},
      {"javascript:alert(1)", {}, false},
      {"not a url", {}, false},
      {"http://127.0.0.1:5/page", "http://127.0.0.1:5/", true},
      {"http://127.0.0.1:6/page", "http://127.0.0.1:5/", false},
      {"https://127.0.0.1:5/page", "http://127.0.0.1:5/", false},
      {"http://example.com/", "http://example.com:80/", true},
  };
  for (const auto& c : cases) {
    // The table holds C strings, so the optional is rebuilt as a string view; an empty one stays
    // empty and means no base.
    auto base = c.base ? std::optional<std::string_view>(*c.base) : std::nullopt;
    EXPECT_EQ(is_app_origin(c.url, base), c.allowed) << c.url;
  }
}

// Collects each event as its target, a space and its message. The vector is borrowed and must
// outlive the sink, and the filter means a blocked navigation has to be logged at warn or above to
// show up here.
struct CaptureSink : log::Sink {
  explicit CaptureSink(std::vector<std::string>* out) : log::Sink(log::Filter::parse("warn")), out_(out) {}
  void write(const log::Event& e) override { out_->push_back(std::string(e.target) + " " + e.message); }
  std::vector<std::string>* out_;
};

TEST(NavigationGuard, BlockedNavigationIsLoggedWithSchemeAndHost) {
  std::vector<std::string> lines;
  // Clears whatever logging an earlier test in this process set up, before installing the sink.
  log::reset_for_tests();
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_unique<CaptureSink>(&lines));
  ASSERT_TRUE(log::install(std::move(sinks)));
  EXPECT_FALSE(navigation_guard("https://Example.COM:8443/path?q=1"));
  EXPECT_FALSE(navigation_guard("file:///etc/passwd"));
  EXPECT_TRUE(navigation_guard("app://localhost/index.html"));
  // Reset before the first ASSERT, which may leave the test early, because the installed sink
  // points at the local vector.
  log::reset_for_tests();
  ASSERT_EQ(lines.size(), 2u);
  // Scheme and lower-cased host are logged; the port, path and query of the URL, which may hold
  // private data, are not.
  EXPECT_EQ(lines[0], "dividavido_zavozaduzo::setup blocked navigation to https://example.com");
  // A file URL has no host, so the text stops after the slashes and the path stays out of the log.
  EXPECT_EQ(lines[1], "dividavido_zavozaduzo::setup blocked navigation to file://");
}

// The app owns the host, and the raw pointer is kept for looking at its records, so it is valid
// just as long as app is set. Members depend on this: fetch what a test needs before the app is
// reset.
struct Harness {
  fs::path root = fs::temp_directory_path() / ("dz-windowed-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  static inline int n = 0;

  Harness() {
    fs::create_directories(root / "config");
    auto h = std::make_unique<shell::HeadlessHost>();
    // The pointer is taken here because h is empty once it has been moved into the app.
    host = h.get();
    shell::AppPaths paths;
    paths.config_dir = root / "config";
    paths.local_data_dir = root / "data";
    paths.cache_dir = root / "cache";
    app = std::make_unique<shell::App>(std::move(h), paths, std::vector<std::string>{"/opt/dz/app"});
    // Commands sent through shell::call reach the program's own handlers this way.
    app->set_dispatcher(cmd::dispatch_command);
  }
  ~Harness() {
    // The app goes first, while its files still exist. Opened stores are shared beyond one app, so
    // they are forgotten next, or a later test could meet this one's settings. The folder is
    // removed last.
    app.reset();
    shell::Store::forget_all_for_tests();
    fs::remove_all(root);
  }
};

TEST(SecondLaunch, ShowsTheMainWindowAndHandsTheArgumentsOn) {
  Harness h;
  // Created hidden, so that the visibility checked at the end comes from the second launch.
  ASSERT_TRUE(h.host->create_window({.label = "main", .visible = false}));
  ASSERT_TRUE(h.host->create_window({.label = "dictation-indicator"}));
  std::vector<Json> heard;
  h.app->listen("single-instance", [&](const Json& p) { heard.push_back(p); });
  const std::vector<std::string> argv{"/opt/dz/app", "dividavido://download?model=x"};
  h.host->run_on_main([&] { on_second_instance(*h.app, argv, "/home/u"); });

  using Op = std::pair<std::string, WindowOp>;
  // The whole record is compared: the order is unminimize, show, focus, and the dictation
  // indicator is not touched.
  EXPECT_EQ(h.host->window_ops(),
            (std::vector<Op>{{"main", WindowOp::Unminimize}, {"main", WindowOp::Show}, {"main", WindowOp::Focus}}));
  EXPECT_TRUE(h.host->window_visible("main").value_or(false));
  const auto events = h.host->events_named("single-instance");
  ASSERT_EQ(events.size(), 2u);  // every window
  // The payload is the full argument list with the program path still first; the working directory
  // is not part of it.
  for (const auto& e : events) EXPECT_EQ(e.payload, Json(argv));
  // The backend listener hears the launch once, although two windows each received the event.
  ASSERT_EQ(heard.size(), 1u);
}

TEST(SecondLaunch, WithoutAMainWindowNothingIsShown) {
  Harness h;
  // No window exists here, so the launch has nothing to raise and no page to tell.
  h.host->run_on_main([&] { on_second_instance(*h.app, {"/opt/dz/app"}, "/"); });
  EXPECT_TRUE(h.host->window_ops().empty());
  EXPECT_TRUE(h.host->events_named("single-instance").empty());
}

TEST(StartPlugins, StoreIsSharedAndEveryWindowHearsItsChanges) {
  Harness h;
  ASSERT_TRUE(h.host->create_window({.label = "main"}));
  ASSERT_TRUE(h.host->create_window({.label = "dictation-indicator"}));
  // The plugin is given a way to open the store rather than the store itself. The lambda refers to
  // the harness, which has to outlive the registration.
  shell::register_store_plugin(*h.app, kConfigFileName, [&] { return open_config_store(*h.app); });
  auto set = shell::call(*h.app, "plugin:store|set", {{"key", "model.path"}, {"value", "/m.bin"}});
  ASSERT_TRUE(set.ok) << set.value;
  // The backend's store is the same object the page wrote to.
  auto store = open_config_store(*h.app);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("model.path").value_or(Json()), "/m.bin");
  auto got = shell::call(*h.app, "plugin:store|get", {{"key", "model.path"}}, "dictation-indicator");
  // A get answers with a pair, the value and whether the key exists. That is how a missing key,
  // [null, false], differs from a key whose stored value is null.
  EXPECT_EQ(got.value, Json::array({"/m.bin", true}));
  EXPECT_EQ(shell::call(*h.app, "plugin:store|get", {{"key", "nope"}}).value, Json::array({nullptr, false}));
  const auto changes = h.host->events_named("store://change");
  // One set gives one event for each of the two windows; the reads in between add none.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].payload["key"], "model.path");
  EXPECT_EQ(changes[0].payload["value"], "/m.bin");
  // Only the application's own settings file is served.
  auto other = shell::call(*h.app, "plugin:store|get", {{"path", "../../etc/passwd"}, {"key", "x"}});
  EXPECT_FALSE(other.ok);
  // A set without a key is an error, not a write under an empty name.
  EXPECT_FALSE(shell::call(*h.app, "plugin:store|set", {{"value", 1}}).ok);
}

TEST(StartPlugins, WindowEventOsAndAppCommands) {
  Harness h;
  ASSERT_TRUE(h.host->create_window({.label = "main"}));
  shell::register_window_plugin(*h.app);
  shell::register_event_plugin(*h.app);
  shell::register_os_plugin(*h.app);
  shell::register_app_plugin(*h.app, "Dividavido Zavozaduzo", "1.2.1");
  std::vector<Json> heard;
  h.app->listen("meeting-prompt-start-recording", [&](const Json& p) { heard.push_back(p); });

  // The rows share one app and run in order, so some check what an earlier one did: theme answers
  // "dark" after set_theme, and is_visible answers false after hide. Keep such pairs together when
  // adding rows.
  struct Case {
    const char* command;
    Json args;
    bool ok;
    Json value;
  } cases[] = {
      {"plugin:app|name", Json::object(), true, "Dividavido Zavozaduzo"},
      {"plugin:app|version", Json::object(), true, "1.2.1"},
      {"plugin:window|set_theme", {{"theme", "dark"}}, true, nullptr},
      {"plugin:window|theme", Json::object(), true, "dark"},
      {"plugin:window|set_theme", {{"theme", "purple"}}, false, nullptr},
      {"plugin:window|hide", Json::object(), true, nullptr},
      {"plugin:window|is_visible", Json::object(), true, false},
      {"plugin:window|show", {{"label", "nope"}}, false, nullptr},
      {"plugin:window|intercept_close", {{"enabled", true}}, true, nullptr},
      {"plugin:event|emit", {{"event", "meeting-prompt-start-recording"}, {"payload", {{"mic", true}}}}, true, nullptr},
      {"plugin:event|emit", Json::object(), false, nullptr},
      {"plugin:os|platform", Json::object(), true, "linux"},
      {"plugin:os|logical_processor_count", Json::object(), true, shell::logical_processor_count()},
      {"plugin:nope|x", Json::object(), false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, c.command, c.args);
    // Failing commands, even those of an unknown plugin, must still be answered; a page would
    // otherwise wait for its reply without end.
    ASSERT_TRUE(r.answered) << c.command;
    EXPECT_EQ(r.ok, c.ok) << c.command << " " << r.value;
    // A null in the table means the value is not compared, so those rows check success or failure
    // alone.
    if (c.ok && !c.value.is_null()) {
      EXPECT_EQ(r.value, c.value) << c.command;
    }
  }
  EXPECT_TRUE(h.host->close_intercepted("main"));
  // Two emits were sent, but the one without an event name failed and reached no listener.
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], Json({{"mic", true}}));
  EXPECT_GE(shell::logical_processor_count(), 1u);
}

TEST(StartPlugins, SmallWindowsReachOnlyTheirGrants) {
  Harness h;
  ASSERT_TRUE(h.host->create_window({.label = "meeting-prompt"}));
  ASSERT_TRUE(h.host->create_window({.label = "dictation-indicator"}));
  shell::register_app_plugin(*h.app, "Dividavido Zavozaduzo", "1.2.1");
  shell::register_window_plugin(*h.app);
  shell::register_os_plugin(*h.app);
  // The other tests here set no tables and their calls go through. From this point on, a window
  // needs a grant for each command, taken from the application's own context.
  h.app->set_access_tables(context::build_app_context(context::EmbeddedAssets::embedded()).access);
  // The same command appears with both outcomes: app|name and window|hide work from the meeting
  // prompt and fail from the dictation indicator. The refusal therefore depends on the calling
  // window and not on a missing handler.
  struct Case {
    const char* command;
    const char* window;
    bool ok;
  } cases[] = {
      {"plugin:window|hide", "meeting-prompt", true},       {"plugin:app|name", "meeting-prompt", true},
      {"plugin:os|locale", "dictation-indicator", true},    {"plugin:app|name", "dictation-indicator", false},
      {"plugin:window|hide", "dictation-indicator", false}, {"plugin:os|hostname", "meeting-prompt", false},
  };
  for (const auto& c : cases) {
    auto r = shell::call(*h.app, c.command, Json::object(), c.window);
    EXPECT_EQ(r.ok, c.ok) << c.command << " from " << c.window << ": " << r.value;
  }
}

TEST(StartPlugins, DeepLinksOfTheLaunch) {
  struct Case {
    std::vector<std::string> argv;
    Json current;
  } cases[] = {
      {{"/opt/dz/app"}, nullptr},
      {{"/opt/dz/app", "--hidden"}, nullptr},
      {{"/opt/dz/app", "dividavido://download?url=x"}, Json::array({"dividavido://download?url=x"})},
      {{"/opt/dz/app", "DIVIDAVIDO://download/?url=y", "/m/talk.wav"}, Json::array({"DIVIDAVIDO://download/?url=y"})},
      // The program path is never a link, nor a bare scheme, nor a look-alike scheme.
      {{"dividavido://self"}, nullptr},
      {{"/opt/dz/app", "dividavido:", "dividavidox://a", "https://dividavido.test"}, nullptr},
  };
  for (const auto& c : cases) {
    auto host = std::make_unique<shell::HeadlessHost>();
    // The launch arguments are fixed when the app is built, so each row gets an app of its own.
    shell::App app(std::move(host), shell::AppPaths{}, c.argv);
    shell::register_deep_link_plugin(app, "dividavido");
    auto r = shell::call(app, "plugin:deep-link|get_current");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, c.current) << c.argv.back();
  }
}

TEST(ExitSequence, RemovesTheApiBaseUrlEveryTime) {
  Harness h;
  auto store = open_config_store(*h.app);
  ASSERT_TRUE(store);
  (*store)->set("api.baseUrl", "http://127.0.0.1:5");
  (*store)->set("keep", 1);
  // Both keys have to be on disk before the exit event; without this save, the missing key in the
  // file would prove nothing.
  ASSERT_TRUE((*store)->save());
  h.host->run_on_main([&] { on_run_event(*h.app, shell::RunEvent::ExitRequested); });
  // Read from the file and not from the store, so the removal must have been saved. The surviving
  // "keep" shows that a single key went and not the whole file.
  std::ifstream in(h.root / "config" / kConfigFileName);
  const auto j = Json::parse(in);
  EXPECT_FALSE(j.contains("api.baseUrl"));
  EXPECT_EQ(j["keep"], 1);
  (*store)->set("api.baseUrl", "http://127.0.0.1:6");
  // The address was set again after the first exit event, so this second event has to remove it
  // once more; cleaning up just once per run would fail here.
  h.host->run_on_main([&] { on_run_event(*h.app, shell::RunEvent::Exit); });
  EXPECT_FALSE((*store)->has("api.baseUrl"));
  // Other run events leave the settings alone.
  (*store)->set("api.baseUrl", "http://127.0.0.1:7");
  h.host->run_on_main([&] { on_run_event(*h.app, shell::RunEvent::Ready); });
  EXPECT_TRUE((*store)->has("api.baseUrl"));
}

}  // namespace
}  // namespace dz
