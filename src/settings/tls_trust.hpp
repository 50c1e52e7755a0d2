// The certificate authorities every outside connection of the backend trusts besides the
// system's: downloads, analytics, the page's requests and the updater read the same setting.
#pragma once

#include <filesystem>
#include <optional>

#include "shell/app.hpp"

namespace dz {

// A PEM file path; tests point it at their own authority.
inline constexpr const char* kExtraCaBundleKey = "network.extraCaBundle";

// The file the setting names, or none when it is unset or empty.
std::optional<std::filesystem::path> extra_ca_bundle(const shell::App& app);

}  // namespace dz
