// The TLS trust of every libcurl transfer the shell makes: the system's authorities, verified
// always, plus the extra CA bundle of the settings when one is set.
#pragma once

#include <curl/curl.h>

#include <filesystem>

namespace dz::shell::plugins {

// `extra_ca` must outlive the transfer.
void apply_tls_trust(CURL* easy, const std::filesystem::path* extra_ca);

}  // namespace dz::shell::plugins
