// The page bridge: commands from a page's bridge script reach the app as invocations and their
// answers go back to the page; events go to the pages that listen for them.
#include <random>

#include "shell/bridge_script.hpp"
#include "shell/gtk/host_impl.hpp"

namespace dz::shell::gtk {

namespace {

std::string random_token() {
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
  return out;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
      // The context's reference taken in the constructor ends here (the reply's below: WebKit
      // gives it no autoptr).
      g_autoptr(JSCContext) held_ctx = ctx;
      // The bytes go to WebKit as they are: no copy, no length count.
      using Held = std::shared_ptr<const std::string>;
      g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
          text->data(), text->size(), [](gpointer p) { delete static_cast<Held*>(p); }, new Held(text));
      g_autoptr(JSCValue) v = jsc_value_new_string_from_bytes(ctx, bytes);
      webkit_script_message_reply_return_value(reply, v);
      webkit_script_message_reply_unref(reply);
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
  g_autofree char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  Json msg = text ? Json::parse(text, nullptr, false) : Json();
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

}  // namespace

void attach_bridge(Window& w) {
  w.token = random_token();
  w.ucm.reset(webkit_user_content_manager_new());
  const std::string script = bridge_script(w.token);
  g_autoptr(WebKitUserScript) us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.ucm.get(), us);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm.get(), kBridgeHandler, nullptr);
  g_signal_connect(w.ucm.get(), (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), &w);
}

void detach_bridge(Window& w) {
  g_signal_handlers_disconnect_by_data(w.ucm.get(), &w);
  webkit_user_content_manager_unregister_script_message_handler(w.ucm.get(), kBridgeHandler);
  w.ucm.reset();
}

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

void GtkHost::page_listen(const std::string& label, const std::string& event, bool on) {
  post_to_main([impl = impl_.get(), label, event, on] {
    Window* w = impl->find(label);
    if (!w) return;
    int& n = w->listening[event];
    n = std::max(0, n + (on ? 1 : -1));
  });
}

}  // namespace dz::shell::gtk
