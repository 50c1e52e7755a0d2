// What the downloads need from the rest of the application: the settings store, the models
// folder, the progress indicator and the network settings that point the HTTP client.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "shell/app.hpp"
#include "shell/store.hpp"

namespace dz::download {

namespace fs = std::filesystem;

// Settings keys that point the backend's outside connections (tests aim them at loopback).
inline constexpr const char* kExtraCaBundleKey = "network.extraCaBundle";
inline constexpr const char* kOnlineProbeAddressesKey = "network.onlineProbeAddresses";

Result<std::shared_ptr<shell::Store>> settings_store(shell::App& app);
Result<fs::path> models_folder(shell::App& app);
// Drives the transcription progress indicator; none clears it.
Result<> set_progress(shell::App& app, std::optional<double> percent);

// A PEM file of certificate authorities trusted in addition to the system's.
std::optional<fs::path> extra_ca_bundle(shell::App& app);

}  // namespace dz::download
