// The process entry: the single-instance hand-over first (before any display is needed), then
// console mode on a plain GLib loop, or the windows on GTK.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/icons/app_icons.hpp"
#include "context/app_context.hpp"
#include "platform/paths.hpp"
#include "shell/app.hpp"
#include "shell/core_plugins.hpp"
#include "shell/glib_host.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/media/file_drop.hpp"
#include "shell/media/media_server.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"
#include "src/core/app_info.hpp"
#include "src/core/dispatch.hpp"
#include "src/settings/config.hpp"
#include "src/startup/console_mode.hpp"
#include "src/startup/crash.hpp"
#include "src/startup/exit.hpp"
#include "src/startup/main_window.hpp"
#include "src/startup/setup.hpp"
#ifdef DZ_HAVE_SHELL_PLUGINS
#include "shell/plugins/plugins.hpp"
#endif

namespace {

using namespace dz;

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "dividavido-zavozaduzo: %s\n", what.c_str());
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

// Start-time plugins, in the order the start requires; the setup hook follows single instance.
void register_plugins(shell::App& app, const context::AppContext& ctx, shell::SingleInstance& instance,
                      std::function<void()> relaunch) {
  shell::register_event_plugin(app);
  shell::register_window_plugin(app);
  shell::register_app_plugin(app, ctx.package.name, ctx.version);
  shell::register_path_plugin(app);
  shell::media::install_media_plugin(app);  // local media for the page's player (loopback server)
#ifdef DZ_HAVE_SHELL_PLUGINS
  shell::plugins::register_opener_plugin(app);
  shell::plugins::register_clipboard_plugin(app);
#endif
  instance.serve([&app](shell::Launch launch) {
    app.post_to_main([&app, launch = std::move(launch)] { on_second_instance(app, launch.argv, launch.cwd); });
  });
  register_setup_hook(app);
  shell::register_window_state_plugin(app);
  shell::register_store_plugin(app, kConfigFileName, [&app] { return open_config_store(app); });
#ifdef DZ_HAVE_SHELL_PLUGINS
  shell::plugins::register_fs_plugin(app, shell::plugins::FsScope::for_app(app.paths()));
#endif
  shell::register_os_plugin(app);
#ifdef DZ_HAVE_SHELL_PLUGINS
  shell::plugins::register_dialog_plugin(app);
#endif
  shell::register_process_plugin(app, std::move(relaunch));
#ifdef DZ_HAVE_SHELL_PLUGINS
  shell::plugins::register_notification_plugin(app);
#endif
  shell::register_autostart_plugin(app, autostart_config(app));
}

// Gives up the instance lock and becomes the program anew with the same arguments.
[[noreturn]] void relaunch_now(const std::vector<std::string>& argv, shell::SingleInstance& instance) {
  instance.release();
  auto exe = platform::current_exe();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (exe) ::execv(exe->c_str(), args.data());
  fatal("relaunch failed: " + std::string(std::strerror(errno)));
}

int run_console(const std::vector<std::string>& argv, shell::SingleInstance& instance) {
  auto host_owned = std::make_unique<shell::GlibHost>();
  auto* host = host_owned.get();
  shell::App app(std::move(host_owned), shell::AppPaths::from_environment(), argv);
  host->attach(&app);
  app.set_dispatcher(cmd::dispatch_command);
  app.on_run_event(on_run_event);
  instance.serve([&app](shell::Launch launch) {
    app.post_to_main([&app, launch = std::move(launch)] { on_second_instance(app, launch.argv, launch.cwd); });
  });
  register_setup_hook(app);
  const int code = host->run();
  instance.release();
  return code;
}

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
  g_set_prgname("dividavido-zavozaduzo");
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
  if (paths.config_dir) cfg.window_state_file = *paths.config_dir / shell::kWindowStateFile;
  if (paths.local_data_dir) cfg.web_data_dir = *paths.local_data_dir / "webview";
  if (paths.cache_dir) cfg.web_cache_dir = *paths.cache_dir / "webview";

  // WebKit's own page drop carries no paths; the main view takes file drops through GTK.
  shell::App* app_for_views = nullptr;
  cfg.on_view_created = [&app_for_views](GtkWidget* view, const std::string& label) {
    if (app_for_views != nullptr && label == "main") shell::media::attach_file_drop(view, *app_for_views, label);
  };

  auto host_owned = std::make_unique<shell::gtk::GtkHost>(std::move(cfg));
  auto* host = host_owned.get();
  shell::App app(std::move(host_owned), paths, argv);
  host->attach(&app);
  app_for_views = &app;
  set_crash_dialog_presenter(present_crash_dialog);
  app.manage(std::make_shared<WebviewInfo>(WebviewInfo{shell::gtk::GtkHost::webview_version()}));

  bool relaunch = false;
  register_plugins(app, ctx, instance, [&app, &relaunch] {
    relaunch = true;
    app.exit(0);
  });
  for (auto& [label, commands] : context::small_window_plugin_grants()) app.set_plugin_grants(label, commands);
  app.set_dispatcher(cmd::dispatch_command);
  app.on_run_event(on_run_event);
  const int code = host->run();
  if (relaunch) relaunch_now(argv, instance);
  instance.release();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("dividavido-zavozaduzo");
  const std::vector<std::string> launch_args(args.begin() + 1, args.end());

  auto folder = shell::instance_folder(app_info::kIdentifier);
  if (!folder) fatal(folder.error().chain());
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  auto acquired = shell::acquire_single_instance(*folder, shell::Launch{args, cwd});
  if (!acquired) fatal(acquired.error().chain());
  if (acquired->handed_over) return is_console_command(launch_args) ? print_console_handover_notice(launch_args) : 0;
  auto instance = std::move(acquired->primary);

  if (is_console_command(launch_args)) return run_console(args, *instance);
  return run_windowed(args, *instance);
}
