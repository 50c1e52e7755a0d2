/*
 * Resolves the updater's addresses and key, each from an override first and the compiled-in JSON
 * second. Malformed values give an empty result instead of an error.
 */
#include "src/update/update_settings.hpp"

#include "platform/paths.hpp"
#include "src/settings/config.hpp"

namespace dz::update {

namespace {

// An unopenable store, a missing key and a stored null all look the same to the caller: not set.
std::optional<nlohmann::json> setting(shell::App& app, const char* key) {
  auto store = open_config_store(app);
  if (!store) return std::nullopt;
  auto v = (*store)->get(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

std::vector<std::string> strings_of(const nlohmann::json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

std::vector<std::string> update_endpoints(shell::App& app, const nlohmann::json& compiled) {
  // A stored array wins even when `strings_of` filters it down to nothing, so [] means no
  // endpoints; a value of another type falls back to the compiled list.
  if (auto v = setting(app, kEndpointsKey); v && v->is_array()) return strings_of(*v);
  return compiled.is_object() && compiled.contains("endpoints") ? strings_of(compiled["endpoints"])
                                                                : std::vector<std::string>{};
}

std::string update_pubkey(const nlohmann::json& compiled) {
  // An empty variable counts as unset.
  if (auto v = platform::env(kPubkeyVariable); v && !v->empty()) return *v;
  if (compiled.is_object() && compiled.contains("pubkey") && compiled["pubkey"].is_string())
    return compiled["pubkey"].get<std::string>();
  return "";
}

}  // namespace dz::update
