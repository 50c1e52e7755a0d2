/*
 * Sets up libcurl's global state and the TLS trust of single handles, and maps HTTP status codes
 * to phrases. Trust is stored as options on the handle and takes effect later, when libcurl
 * prepares a TLS context. With an extra bundle, libcurl then calls back into this code with the
 * stored path, and the certificates are read at that moment, so a bad bundle shows up as a failed
 * transfer and not during setup.
 */
#include "shell/plugins/curl_setup.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace dz::shell::plugins {
namespace {

// Adds to the context's existing store, so the authorities already in it stay valid. An unreadable
// bundle returns an error, which aborts the connection instead of going on without the extra
// authorities.
CURLcode load_extra_ca(CURL*, void* ssl_ctx, void* userp) {
  const auto* bundle = static_cast<const std::filesystem::path*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, bundle->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

void init_curl_once() {
  // Threads that arrive together wait here until the first has finished the global setup.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_tls_trust(CURL* easy, const std::filesystem::path* extra_ca) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl require that the certificate names the host asked for; checking the
  // chain alone would accept a valid certificate of another host.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (extra_ca == nullptr) return;
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &load_extra_ca);
  // libcurl keeps only this pointer and does not copy the path.
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, extra_ca);
  // libcurl's connection pool does not see trust added to the TLS context: a connection made
  // with it must not be handed to a later transfer that runs without it.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
}

// Phrases of the statuses that services answer in practice.
std::string standard_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 529:
      return "Overloaded";
    // An unlisted status gives an empty string, not an error.
    default:
      return "";
  }
}

}  // namespace dz::shell::plugins
