// What the downloads need from the rest of the application: the settings store, the models
// folder, the progress indicator and the addresses of the online check.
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

// Where the online check looks (tests aim it at loopback).
inline constexpr const char* kOnlineProbeAddressesKey = "network.onlineProbeAddresses";

Result<std::shared_ptr<shell::Store>> settings_store(shell::App& app);
Result<fs::path> models_folder(shell::App& app);
// Drives the transcription progress indicator; none clears it.
Result<> set_progress(shell::App& app, std::optional<double> percent);

}  // namespace dz::download
