/*
 * Reads the extra authority file's path from the settings store; an unavailable store or a value
 * that is not text also gives none.
 */
#include "src/settings/tls_trust.hpp"

#include "src/settings/config.hpp"

namespace dz {

std::optional<std::filesystem::path> extra_ca_bundle(const shell::App& app) {
  auto store = open_config_store(app);
  if (!store) return std::nullopt;
  auto v = (*store)->get(kExtraCaBundleKey);
  if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
  return std::filesystem::path(v->get<std::string>());
}

}  // namespace dz
