// The host's own life: made after gtk_init, the GTK main loop run until exit, work posted to the
// main thread, and the end, which saves the window states and closes every window.
#include "shell/gtk/gtk_host.hpp"

#include "platform/log.hpp"
#include "shell/glib_host.hpp"
#include "shell/gtk/host_impl.hpp"

namespace dz::shell::gtk {

namespace {

// The PNG files as pixbufs; a file that does not decode is left out, with a warning.
PixbufList decode_icons(const std::vector<std::span<const unsigned char>>& files) {
  GList* out = nullptr;
  for (const auto& png : files) {
    g_autoptr(GError) err = nullptr;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("png", &err);
    bool ok = false;
    if (loader) {
      const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err);
      // Closed in any case: a loader left open warns when it is freed.
      const bool closed = gdk_pixbuf_loader_close(loader, written ? &err : nullptr);
      if (written && closed) {
        if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
          out = g_list_append(out, g_object_ref(pb));
          ok = true;
        }
      }
    }
    if (!ok)
      DZ_WARN(kTarget, "a window icon of {} bytes did not decode: {}", png.size(),
              platform::glib_message(err, "no image"));
  }
  return PixbufList(out);
}

}  // namespace

void GtkHost::Impl::request_exit(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  if (app) app->run_event(RunEvent::ExitRequested);
  for (auto& [label, w] : windows) remember(*w);
  save_states();
  if (app) app->run_event(RunEvent::Exit);
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : windows) widgets.push_back(w->window);
  for (GtkWidget* wd : widgets) gtk_widget_destroy(wd);
  gtk_main_quit();
}

GtkHost::GtkHost(GtkHostConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->self = this;
  impl_->main_id = std::this_thread::get_id();
  if (impl_->cfg.window_state_file) impl_->states = load_window_states(*impl_->cfg.window_state_file);
  impl_->icons = decode_icons(impl_->cfg.window_icons);
  // The default list also reaches windows the host does not make (the crash dialog).
  if (impl_->icons) gtk_window_set_default_icon_list(impl_->icons.get());
  // Without a GPU render node WebKit composites with software GL, and a change then waits up to
  // hundreds of milliseconds for its frame under load: such a machine paints without compositing.
  impl_->gpu = impl_->cfg.gpu_compositing.value_or(has_render_node("/dev/dri"));
  DZ_DEBUG(kTarget, "web views paint {}", impl_->gpu ? "with compositing" : "without compositing");
  // The transparent views composite all the same; their pages would then be drawn by Skia on
  // software GL, whose shaders take seconds of CPU to build for a view's first frame. The web
  // process, started with the first view, reads this from the environment; a user's own value stays.
  if (!impl_->gpu) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  impl_->ctx = make_web_context(impl_->cfg);
  register_app_scheme(*impl_);
  if (impl_->cfg.automation) allow_automation(*impl_);
}

// The context and the icons go with `impl_`, after the windows.
GtkHost::~GtkHost() {
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : impl_->windows) widgets.push_back(w->window);
  impl_->exiting = true;
  for (GtkWidget* wd : widgets) gtk_widget_destroy(wd);
}

void GtkHost::attach(App* app) { impl_->app = app; }

int GtkHost::run() {
  gtk_main();
  impl_->loop_done = true;
  return impl_->exit_code;
}

bool GtkHost::loop_ended() const { return impl_->loop_done.load(); }

// Both hosts run GLib's default main context.
void GtkHost::post_to_main(std::function<void()> fn) { post_to_glib_main(std::move(fn)); }

bool GtkHost::is_main_thread() const { return std::this_thread::get_id() == impl_->main_id; }

void GtkHost::exit(int code) {
  post_to_main([impl = impl_.get(), code] { impl->request_exit(code); });
}

}  // namespace dz::shell::gtk
