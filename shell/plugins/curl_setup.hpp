// The TLS and status-line pieces that every libcurl user of the program shares: the page's HTTP
// plugin, the updater and the analytics delivery. Needs libcurl and OpenSSL only, no GTK.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <string>

namespace dz::shell::plugins {

// curl_global_init, once per process, before the first handle.
void init_curl_once();

// Verification on, always; `extra_ca`'s authorities, when given, are added to the system's for
// this handle's connections, which are then never reused by a transfer without them. The path
// must outlive the handle's requests.
void apply_tls_trust(CURL* easy, const std::filesystem::path* extra_ca);

// The reason phrase of a status for responses that carry none (HTTP/2 has no reason phrase).
std::string standard_reason(long status);

}  // namespace dz::shell::plugins
