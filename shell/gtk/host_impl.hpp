// What the GTK host's files share: a window with its view, the host's own state, and the calls one
// file makes into another. Only shell/gtk/ includes it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "platform/glib_raii.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/window_state.hpp"

namespace dz::shell::gtk {

inline constexpr const char* kTarget = "dividavido_zavozaduzo::shell";

struct Window {
  std::string label;
  GtkHost::Impl* impl = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  platform::GObjectPtr<WebKitUserContentManager> ucm;
  std::string token;
  bool intercept_close = false;
  std::optional<std::string> theme;
  WindowState state;
  std::map<std::string, int> listening;
  bool opaque_shape = false;  // a transparent window on a screen without a compositor
  bool fixed_size = false;    // made not resizable: only the program sizes it
  std::function<void(const std::string&, const std::string&)> on_page_loaded;
};

struct PixbufListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using PixbufList = std::unique_ptr<GList, PixbufListFree>;

struct GtkHost::Impl {
  GtkHostConfig cfg;
  GtkHost* self = nullptr;
  App* app = nullptr;
  std::thread::id main_id;
  platform::GObjectPtr<WebKitWebContext> ctx;
  std::map<std::string, std::unique_ptr<Window>> windows;
  WindowStates states;
  PixbufList icons;
  int exit_code = 0;
  bool exiting = false;
  bool gpu = true;
  std::atomic<bool> loop_done{false};

  Window* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  void request_exit(int code);
  void remember(Window& w);
  void forget(Window* w);
  // Writes every kept window state to the file, when there is one; a failure is only logged.
  void save_states();
};

// Runs `fn` on the main thread and waits for its result. Once the loop has ended it fails at once,
// and so does a wait that was under way when it ended: nothing would ever run `fn` then.
template <class T>
Result<T> on_main(const GtkHost& host, const std::atomic<bool>& loop_done, std::function<Result<T>()> fn) {
  auto& h = const_cast<GtkHost&>(host);
  if (h.is_main_thread()) return fn();
  if (loop_done) return fail("the main loop has ended");
  auto p = std::make_shared<std::promise<Result<T>>>();
  auto f = p->get_future();
  h.post_to_main([p, fn = std::move(fn)] { p->set_value(fn()); });
  while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (loop_done) return fail("the main loop has ended");
  }
  return f.get();
}

// app_scheme.cpp
std::string lower(std::string s);
// True for app://localhost/... (the embedded front end), the only pages the bridge answers.
bool is_app_page(const char* uri);
// Serves the embedded front end as app://localhost/ to every view of the context.
void register_app_scheme(GtkHost::Impl& impl);

// page_bridge.cpp
// Gives the window its token and a content manager carrying the bridge script and its handler.
void attach_bridge(Window& w);
void detach_bridge(Window& w);

// web_views.cpp
platform::GObjectPtr<WebKitWebContext> make_web_context(const GtkHostConfig& cfg);
// Lets WebKitWebDriver drive the main window's view.
void allow_automation(GtkHost::Impl& impl);
// The window's view, not yet in a window: its signals connected, `w.view` set.
GtkWidget* make_view(GtkHost::Impl& impl, Window& w, const WindowSpec& spec);

// windows.cpp
Size work_area(GtkWidget* win);
void set_opaque_background(Window* w, bool dark);
void shape_rounded(GtkWidget* win, int width, int height);

}  // namespace dz::shell::gtk
