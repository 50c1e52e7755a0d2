// The "app" scheme: the embedded front end served to the views as app://localhost/, each file with
// its content type and each page with its Content-Security-Policy.
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gtk/host_impl.hpp"

namespace dz::shell::gtk {

std::string lower(std::string s) {
  for (char& c : s) c = char(g_ascii_tolower(c));
  return s;
}

bool is_app_page(const char* uri) {
  if (uri == nullptr) return false;
  g_autoptr(GUri) u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (u == nullptr) return false;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  return scheme && host && lower(scheme) == "app" && lower(host) == "localhost";
}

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

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* why) {
  g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, err);
}

using ExtraHeaders = std::vector<std::pair<const char*, std::string>>;

// Answers one request with the bytes of `body`, which it takes over.
void finish_with_text(WebKitURISchemeRequest* request, int status, std::string body, const char* type,
                      const ExtraHeaders& extra) {
  auto* owned = new std::string(std::move(body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  // With any header set, WebKit ignores the separate content type: it must be in the set.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name, value.c_str());
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// The answer to one file read fetched by a page, given on the main thread exactly once.
class FetchReply {
 public:
  FetchReply(GtkHost* host, WebKitURISchemeRequest* request)
      : host_(host), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~FetchReply() {
    if (!sent_) send(false, Json("the command was dropped without an answer"));
  }
  void send(bool ok, Json value) {
    sent_ = true;
    WebKitURISchemeRequest* request = request_;
    // The file's text as it was read: no copy, no escaping; a refusal as its plain text.
    auto text =
        std::make_shared<std::string>(value.is_string() ? std::move(value.get_ref<std::string&>())
                                                        : value.dump(-1, ' ', false, Json::error_handler_t::replace));
    host_->post_to_main([request, ok, text] {
      // Read afresh each time: a record rewritten since is never answered from a cache.
      finish_with_text(request, ok ? 200 : 403, std::move(*text),
                       ok ? "application/json; charset=utf-8" : "text/plain; charset=utf-8",
                       {{"Cache-Control", "no-store"}});
      g_object_unref(request);
    });
  }

 private:
  GtkHost* host_;
  WebKitURISchemeRequest* request_;
  bool sent_ = false;
};

// "/.fs/read_text_file?path=..." is plugin:fs|read_text_file as a fetch: a large record reaches
// the page as the file's bytes, which the page parses once, instead of as a bridge reply string.
// The same call as the bridge's: the calling window's grant and the fs scope decide. Only this
// read is served so: a load the page did not script (an image in rendered text) changes nothing.
constexpr std::string_view kReadTextFileRoute = "/.fs/read_text_file";

void serve_text_file(GtkHost::Impl* impl, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* caller = nullptr;
  for (auto& [label, w] : impl->windows)
    if (w->view == view) caller = w.get();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (caller == nullptr || impl->app == nullptr || !is_app_page(webkit_web_view_get_uri(view)) ||
      (method && g_strcmp0(method, "GET") != 0))
    return finish_not_found(request, "not found");
  Json args = Json::object();
  g_autoptr(GUri) u = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  if (const char* query = u ? g_uri_get_query(u) : nullptr) {
    g_autoptr(GHashTable) params = g_uri_parse_params(query, -1, "&", G_URI_PARAMS_NONE, nullptr);
    if (params)
      if (auto* path = static_cast<const char*>(g_hash_table_lookup(params, "path"))) args["path"] = path;
  }
  auto holder = std::make_shared<FetchReply>(impl->self, request);
  impl->app->invoke(std::make_shared<Invocation>("plugin:fs|read_text_file", std::move(args), caller->label,
                                                 [holder](bool ok, Json v) { holder->send(ok, std::move(v)); }));
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_page(uri)) return finish_not_found(request, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && path == kReadTextFileRoute) return serve_text_file(impl, request);
  std::optional<std::string> body;
  std::string key;
  for (const auto& candidate : asset_candidates(path ? path : "/")) {
    if ((body = impl->cfg.get_asset(candidate))) {
      key = candidate;
      break;
    }
  }
  if (!body) return finish_not_found(request, "not found");
  if (key == "/index.html" && impl->cfg.page_boot) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    for (const auto& [label, w] : impl->windows) {
      if (w->view != view) continue;
      if (auto boot = impl->cfg.page_boot(label)) body = with_boot_block(std::move(*body), *boot);
      break;
    }
  }
  ExtraHeaders extra;
  if (key.ends_with(".html") && impl->cfg.csp_for_page)
    extra.emplace_back("Content-Security-Policy", impl->cfg.csp_for_page(key));
  finish_with_text(request, 200, std::move(*body), content_type_for(key).c_str(), extra);
}

}  // namespace

void register_app_scheme(GtkHost::Impl& impl) {
  webkit_web_context_register_uri_scheme(impl.ctx.get(), "app", on_app_request, &impl, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl.ctx.get());
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
}

}  // namespace dz::shell::gtk
