// The windows: each made around its view from a WindowSpec, its size fitted to the screen, its
// state kept across runs, its close turned into an event where the page asks for that.
#include "platform/log.hpp"
#include "shell/gtk/host_impl.hpp"

namespace dz::shell::gtk {

// The work area of the monitor a new window opens on (the primary one, else the first); 0 x 0
// when the display names none.
Size work_area(GtkWidget* win) {
  GdkDisplay* display = gtk_widget_get_display(win);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

// Without a compositor a transparent window shows black wherever the page is clear (its rounded
// corners, and the whole window until the web view's first frame). Such a window is painted
// opaque in the page's own background colour instead, cut to a rounded shape.
constexpr double kOverlayCornerRadius = 14;

void set_opaque_background(Window* w, bool dark) {
  // The page's body colours (light, dark) in the design system's theme.
  GdkRGBA color = dark ? GdkRGBA{0x24 / 255.0, 0x24 / 255.0, 0x24 / 255.0, 1} : GdkRGBA{1, 1, 1, 1};
  webkit_web_view_set_background_color(w->view, &color);
}

void shape_rounded(GtkWidget* win, int width, int height) {
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  const double r = kOverlayCornerRadius;
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  gtk_widget_shape_combine_region(win, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->intercept_close || w->impl->exiting) return FALSE;
  DZ_DEBUG(kTarget, "close of window {} handed to its page", w->label);
  w->impl->self->send_event(w->label, "close-requested", Json::object());
  return TRUE;
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->state.maximized && !w->state.fullscreen && gtk_widget_get_visible(widget)) {
    GtkWindow* win = GTK_WINDOW(widget);
    gtk_window_get_position(win, &w->state.x, &w->state.y);
    gtk_window_get_size(win, &w->state.width, &w->state.height);
  }
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->state.maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->state.fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->impl->forget(w);
}

}  // namespace

void GtkHost::Impl::remember(Window& w) {
  if (!window_state_tracked(w.label) || w.window == nullptr) return;
  w.state.decorated = gtk_window_get_decorated(GTK_WINDOW(w.window));
  states[w.label] = w.state;
}

void GtkHost::Impl::save_states() {
  if (!cfg.window_state_file) return;
  if (auto r = save_window_states(*cfg.window_state_file, states); !r)
    DZ_WARN(kTarget, "could not save the window state: {}", r.error().chain());
}

void GtkHost::Impl::forget(Window* w) {
  remember(*w);
  save_states();
  detach_bridge(*w);
  const std::string label = w->label;
  windows.erase(label);
  if (windows.empty() && !exiting) request_exit(0);
}

Result<> GtkHost::create_window(const WindowSpec& spec) {
  return on_main<void>(*this, impl_->loop_done, [this, spec]() -> Result<> {
    Impl& impl = *impl_;
    if (impl.find(spec.label)) return fail("a window with the label `" + spec.label + "` already exists");
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->impl = &impl;
    attach_bridge(*w);
    GtkWidget* view = make_view(impl, *w, spec);
    const bool see_through = spec.transparent && gdk_screen_is_composited(gdk_screen_get_default());

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = win;
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    if (impl.icons) gtk_window_set_icon_list(GTK_WINDOW(win), impl.icons.get());
    Size size{spec.width, spec.height};
    if (spec.resizable) size = fit_to_work_area(size, {spec.min_width, spec.min_height}, work_area(win));
    gtk_window_set_default_size(GTK_WINDOW(win), size.width, size.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry g{};
      g.min_width = spec.min_width;
      g.min_height = spec.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
    gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(win), spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), spec.skip_taskbar);
    // A window that never takes focus is an overlay (the dictation indicator): window managers
    // keep notifications above others and out of the focus chain.
    if (!spec.focus) gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    if (spec.all_workspaces) gtk_window_stick(GTK_WINDOW(win));
    if (!spec.resizable) gtk_widget_set_size_request(view, spec.width, spec.height);
    w->fixed_size = !spec.resizable;
    gtk_window_set_focus_on_map(GTK_WINDOW(win), spec.focus);
    gtk_window_set_accept_focus(GTK_WINDOW(win), spec.focus);
    if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (see_through) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
      gtk_widget_set_app_paintable(win, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    } else if (spec.transparent) {
      w->opaque_shape = true;
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      set_opaque_background(w.get(), dark);
      shape_rounded(win, spec.width, spec.height);
    } else if (spec.theme) {
      // The window and the empty view in the page's colours, not a light frame before a dark page.
      w->theme = spec.theme;
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *spec.theme == "dark", nullptr);
      set_opaque_background(w.get(), *spec.theme == "dark");
    }
    // Undecorated GTK 3 windows draw no shadow of their own; `shadow` needs nothing more here.
    if (spec.ignore_cursor) {
      // An empty input shape lets every click through to the windows below.
      cairo_region_t* none = cairo_region_create();
      gtk_widget_input_shape_combine_region(win, none);
      cairo_region_destroy(none);
    }
    w->on_page_loaded = spec.on_page_loaded;
    w->state.width = size.width;
    w->state.height = size.height;
    w->state.decorated = spec.decorations;
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show(view);
    if (impl.cfg.on_view_created) impl.cfg.on_view_created(view, spec.label);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());

    Window* raw = w.get();
    impl.windows[spec.label] = std::move(w);
    if (auto r = restore_window_state(spec.label); !r) DZ_WARN(kTarget, "{}", r.error().message());
    const std::string uri = "app://localhost/" + (spec.url.starts_with("/") ? spec.url.substr(1) : spec.url);
    webkit_web_view_load_uri(raw->view, uri.c_str());
    if (spec.visible) gtk_widget_show(win);
    return {};
  });
}

Result<> GtkHost::save_window_state() {
  return on_main<void>(*this, impl_->loop_done, [this]() -> Result<> {
    if (!impl_->cfg.window_state_file) return {};
    for (auto& [label, w] : impl_->windows) impl_->remember(*w);
    return save_window_states(*impl_->cfg.window_state_file, impl_->states);
  });
}

Result<> GtkHost::restore_window_state(const std::string& label) {
  return on_main<void>(*this, impl_->loop_done, [this, label]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    if (!window_state_tracked(label)) return {};
    auto it = impl_->states.find(label);
    if (it == impl_->states.end()) return {};
    WindowState s = it->second;
    GtkWindow* win = GTK_WINDOW(w->window);
    // A size kept from a larger screen is fitted to this one.
    const Size fitted = fit_to_work_area({s.width, s.height}, {}, work_area(w->window));
    s.width = fitted.width;
    s.height = fitted.height;
    gtk_window_set_position(win, GTK_WIN_POS_NONE);
    gtk_window_move(win, s.x, s.y);
    gtk_window_set_default_size(win, s.width, s.height);
    gtk_window_resize(win, s.width, s.height);
    gtk_window_set_decorated(win, s.decorated);
    if (s.maximized) gtk_window_maximize(win);
    if (s.fullscreen) gtk_window_fullscreen(win);
    w->state = s;
    return {};
  });
}

}  // namespace dz::shell::gtk
