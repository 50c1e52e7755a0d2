// What the app does to a window once it is made: show, hide, move, resize, theme, and the
// questions it asks about one. Each runs on the main thread.
#include <algorithm>

#include "shell/gtk/host_impl.hpp"

namespace dz::shell::gtk {

// An unknown label and a failed trip to the main thread both give false, so after the loop has
// ended no window is reported. The label is captured by value, here and below, because `on_main`
// can stop waiting while the posted work is still queued.
bool GtkHost::has_window(const std::string& label) const {
  auto r =
      on_main<bool>(*this, impl_->loop_done, [this, label]() -> Result<bool> { return impl_->find(label) != nullptr; });
  return r.value_or(false);
}

std::vector<std::string> GtkHost::window_labels() const {
  auto r = on_main<std::vector<std::string>>(*this, impl_->loop_done, [this]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    // The map keeps its keys sorted, so labels come in alphabetical order, not in order of
    // creation.
    for (const auto& [l, w] : impl_->windows) out.push_back(l);
    return out;
  });
  return r.value_or(std::vector<std::string>{});
}

Result<> GtkHost::window_op(const std::string& label, WindowOp op) {
  return on_main<void>(*this, impl_->loop_done, [this, label, op]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    GtkWindow* win = GTK_WINDOW(w->window);
    switch (op) {
      case WindowOp::Show:
        gtk_widget_show(w->window);
        break;
      case WindowOp::Hide:
        gtk_widget_hide(w->window);
        break;
      // Focusing never shows: a window started hidden stays hidden until something shows it.
      case WindowOp::Focus:
        if (gtk_widget_get_visible(w->window)) gtk_window_present(win);
        break;
      case WindowOp::Unminimize:
        gtk_window_deiconify(win);
        break;
      case WindowOp::Minimize:
        gtk_window_iconify(win);
        break;
      case WindowOp::Maximize:
        gtk_window_maximize(win);
        break;
      case WindowOp::Unmaximize:
        gtk_window_unmaximize(win);
        break;
      case WindowOp::Close:
        // Asks as the title bar's button does: GTK sends a delete-event from a later turn of the
        // loop, and a handler can refuse it.
        gtk_window_close(win);
        break;
      case WindowOp::Destroy:
        // Ends the window at once, with no delete-event to refuse. `w` may be freed by this call
        // and is not used after it.
        gtk_widget_destroy(w->window);
        break;
    }
    // Success means the request was made; the window manager may carry it out later or not at all.
    return {};
  });
}

Result<bool> GtkHost::window_visible(const std::string& label) const {
  return on_main<bool>(*this, impl_->loop_done, [this, label]() -> Result<bool> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    // This is GTK's shown flag: a minimized or covered window still counts as visible. Unlike
    // `has_window`, an unknown label is an error here.
    return bool(gtk_widget_get_visible(w->window));
  });
}

Result<> GtkHost::set_window_geometry(const std::string& label, const WindowGeometry& g) {
  return on_main<void>(*this, impl_->loop_done, [this, label, g]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    gtk_window_move(GTK_WINDOW(w->window), g.x, g.y);
    // Unless both sizes are positive the call only moves the window: 0 by 300 keeps the present
    // size.
    if (g.width > 0 && g.height > 0) {
      gtk_window_resize(GTK_WINDOW(w->window), g.width, g.height);
      if (w->opaque_shape) shape_rounded(w->window, g.width, g.height);
    }
    return {};
  });
}

// GDK speaks in logical pixels; the host's callers in physical ones (logical × scale factor).
Result<std::optional<MonitorInfo>> GtkHost::monitor_at_cursor() const {
  using Out = std::optional<MonitorInfo>;
  return on_main<Out>(*this, impl_->loop_done, []() -> Result<Out> {
    GdkDisplay* display = gdk_display_get_default();
    // No display, like no monitor further down, is an empty answer and not a failure, so callers
    // must check both the result and the optional.
    if (display == nullptr) return Out{};
    GdkMonitor* monitor = nullptr;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    // Reached when there is no seat or pointer to ask; the primary monitor can be missing too, as
    // a desktop need not name one.
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return Out{};
    GdkRectangle r{}, a{};
    gdk_monitor_get_geometry(monitor, &r);
    gdk_monitor_get_workarea(monitor, &a);
    // Position, size and work area all take the monitor's own factor: at scale 2, a logical 1920
    // by 1080 monitor is reported as 3840 by 2160.
    const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Out{MonitorInfo{
        r.x * s, r.y * s, r.width * s, r.height * s, double(s), {a.x * s, a.y * s, a.width * s, a.height * s}}};
  });
}

Result<std::optional<std::pair<int, int>>> GtkHost::window_position(const std::string& label) const {
  using Out = std::optional<std::pair<int, int>>;
  return on_main<Out>(*this, impl_->loop_done, [this, label]() -> Result<Out> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    // The inverse of the division in `move_window`; both use the window's factor, held to at least
    // 1.
    const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
    return Out{std::pair{x * s, y * s}};
  });
}

Result<> GtkHost::move_window(const std::string& label, int x, int y) {
  return on_main<void>(*this, impl_->loop_done, [this, label, x, y]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
    // Clears a placement policy such as centring, which could otherwise override the position
    // asked for.
    gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_NONE);
    // Integer division drops the remainder: at scale 2, x = 101 moves to logical 50, which
    // `window_position` reads back as 100.
    gtk_window_move(GTK_WINDOW(w->window), x / s, y / s);
    return {};
  });
}

Result<> GtkHost::resize_window(const std::string& label, int width, int height) {
  return on_main<void>(*this, impl_->loop_done, [this, label, width, height]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    // Checked before anything is touched, so a refused call leaves the hints and the size as they
    // were. `set_window_geometry` instead takes such a size as a move.
    if (width <= 0 || height <= 0) return fail("a window needs a positive size");
    GtkWindow* win = GTK_WINDOW(w->window);
    // GTK sizes a window that is not resizable by its view's request and never shrinks it below
    // the largest it has been: a fixed-size window is made resizable to the program only, held
    // to the one size by its hints.
    if (w->fixed_size) {
      // The request, the hints and the resize must carry the same size: hints left from an earlier
      // call would hold the window to the old one.
      gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
      GdkGeometry g{};
      g.min_width = g.max_width = width;
      g.min_height = g.max_height = height;
      gtk_window_set_geometry_hints(win, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      // Comes after the hints, so the user gets no chance to drag the window to another size.
      gtk_window_set_resizable(win, TRUE);
    }
    gtk_window_resize(win, width, height);
    // The shape is made for one width and height, so it is set again with each new size.
    if (w->opaque_shape) shape_rounded(w->window, width, height);
    return {};
  });
}

Result<> GtkHost::set_window_theme(const std::string& label, const std::optional<std::string>& theme) {
  return on_main<void>(*this, impl_->loop_done, [this, label, theme]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    // Kept per window for `window_theme`, while the GTK preference below is shared, so the latest
    // call decides it for every window.
    w->theme = theme;
    // With no theme given, the background keeps its last colour, while the shared preference still
    // goes back to not dark.
    if (w->opaque_shape && theme) set_opaque_background(w, *theme == "dark");
    // GTK 3 has one preference per process; the page follows it through prefers-color-scheme.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE,
                 nullptr);
    return {};
  });
}

Result<std::string> GtkHost::window_theme(const std::string& label) const {
  return on_main<std::string>(*this, impl_->loop_done, [this, label]() -> Result<std::string> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    // The window's own choice wins, returned as it was stored; the GTK settings are asked only
    // when it has none.
    if (w->theme) return *w->theme;
    gboolean dark = FALSE;
    g_autofree gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                 nullptr);
    // Some themes are dark by name alone, with the preference unset: "Adwaita-dark" gives "dark".
    // Case is folded first, and a missing name counts as not dark.
    const bool named_dark = name && lower(name).find("dark") != std::string::npos;
    return std::string(dark || named_dark ? "dark" : "light");
  });
}

Result<> GtkHost::set_close_intercept(const std::string& label, bool on) {
  return on_main<void>(*this, impl_->loop_done, [this, label, on]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    // Only the flag changes: the window stays as it is, and the value holds until the next call.
    w->intercept_close = on;
    return {};
  });
}

}  // namespace dz::shell::gtk
