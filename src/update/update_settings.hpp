// Where the updater looks and which key it trusts. The addresses are the compiled-in ones unless
// the settings list others ("updater.endpoints"), as for the tests' loopback update host. The key
// is never a setting: pages may write settings, and the key is what keeps a package that a page
// points at from being installed. Only the environment may name another (DZ_UPDATER_PUBKEY, for
// packages signed by a test key).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace dz::update {

inline constexpr const char* kEndpointsKey = "updater.endpoints";
inline constexpr const char* kPubkeyVariable = "DZ_UPDATER_PUBKEY";

// `compiled` is the "updater" section of the compiled-in plugin settings.
std::vector<std::string> update_endpoints(shell::App& app, const nlohmann::json& compiled);
std::string update_pubkey(const nlohmann::json& compiled);

}  // namespace dz::update
