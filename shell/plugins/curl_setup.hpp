// The TLS and status-line pieces that every libcurl user of the program shares: the page's HTTP
// plugin and the analytics delivery. Needs libcurl and OpenSSL only, no GTK.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <string>

namespace dz::shell::plugins {

// curl_global_init, once per process, before the first handle.
void init_curl_once();

// Verification stays on; `bundle`'s authorities are added to the system's for this handle's
// connections. The path must outlive the handle's requests. Null leaves the handle alone.
void add_extra_ca_bundle(CURL* easy, const std::filesystem::path* bundle);

// The reason phrase of a status for responses that carry none (HTTP/2 has no reason phrase).
std::string standard_reason(long status);

}  // namespace dz::shell::plugins
