#include "src/startup/setup.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "assets/icons/app_icons.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "src/analytics/analytics.hpp"
#include "src/core/app_info.hpp"
#include "src/core/error.hpp"
#include "src/core/launcher_program.hpp"
#include "src/files/folders.hpp"
#include "src/handoff/runtime.hpp"
#include "src/meeting/meeting_prompt.hpp"
#include "src/recording/dictation_indicator.hpp"
#include "src/recording/keepawake.hpp"
#include "src/server/state.hpp"
#include "src/settings/config.hpp"
#include "src/settings/config_watcher.hpp"
#include "src/startup/app_icon.hpp"
#include "src/startup/cleanup.hpp"
#include "src/startup/console_mode.hpp"
#include "src/startup/crash.hpp"
#include "src/startup/logging.hpp"
#include "src/startup/main_window.hpp"
#include "src/startup/url_scheme.hpp"

namespace dz {

namespace {

constexpr const char* kSetupTarget = "dividavido_zavozaduzo::setup";
// How long after the main window's first frame the small windows are made.
constexpr guint kSmallWindowsDelayMs = 1500;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

std::vector<std::string> launch_args(const shell::App& app) {
  const auto& argv = app.argv();
  return argv.empty() ? std::vector<std::string>{} : std::vector<std::string>(argv.begin() + 1, argv.end());
}

void run_console_mode_start(shell::App& app) {
  DZ_DEBUG(kSetupTarget, "CLI mode");
  app.spawn([&app] { app.exit(run_console_mode(app)); });
}

// Runs `fn` on the main loop once `ms` have passed and nothing more urgent is waiting.
void when_idle_after(guint ms, std::function<void()> fn) {
  g_timeout_add_full(
      G_PRIORITY_LOW, ms,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void make_small_windows(shell::App& app) {
  init_dictation_indicator_window(app);
  init_meeting_prompt_window(app);
}

void run_windowed_start(shell::App& app) {
  DZ_DEBUG(kSetupTarget, "Non CLI mode");
  // Before any page: the main page switches detection on as soon as it runs.
  register_meeting_prompt(app);
  shell::WindowSpec spec = main_window_spec(launch_args(app));
  spec.theme = saved_theme(app);
  shell::App* a = &app;
  // The small windows' pages share the main window's web process: made with it, they delay its
  // first frame and make the start larger. Each is made when first needed (a dictation, a
  // meeting found) or once the main window has painted and the loop has had a quiet moment.
  app.manage(std::make_shared<MainWindowPainted>(
      MainWindowPainted{[a] { when_idle_after(kSmallWindowsDelayMs, [a] { make_small_windows(*a); }); }}));
  auto pending = std::make_shared<bool>(true);
  spec.on_page_loaded = [a, pending](const std::string&, const std::string&) {
    if (!std::exchange(*pending, false)) return;
    when_idle_after(0, [a] { init_meeting_prompt(*a); });
  };
  if (auto r = app.host().create_window(spec); !r) {
    DZ_ERROR(kSetupTarget, "{}", r.error().message());
    make_small_windows(app);
    init_meeting_prompt(app);
  }
}

}  // namespace

shell::AutostartConfig autostart_config(const shell::App&) {
  shell::AutostartConfig c;
  if (auto home = platform::config_home()) c.config_home = *home;
  c.app_name = std::string(app_info::kProductName);
  if (auto exe = launcher_program()) c.exe = *exe;
  c.args = {"--hidden"};
  c.icon = std::string(icons::kIconName);
  return c;
}

void refresh_autostart(shell::App& app) {
  const auto c = autostart_config(app);
  auto enabled = shell::is_autostart_enabled(c);
  if (!enabled || !*enabled) return;
  if (auto r = shell::enable_autostart(c); !r)
    log_error(Error("failed to refresh autostart registration: " + r.error().message()));
}

Result<> setup_app(shell::App& app) {
  const auto& paths = app.paths();
  if (!paths.local_data_dir) return fail("cannot resolve the local data folder");
  if (!paths.config_dir) return fail("cannot resolve the configuration folder");
  std::error_code ec;
  std::filesystem::create_directories(*paths.local_data_dir, ec);
  if (ec) die("cant create local app data directory at " + paths.local_data_dir->string());
  std::filesystem::create_directories(*paths.config_dir, ec);
  if (ec) die("cant create app config directory at " + paths.config_dir->string());

  app.manage(std::make_shared<server::ServerState>());
  (void)handoff::handoff_runtime(app);
  register_dictation_indicator(app);
  if (auto r = register_keepawake(app); !r) return r;
  if (auto store = open_config_store(app); !store) return std::unexpected(store.error());
  set_crash_app(&app);

  init_logging(app);
  log_config_open_warnings(app);
  set_staging_folder(app);
  const bool console = is_console_command(launch_args(app));
  // The main window first: its web process starts (the longest part of a start) while the rest
  // is done. No page call is answered before this function has returned to the loop.
  if (!console) run_windowed_start(app);
  clean_startup_leftovers(app);
  DZ_DEBUG(kSetupTarget, "{} App Running", app_info::kProductName);
  refresh_autostart(app);
  if (auto r = start_config_watcher(app); !r)
    DZ_ERROR(kSetupTarget, "could not start config watcher: {}", r.error().message());
  attach_crash_handler();
  if (auto info = app.state<WebviewInfo>()) DZ_DEBUG(kSetupTarget, "webview version: {}", info->version);
  // File writes and desktop-database runs: on the pool, so that the main window's page is served
  // meanwhile. The icon first: the link handler's entry names it.
  app.spawn([] {
    if (auto r = install_app_icons(); !r)
      DZ_ERROR(kSetupTarget, "could not install the application icon: {}", r.error().message());
    if (auto r = register_url_protocol(); !r) DZ_ERROR(kSetupTarget, "{}", r.error().message());
  });

  DZ_DEBUG(kSetupTarget, "AVX2: {}", __builtin_cpu_supports("avx2") ? "true" : "false");
  DZ_DEBUG(kSetupTarget, "Executable Architecture: {}", "x86_64");
  DZ_DEBUG(kSetupTarget, "APP VERSION: {}", app_info::kVersion);
  DZ_DEBUG(kSetupTarget, "COMMIT HASH: {}", app_info::kCommitHash);
  DZ_DEBUG(kSetupTarget, "App Info: {}", system_info_text());
  // Before either mode records its first event; a build without a key creates nothing.
  if (auto analytics = app.state<AnalyticsSettings>()) start_analytics(app, *analytics);
  // Both modes: a phone may send a recording to a desktop that runs without windows.
  handoff::restore_handoff_on_start(app);
  if (console) run_console_mode_start(app);
  return {};
}

Result<> setup_hook(shell::App& app) {
  auto r = setup_app(app);
  if (!r) return r;
  track_event(app, "app_started");
  return {};
}

}  // namespace dz
