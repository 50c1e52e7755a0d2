// The "app" scheme: the embedded front end served to the views as app://localhost/, each file with
// its content type and each page with its Content-Security-Policy.
#include <map>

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

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* why) {
  g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
  webkit_uri_scheme_request_finish_error(request, err);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_page(uri)) return finish_not_found(request, "unknown host");
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> body;
  std::string key;
  for (const auto& candidate : asset_candidates(path ? path : "/")) {
    if ((body = impl->cfg.get_asset(candidate))) {
      key = candidate;
      break;
    }
  }
  if (!body) return finish_not_found(request, "not found");
  const std::string type = content_type_for(key);
  auto* owned = new std::string(std::move(*body));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // With any header set, WebKit ignores the separate content type: it must be in the set.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (key.ends_with(".html") && impl->cfg.csp_for_page)
    soup_message_headers_append(headers, "Content-Security-Policy", impl->cfg.csp_for_page(key).c_str());
  // The response takes the headers.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void register_app_scheme(GtkHost::Impl& impl) {
  webkit_web_context_register_uri_scheme(impl.ctx.get(), "app", on_app_request, &impl, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl.ctx.get());
  webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
}

}  // namespace dz::shell::gtk
