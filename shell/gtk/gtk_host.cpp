#include "shell/gtk/gtk_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "platform/log.hpp"
#include "shell/bridge_script.hpp"
#include "shell/glib_host.hpp"
#include "shell/window_state.hpp"

namespace dz::shell::gtk {

namespace {

constexpr const char* kTarget = "dividavido_zavozaduzo::shell";

std::string random_token() {
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = char(g_ascii_tolower(c));
  return s;
}

// True for app://localhost/... (the embedded front end), the only pages the bridge answers.
bool is_app_page(const char* uri) {
  if (uri == nullptr) return false;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (u == nullptr) return false;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  const bool ok = scheme && host && lower(scheme) == "app" && lower(host) == "localhost";
  g_uri_unref(u);
  return ok;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void warn_if_failed(const Result<>& r) {
  if (!r) DZ_WARN(kTarget, "could not save the window state: {}", r.error().chain());
}

}  // namespace

std::string content_type_for(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".mp3", "audio/mpeg"},
      // WebKit's media player refuses a sound served as octet-stream.
      {".wav", "audio/wav"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    if (auto it = types.find(lower(path.substr(dot))); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::vector<std::string> asset_candidates(const std::string& request_path) {
  std::string key = request_path;
  for (char& c : key)
    if (c == '\\') c = '/';
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  std::string base = key;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> out{key, base + ".html", base + "/index.html", "/index.html"};
  return out;
}

std::string with_boot_block(std::string html, const std::string& json) {
  const std::string block = "<script type=\"application/json\" id=\"dz-boot\">" + json + "</script>";
  auto at = html.find("</head>");
  if (at == std::string::npos) at = html.find("<body");
  html.insert(at == std::string::npos ? 0 : at, block);
  return html;
}

struct Window {
  std::string label;
  GtkHost::Impl* impl = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string token;
  bool intercept_close = false;
  std::optional<std::string> theme;
  WindowState state;
  std::map<std::string, int> listening;
  bool opaque_shape = false;  // a transparent window on a screen without a compositor
  std::function<void(const std::string&, const std::string&)> on_page_loaded;
};

struct GtkHost::Impl {
  GtkHostConfig cfg;
  GtkHost* self = nullptr;
  App* app = nullptr;
  std::thread::id main_id;
  WebKitWebContext* ctx = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  WindowStates states;
  GList* icons = nullptr;  // GdkPixbuf*, owned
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
};

namespace {

// The answer to one page call, given back on the main thread exactly once; a call dropped
// without an answer is rejected rather than left pending for ever.
class PageReply {
 public:
  PageReply(GtkHost* host, WebKitScriptMessageReply* reply, JSCContext* ctx)
      : host_(host), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~PageReply() {
    if (!sent_) send(false, Json("the command was dropped without an answer"));
  }
  void send(bool ok, const Json& value) {
    sent_ = true;
    auto text = std::make_shared<const std::string>(bridge_reply_text(ok, value));
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* ctx = ctx_;
    host_->post_to_main([reply, ctx, text] {
      // The bytes go to WebKit as they are: no copy, no length count.
      using Held = std::shared_ptr<const std::string>;
      GBytes* bytes = g_bytes_new_with_free_func(
          text->data(), text->size(), [](gpointer p) { delete static_cast<Held*>(p); }, new Held(text));
      JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }

 private:
  GtkHost* host_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  bool sent_ = false;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only the top-level page of the embedded front end is answered.
  if (!is_app_page(webkit_web_view_get_uri(w->view))) return FALSE;
  // The bridge script sends JSON text; an object (from a script of another making) is read too.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  Json msg = text ? Json::parse(text, nullptr, false) : Json();
  g_free(text);
  if (!msg.is_object() || msg.value("token", "") != w->token || !msg.contains("command") || !msg["command"].is_string())
    return FALSE;
  GtkHost::Impl* impl = w->impl;
  if (impl->app == nullptr) return FALSE;
  auto holder = std::make_shared<PageReply>(impl->self, reply, jsc_value_get_context(value));
  auto call = std::make_shared<Invocation>(msg["command"].get<std::string>(), msg.value("args", Json::object()),
                                           w->label, [holder](bool ok, Json v) { holder->send(ok, v); });
  impl->app->invoke(call);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto& guard = w->impl->cfg.navigation_guard;
  if (!guard || !guard(uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The PNG files as pixbufs; a file that does not decode is left out, with a warning.
GList* decode_icons(const std::vector<std::span<const unsigned char>>& files) {
  GList* out = nullptr;
  for (const auto& png : files) {
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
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
      g_object_unref(loader);
    }
    if (!ok)
      DZ_WARN(kTarget, "a window icon of {} bytes did not decode: {}", png.size(), err ? err->message : "no image");
    if (err) g_error_free(err);
  }
  return out;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A new document starts without listeners.
  if (event == WEBKIT_LOAD_COMMITTED) w->listening.clear();
  // "window main painted" is the page's own report (window_painted): the load ends long before
  // its script has drawn the real screen.
  if (event == WEBKIT_LOAD_FINISHED && w->on_page_loaded) {
    const char* uri = webkit_web_view_get_uri(w->view);
    // A copy: the handler may close the window and free `w`.
    auto fn = w->on_page_loaded;
    fn(w->label, uri ? uri : "");
  }
}

// window.close() and WebDriver's close both arrive here; without it a session cannot end cleanly.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  gtk_widget_destroy(w->window);
}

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

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (!w->intercept_close || w->impl->exiting) return FALSE;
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

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_page(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> body;
  std::string key;
  for (const auto& candidate : asset_candidates(path ? path : "/")) {
    if ((body = impl->cfg.get_asset(candidate))) {
      key = candidate;
      break;
    }
  }
  if (!body) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  if (key == "/index.html" && impl->cfg.page_boot) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    for (const auto& [label, w] : impl->windows) {
      if (w->view != view) continue;
      if (auto boot = impl->cfg.page_boot(label)) body = with_boot_block(std::move(*body), *boot);
      break;
    }
  }
  const std::string type = content_type_for(key);
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // With any header set, WebKit ignores the separate content type: it must be in the set.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (key.ends_with(".html") && impl->cfg.csp_for_page)
    soup_message_headers_append(headers, "Content-Security-Policy", impl->cfg.csp_for_page(key).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  // A driver can connect before the setup hook has built the main window: let the loop run it.
  const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!impl->find("main") && !impl->exiting && g_get_monotonic_time() < until)
    g_main_context_iteration(nullptr, TRUE);
  Window* main = impl->find("main");
  return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->cfg.product_name.c_str());
  webkit_application_info_set_version(info, 1, 2, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

}  // namespace

void GtkHost::Impl::remember(Window& w) {
  if (!window_state_tracked(w.label) || w.window == nullptr) return;
  w.state.decorated = gtk_window_get_decorated(GTK_WINDOW(w.window));
  states[w.label] = w.state;
}

void GtkHost::Impl::forget(Window* w) {
  remember(*w);
  if (cfg.window_state_file) warn_if_failed(save_window_states(*cfg.window_state_file, states));
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  webkit_user_content_manager_unregister_script_message_handler(w->ucm, kBridgeHandler);
  g_object_unref(w->ucm);
  const std::string label = w->label;
  windows.erase(label);
  if (windows.empty() && !exiting) request_exit(0);
}

void GtkHost::Impl::request_exit(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  if (app) app->run_event(RunEvent::ExitRequested);
  for (auto& [label, w] : windows) remember(*w);
  if (cfg.window_state_file) warn_if_failed(save_window_states(*cfg.window_state_file, states));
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
  if (impl_->icons) gtk_window_set_default_icon_list(impl_->icons);
  WebKitWebsiteDataManager* data = nullptr;
  if (impl_->cfg.web_data_dir && impl_->cfg.web_cache_dir) {
    data = webkit_website_data_manager_new("base-data-directory", impl_->cfg.web_data_dir->c_str(),
                                           "base-cache-directory", impl_->cfg.web_cache_dir->c_str(), nullptr);
  }
  impl_->ctx = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  webkit_web_context_register_uri_scheme(impl_->ctx, "app", on_app_request, impl_.get(), nullptr);
  // Without a GPU render node WebKit composites with software GL, and a change then waits up to
  // hundreds of milliseconds for its frame under load: such a machine paints without compositing.
  impl_->gpu = impl_->cfg.gpu_compositing.value_or(has_render_node("/dev/dri"));
  DZ_DEBUG(kTarget, "web views paint {}", impl_->gpu ? "with compositing" : "without compositing");
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl_->ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
  if (impl_->cfg.automation) {
    webkit_web_context_set_automation_allowed(impl_->ctx, TRUE);
    g_signal_connect(impl_->ctx, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
}

GtkHost::~GtkHost() {
  std::vector<GtkWidget*> widgets;
  for (auto& [label, w] : impl_->windows) widgets.push_back(w->window);
  impl_->exiting = true;
  for (GtkWidget* wd : widgets) gtk_widget_destroy(wd);
  if (impl_->ctx) g_object_unref(impl_->ctx);
  g_list_free_full(impl_->icons, g_object_unref);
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

namespace {

// Runs `fn` on the main thread and waits for its result. Once the loop has ended it fails at once,
// and so does a wait that was under way when it ended: nothing would ever run `fn` then.
template <class T>
Result<T> on_main(GtkHost& host, const std::atomic<bool>& loop_done, std::function<Result<T>()> fn) {
  if (host.is_main_thread()) return fn();
  if (loop_done) return fail("the main loop has ended");
  auto p = std::make_shared<std::promise<Result<T>>>();
  auto f = p->get_future();
  host.post_to_main([p, fn = std::move(fn)] { p->set_value(fn()); });
  while (f.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (loop_done) return fail("the main loop has ended");
  }
  return f.get();
}

}  // namespace

void GtkHost::send_event(const std::optional<std::string>& label, const std::string& event, const Json& payload) {
  auto script_parts = std::make_shared<std::pair<std::string, std::string>>(dump(Json(event)), dump(payload));
  post_to_main([impl = impl_.get(), label, event, script_parts] {
    auto deliver = [&](Window& w) {
      auto it = w.listening.find(event);
      if (it == w.listening.end() || it->second <= 0) return;
      const std::string js = event_delivery_script(w.token, script_parts->first, script_parts->second);
      webkit_web_view_evaluate_javascript(w.view, js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    };
    if (label) {
      if (Window* w = impl->find(*label)) deliver(*w);
    } else {
      for (auto& [l, w] : impl->windows) deliver(*w);
    }
  });
}

Result<> GtkHost::create_window(const WindowSpec& spec) {
  return on_main<void>(*this, impl_->loop_done, [this, spec]() -> Result<> {
    Impl& impl = *impl_;
    if (impl.find(spec.label)) return fail("a window with the label `" + spec.label + "` already exists");
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->impl = &impl;
    w->token = random_token();
    w->ucm = webkit_user_content_manager_new();
    const std::string script = bridge_script(w->token);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kBridgeHandler, nullptr);
    g_signal_connect(w->ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                     G_CALLBACK(on_script_message), w.get());

    Window* related = spec.related_to ? impl.find(*spec.related_to) : nullptr;
    GtkWidget* view = nullptr;
    // Given at construction: a policy changed on a live view restarts its page's compositing.
    // A transparent view (the indicator) keeps compositing: painted without it, a new frame is drawn
    // over the old one without clearing it, and a changed label shows both texts at once.
    WebKitSettings* settings = webkit_settings_new();
    const bool composited = gdk_screen_is_composited(gdk_screen_get_default());
    const bool see_through = spec.transparent && composited;
    if (!impl.gpu && !spec.transparent)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // WebKit's default lets media play with sound only after a click; the page's own sounds (the
    // end of a transcription) come without one.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // A related view shares the main view's web process (about 400 MB less for three windows).
    if (related) {
      view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view, "user-content-manager",
                                     w->ucm, "website-policies", policies, "settings", settings,
                                     "is-controlled-by-automation",
                                     impl.cfg.automation ? TRUE : FALSE, nullptr));
    } else {
      view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.ctx, "user-content-manager", w->ucm,
                                     "website-policies", policies, "settings", settings, "is-controlled-by-automation",
                                     impl.cfg.automation ? TRUE : FALSE, nullptr));
    }
    g_object_unref(policies);
    g_object_unref(settings);
    w->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), w.get());

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = win;
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    if (impl.icons) gtk_window_set_icon_list(GTK_WINDOW(win), impl.icons);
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

bool GtkHost::has_window(const std::string& label) const {
  auto r = on_main<bool>(*const_cast<GtkHost*>(this), impl_->loop_done,
                         [this, label]() -> Result<bool> { return impl_->find(label) != nullptr; });
  return r.value_or(false);
}

std::vector<std::string> GtkHost::window_labels() const {
  auto r = on_main<std::vector<std::string>>(*const_cast<GtkHost*>(this), impl_->loop_done,
                                             [this]() -> Result<std::vector<std::string>> {
                                               std::vector<std::string> out;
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
        gtk_window_close(win);
        break;
      case WindowOp::Destroy:
        gtk_widget_destroy(w->window);
        break;
    }
    return {};
  });
}

Result<bool> GtkHost::window_visible(const std::string& label) const {
  return on_main<bool>(*const_cast<GtkHost*>(this), impl_->loop_done, [this, label]() -> Result<bool> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    return bool(gtk_widget_get_visible(w->window));
  });
}

Result<> GtkHost::set_window_geometry(const std::string& label, const WindowGeometry& g) {
  return on_main<void>(*this, impl_->loop_done, [this, label, g]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    gtk_window_move(GTK_WINDOW(w->window), g.x, g.y);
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
  return on_main<Out>(*const_cast<GtkHost*>(this), impl_->loop_done, []() -> Result<Out> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return Out{};
    GdkMonitor* monitor = nullptr;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return Out{};
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return Out{MonitorInfo{r.x * s, r.y * s, r.width * s, r.height * s, double(s)}};
  });
}

Result<std::optional<std::pair<int, int>>> GtkHost::window_position(const std::string& label) const {
  using Out = std::optional<std::pair<int, int>>;
  return on_main<Out>(*const_cast<GtkHost*>(this), impl_->loop_done, [this, label]() -> Result<Out> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
    return Out{std::pair{x * s, y * s}};
  });
}

Result<> GtkHost::move_window(const std::string& label, int x, int y) {
  return on_main<void>(*this, impl_->loop_done, [this, label, x, y]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    const int s = std::max(1, gtk_widget_get_scale_factor(w->window));
    gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_NONE);
    gtk_window_move(GTK_WINDOW(w->window), x / s, y / s);
    return {};
  });
}

void GtkHost::exit(int code) {
  post_to_main([impl = impl_.get(), code] { impl->request_exit(code); });
}

Result<> GtkHost::set_window_theme(const std::string& label, const std::optional<std::string>& theme) {
  return on_main<void>(*this, impl_->loop_done, [this, label, theme]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    w->theme = theme;
    if (w->opaque_shape && theme) set_opaque_background(w, *theme == "dark");
    // GTK 3 has one preference per process; the page follows it through prefers-color-scheme.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE,
                 nullptr);
    return {};
  });
}

Result<std::string> GtkHost::window_theme(const std::string& label) const {
  return on_main<std::string>(*const_cast<GtkHost*>(this), impl_->loop_done, [this, label]() -> Result<std::string> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    if (w->theme) return *w->theme;
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
                 nullptr);
    const bool named_dark = name && lower(name).find("dark") != std::string::npos;
    g_free(name);
    return std::string(dark || named_dark ? "dark" : "light");
  });
}

Result<> GtkHost::set_close_intercept(const std::string& label, bool on) {
  return on_main<void>(*this, impl_->loop_done, [this, label, on]() -> Result<> {
    Window* w = impl_->find(label);
    if (!w) return fail("window not found: " + label);
    w->intercept_close = on;
    return {};
  });
}

void GtkHost::page_listen(const std::string& label, const std::string& event, bool on) {
  post_to_main([impl = impl_.get(), label, event, on] {
    Window* w = impl->find(label);
    if (!w) return;
    int& n = w->listening[event];
    n = std::max(0, n + (on ? 1 : -1));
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

std::string GtkHost::webview_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace dz::shell::gtk
