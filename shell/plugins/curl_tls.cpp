#include "shell/plugins/curl_tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace dz::shell::plugins {

namespace {

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* userp) {
  const auto* bundle = static_cast<const std::filesystem::path*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, bundle->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

void apply_tls_trust(CURL* easy, const std::filesystem::path* extra_ca) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (extra_ca == nullptr) return;
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, extra_ca);
  // libcurl's connection pool does not see trust added to the TLS context: a connection made
  // with it must not be handed to a later transfer that runs without it.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
}

}  // namespace dz::shell::plugins
