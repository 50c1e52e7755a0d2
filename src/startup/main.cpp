// The full program's entry, exec'd by the launcher in the same process (or started on its own):
// the single-instance step first (before any display is needed), then console mode on a plain
// GLib loop, or the windows on GTK.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assets/icons/app_icons.hpp"
#include "context/app_context.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/typing/keyboard.hpp"
#include "shell/app.hpp"
#include "shell/core_plugins.hpp"
#include "shell/glib_host.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/media/file_drop.hpp"
#include "shell/media/media_server.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"
#include "src/analytics/analytics.hpp"
#include "src/core/app_info.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/launcher_program.hpp"
#include "src/credentials/provider_keys.hpp"
#include "src/settings/config.hpp"
#include "src/settings/tls_trust.hpp"
#include "src/startup/command_line_action.hpp"
#include "src/startup/console_mode.hpp"
#include "src/startup/crash.hpp"
#include "src/startup/exit.hpp"
#include "src/startup/launch.hpp"
#include "src/startup/main_window.hpp"
#include "src/startup/setup.hpp"
#include "src/update/update_settings.hpp"
#ifdef DZ_HAVE_SHELL_PLUGINS
#include "shell/plugins/plugins.hpp"
#include "shell/plugins/updater.hpp"
#endif

namespace {

using namespace dz;

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", app_info::kAppProgram, what.c_str());
  std::exit(1);
}

// The compiled-in context is built on its own thread with an 8 MiB stack, as the start requires.
context::AppContext build_context_on_thread() {
  struct Job {
    context::AppContext ctx;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->ctx = context::build_app_context(context::EmbeddedAssets::embedded());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("failed to spawn the context thread");
  pthread_join(thread, nullptr);
  return std::move(job.ctx);
}

void register_setup_hook(shell::App& app) {
  // Runs once the loop is ready; an error ends the program, as a failed set-up must.
  g_idle_add(
      [](gpointer p) -> gboolean {
        if (auto r = setup_hook(*static_cast<shell::App*>(p)); !r)
          fatal("error while running setup hook: " + r.error().chain());
        return G_SOURCE_REMOVE;
      },
      &app);
}

// The analytics key and service this build carries; the default build has neither and records
// nothing.
AnalyticsSettings analytics_settings() {
#ifdef DZ_ANALYTICS_URL_FROM_ENVIRONMENT
  // The analytics test build: the test starts the receiver, so it names the address.
  return {DZ_ANALYTICS_KEY, platform::env("DZ_ANALYTICS_TEST_URL").value_or("")};
#else
  return {DZ_ANALYTICS_KEY, DZ_ANALYTICS_URL};
#endif
}

// A plugin's scope for every window; none leaves nothing in scope.
shell::ScopeValues global_scope(const context::AppContext& ctx, const std::string& plugin) {
  auto it = ctx.access->global_scopes.find(plugin);
  return it == ctx.access->global_scopes.end() ? shell::ScopeValues{} : it->second;
}

// Start-time plugins, in the order the start requires; the setup hook follows single instance.
void register_plugins(shell::App& app, const context::AppContext& ctx, shell::SingleInstance& instance,
                      std::function<void()> relaunch, std::function<void(const std::filesystem::path&)> on_installed) {
  shell::register_event_plugin(app);
  shell::register_window_plugin(app);
  shell::register_app_plugin(app, ctx.package.name, ctx.version);
  shell::register_path_plugin(app);
  shell::media::install_media_plugin(app);  // local media for the page's player (loopback server)
#ifdef DZ_HAVE_SHELL_PLUGINS
  shell::plugins::register_opener_plugin(app, global_scope(ctx, "opener"));
  shell::plugins::register_clipboard_plugin(app);
#endif
  instance.serve([&app](shell::Launch launch) {
    app.post_to_main([&app, launch = std::move(launch)] { on_second_instance(app, launch.argv, launch.cwd); });
  });
  register_setup_hook(app);
  shell::register_window_state_plugin(app);
  shell::register_store_plugin(app, kConfigFileName, [&app] { return open_config_store(app); });
#ifdef DZ_HAVE_SHELL_PLUGINS
  shell::plugins::register_fs_plugin(app, shell::plugins::FsScope::from_scope(global_scope(ctx, "fs"), app.paths()));
#endif
  shell::register_os_plugin(app);
#ifdef DZ_HAVE_SHELL_PLUGINS
  shell::plugins::register_dialog_plugin(app);
#endif
  shell::register_process_plugin(app, std::move(relaunch));
#ifdef DZ_HAVE_SHELL_PLUGINS
  shell::plugins::register_notification_plugin(app);
  shell::plugins::register_http_plugin(app, {.extra_ca_bundle = [&app] { return extra_ca_bundle(app); }});
  shell::plugins::register_global_shortcut_plugin(app);  // the recording and dictation shortcuts
  {
    const auto compiled = ctx.plugins.value("updater", nlohmann::json::object());
    shell::plugins::update::UpdaterOptions updater;
    updater.current_version = ctx.version;
    updater.endpoints = [&app, compiled] { return update::update_endpoints(app, compiled); };
    updater.pubkey = [compiled] { return update::update_pubkey(compiled); };
    updater.extra_ca_bundle = [&app] { return extra_ca_bundle(app); };
    updater.program = [] { return launcher_program(); };  // the new version relaunches through it
    updater.version_checks = {std::filesystem::path("bin") / app_info::kAppProgram,
                              std::filesystem::path("bin") / app_info::kServerProgram};
    updater.on_installed = std::move(on_installed);
    shell::plugins::update::register_updater_plugin(app, std::move(updater));
  }
#endif
  credentials::register_credentials_plugin(
      app, std::make_shared<platform::CredentialStore>(credentials::kProviderKeySchema));
  shell::register_autostart_plugin(app, autostart_config(app));
  shell::register_deep_link_plugin(app, std::string(context::kDeepLinkScheme));
}

// The program an installed update put in place of this one; set from a worker.
struct InstalledProgram {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
};

// Gives up the instance lock and becomes the program anew with the same arguments: the installed
// update's program when there is one, since this one's folder is now the rollback copy.
[[noreturn]] void relaunch_now(const std::vector<std::string>& argv, shell::SingleInstance& instance,
                               std::optional<std::filesystem::path> installed) {
  instance.release();
  platform::typing::finish_typing();  // exec skips the exit handlers
  auto exe = installed ? Result<std::filesystem::path>(*installed) : platform::current_exe();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (exe) ::execv(exe->c_str(), args.data());
  fatal("relaunch failed: " + std::string(std::strerror(errno)));
}

// Work still running when the windows are gone gets this long to end; the exit sequence has
// told it to stop.
constexpr auto kWorkerGrace = std::chrono::seconds(2);

// The end of the windowed program: work that is still running after the grace is left to die
// with the process. The instance lock is held until the process is gone, so a launch meanwhile
// waits for it rather than becoming a second primary instance.
int finish_windowed(shell::App& app, shell::SingleInstance& instance, int code) {
  instance.stop_serving();
  app.begin_shutdown();
  if (!app.wait_for_workers(kWorkerGrace)) {
    DZ_WARN("dividavido_zavozaduzo", "work still running at exit; ending without it");
    platform::typing::finish_typing();  // _Exit skips the exit handlers
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

int run_console(const std::vector<std::string>& argv, shell::SingleInstance& instance) {
  auto host_owned = std::make_unique<shell::GlibHost>();
  auto* host = host_owned.get();
  shell::App app(std::move(host_owned), shell::AppPaths::from_environment(), argv);
  host->attach(&app);
  app.set_dispatcher(cmd::dispatch_command);
  app.manage(std::make_shared<WebviewInfo>(WebviewInfo{shell::gtk::GtkHost::webview_version()}));
  app.manage(std::make_shared<AnalyticsSettings>(analytics_settings()));
  // No exit sequence here: console mode ends when its server does, and leaves the settings file
  // (and the API address a windowed run advertised there) as it found it.
  instance.serve([&app](shell::Launch launch) {
    app.post_to_main([&app, launch = std::move(launch)] { on_second_instance(app, launch.argv, launch.cwd); });
  });
  register_setup_hook(app);
  const int code = host->run();
  instance.release();
  return code;
}

// Logout (SIGHUP), `kill` (SIGTERM) and Ctrl+C (SIGINT) end the windows through the exit
// sequence, as closing them does. The handlers go with the loop: a signal after it has ended
// ends the process at once.
struct ExitSignals {
  std::vector<guint> sources;
  explicit ExitSignals(shell::gtk::GtkHost& host) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct Ask {
        shell::gtk::GtkHost* host;
        int sig;
      };
      sources.push_back(g_unix_signal_add_full(
          G_PRIORITY_HIGH, sig,
          [](gpointer p) -> gboolean {
            const auto* ask = static_cast<Ask*>(p);
            DZ_INFO("dividavido_zavozaduzo", "signal {} received; exiting", ask->sig);
            ask->host->exit(128 + ask->sig);
            return G_SOURCE_CONTINUE;
          },
          new Ask{&host, sig}, [](gpointer p) { delete static_cast<Ask*>(p); }));
    }
  }
  ~ExitSignals() {
    for (guint id : sources) g_source_remove(id);
  }
};

// The crash dialog, run on the main thread while the crashed thread waits for it.
void present_crash_dialog(const CrashDialog& d) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.button.c_str(), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

int run_windowed(const std::vector<std::string>& argv, shell::SingleInstance& instance) {
  const context::AppContext ctx = build_context_on_thread();
  int gargc = 1;
  char* gargv0 = const_cast<char*>(argv[0].c_str());
  char** gargv = &gargv0;
  g_set_prgname(app_info::kAppProgram);
  // gtk_init would end the process without a display; say why instead.
  if (!gtk_init_check(&gargc, &gargv)) fatal("cannot open the display (is DISPLAY set?)");

  const shell::AppPaths paths = shell::AppPaths::from_environment();
  shell::gtk::GtkHostConfig cfg;
  cfg.product_name = ctx.product_name;
  cfg.version = ctx.version;
  const context::EmbeddedAssets* assets = ctx.assets;
  cfg.get_asset = [assets](const std::string& path) { return assets->get_asset(path); };
  cfg.csp_for_page = [&ctx, assets](const std::string& page) {
    return context::csp_header(ctx.security.csp, assets->csp_hashes(page),
                               ctx.security.dangerous_disable_asset_csp_modification);
  };
  cfg.navigation_guard = [](const std::string& uri) { return navigation_guard(uri); };
  // Window managers show 128 pixels at most, and X refuses a property beyond its request size
  // (GDK then drops the large ones); the larger files serve the icon theme only.
  for (const auto& icon : icons::png_files())
    if (icon.size <= 128) cfg.window_icons.push_back(icon.png);
  // Tests drive the real windows with WebKitWebDriver; nothing else turns this on.
  cfg.automation = platform::env("DZ_AUTOMATION").value_or("") == "1";
  // Unset, the views composite only where there is a GPU render node; "0" or "1" decides (the
  // benches compare both in one run).
  if (auto gpu = platform::env("DZ_WEBVIEW_GPU"); gpu == "1" || gpu == "0") cfg.gpu_compositing = *gpu == "1";
  if (paths.config_dir) cfg.window_state_file = *paths.config_dir / shell::kWindowStateFile;
  if (paths.local_data_dir) cfg.web_data_dir = *paths.local_data_dir / "webview";
  if (paths.cache_dir) cfg.web_cache_dir = *paths.cache_dir / "webview";

  // WebKit's own page drop carries no paths; the main view takes file drops through GTK.
  shell::App* app_for_views = nullptr;
  cfg.page_boot = [&app_for_views](const std::string& label) -> std::optional<std::string> {
    return app_for_views ? page_boot_json(*app_for_views, label) : std::nullopt;
  };
  cfg.on_view_created = [&app_for_views](GtkWidget* view, const std::string& label) {
    if (app_for_views != nullptr && label == "main") shell::media::attach_file_drop(view, *app_for_views, label);
  };

  auto host_owned = std::make_unique<shell::gtk::GtkHost>(std::move(cfg));
  auto* host = host_owned.get();
  shell::App app(std::move(host_owned), paths, argv);
  host->attach(&app);
  app_for_views = &app;
  set_crash_dialog_presenter(present_crash_dialog);
  if (auto exe = platform::current_exe()) set_crash_dialog_helper({exe->string(), kCrashDialogFlag});
  app.manage(std::make_shared<WebviewInfo>(WebviewInfo{shell::gtk::GtkHost::webview_version()}));
  app.manage(std::make_shared<AnalyticsSettings>(analytics_settings()));
  // Before any window exists: every page's plugin calls meet the tables.
  app.set_access_tables(ctx.access);

  bool relaunch = false;
  InstalledProgram installed;
  register_plugins(
      app, ctx, instance,
      [&app, &relaunch] {
        relaunch = true;
        app.exit(0);
      },
      [&installed](const std::filesystem::path& program) {
        std::lock_guard lock(installed.mutex);
        installed.path = program;
      });
  app.set_dispatcher(cmd::dispatch_command);
  app.on_run_event(on_run_event);
  int code = 0;
  {
    ExitSignals signals(*host);
    code = host->run();
  }
  if (relaunch) {
    app.begin_shutdown();
    (void)app.wait_for_workers(kWorkerGrace);
    std::optional<std::filesystem::path> next;
    {
      std::lock_guard lock(installed.mutex);
      next = installed.path;
    }
    relaunch_now(argv, instance, next);
  }
  return finish_windowed(app, instance, code);
}

// The crash dialog helper: started by a crashed instance, shows the dialog and ends.
int show_crash_dialog_alone(char* program) {
  int gargc = 1;
  char** gargv = &program;
  g_set_prgname("dividavido-zavozaduzo");
  if (!gtk_init_check(&gargc, &gargv)) return 1;
  present_crash_dialog(CrashDialog{});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the instance lock: the crashed instance may still hold it.
  if (argc == 2 && std::strcmp(argv[1], kCrashDialogFlag) == 0) return show_crash_dialog_alone(argv[0]);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back(app_info::kAppProgram);
  // Started by the launcher, this is the same launch and takes the instance it holds; started
  // on its own (a relaunch, the tests' direct runs), it does the launcher's step itself.
  auto start = begin_launch(args);
  if (!start.primary) return start.exit_code;
  auto instance = std::move(start.primary);
  const std::vector<std::string> launch_args(args.begin() + 1, args.end());
  if (is_console_command(launch_args)) return run_console(args, *instance);
  return run_windowed(args, *instance);
}
