// What the server client takes from the rest of the application: program locations, the
// staging folder and analytics.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz::server {

Result<std::filesystem::path> shipped_server_path(const shell::App& app);
std::optional<std::filesystem::path> shipped_ffmpeg_path(const shell::App& app);
std::filesystem::path staging_folder_path();
void record_event(shell::App& app, const std::string& name, shell::Json props = shell::Json());

}  // namespace dz::server
