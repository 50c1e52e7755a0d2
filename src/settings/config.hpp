// The settings file "app_config.json" in the config folder: the shared store, the API base URL
// key and the atomic replacement that other tools use.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "shell/app.hpp"
#include "shell/store.hpp"

namespace dz {

inline constexpr const char* kConfigFileName = "app_config.json";

Result<std::filesystem::path> config_file_path(const shell::App& app);
// The one shared store of "app_config.json", saved 100 ms after the last change.
Result<std::shared_ptr<shell::Store>> open_config_store(const shell::App& app);
// Sets "api.baseUrl" (or removes it without a URL) and saves at once.
Result<> set_api_base_url(const shell::App& app, const std::optional<std::string>& url);
Result<> reload_config_store(const shell::App& app);
// Replaces the file through a temporary file, a flush and a rename, then reloads the store.
Result<> write_config_atomically(const shell::App& app, const std::string& contents);
// Logs what the store had to say when it was opened (before logging was set up).
void log_config_open_warnings(const shell::App& app);

}  // namespace dz
