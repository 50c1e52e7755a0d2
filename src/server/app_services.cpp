/*
 * Passes the server client's requests for program paths, the staging folder and analytics on to
 * the modules that provide them.
 */
#include "src/server/app_services.hpp"

#include "src/analytics/analytics.hpp"
#include "src/files/folders.hpp"
#include "src/files/program_locations.hpp"

namespace dz::server {

Result<std::filesystem::path> shipped_server_path(const shell::App& app) { return server_binary_path(app); }

std::optional<std::filesystem::path> shipped_ffmpeg_path(const shell::App& app) { return resource_ffmpeg_path(app); }

std::filesystem::path staging_folder_path() { return staging_folder(); }

void record_event(shell::App& app, const std::string& name, shell::Json props) {
  // Null props, the default, become an empty object, so track_event is never given null.
  track_event(app, name, props.is_null() ? shell::Json::object() : std::move(props));
}

}  // namespace dz::server
