// The web views: the context they share, the settings each is made with, the navigation guard,
// the page-load events and WebDriver automation.
#include "platform/log.hpp"
#include "shell/gtk/host_impl.hpp"

namespace dz::shell::gtk {

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::string GtkHost::webview_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

namespace {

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
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->cfg.product_name.c_str());
  webkit_application_info_set_version(info, 1, 2, 1);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

}  // namespace

platform::GObjectPtr<WebKitWebContext> make_web_context(const GtkHostConfig& cfg) {
  g_autoptr(WebKitWebsiteDataManager) data = nullptr;
  if (cfg.web_data_dir && cfg.web_cache_dir) {
    data = webkit_website_data_manager_new("base-data-directory", cfg.web_data_dir->c_str(), "base-cache-directory",
                                           cfg.web_cache_dir->c_str(), nullptr);
  }
  return platform::GObjectPtr<WebKitWebContext>(data ? webkit_web_context_new_with_website_data_manager(data)
                                                     : webkit_web_context_new());
}

void allow_automation(GtkHost::Impl& impl) {
  webkit_web_context_set_automation_allowed(impl.ctx.get(), TRUE);
  g_signal_connect(impl.ctx.get(), "automation-started", G_CALLBACK(on_automation_started), &impl);
}

GtkWidget* make_view(GtkHost::Impl& impl, Window& w, const WindowSpec& spec) {
  Window* related = spec.related_to ? impl.find(*spec.related_to) : nullptr;
  GtkWidget* view = nullptr;
  // Given at construction: a policy changed on a live view restarts its page's compositing.
  // A transparent view (the indicator) keeps compositing: painted without it, a new frame is drawn
  // over the old one without clearing it, and a changed label shows both texts at once.
  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  if (!impl.gpu && !spec.transparent)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // WebKit's default lets media play with sound only after a click; the page's own sounds (the
  // end of a transcription) come without one.
  g_autoptr(WebKitWebsitePolicies) policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // A related view shares the main view's web process (about 400 MB less for three windows).
  if (related) {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view, "user-content-manager",
                                   w.ucm.get(), "website-policies", policies, "settings", settings,
                                   "is-controlled-by-automation", impl.cfg.automation ? TRUE : FALSE, nullptr));
  } else {
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.ctx.get(), "user-content-manager",
                                   w.ucm.get(), "website-policies", policies, "settings", settings,
                                   "is-controlled-by-automation", impl.cfg.automation ? TRUE : FALSE, nullptr));
  }
  w.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &w);
  return view;
}

}  // namespace dz::shell::gtk
