// Start-up of logging: the coloured console sink and the JSON-lines file in the config folder.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz {

// The log-filter variable; the transcription server reads the same one.
inline constexpr const char* kLogFilterVar = "DIVIDAVIDO_LOG";
inline constexpr const char* kDefaultFileDirectives = "dividavido_zavozaduzo=DEBUG";

// The configuration folder, where the log files live.
Result<std::filesystem::path> log_folder_path(const shell::App& app);
// "log_<local date of now>.txt" in the log folder.
Result<std::filesystem::path> log_file_path(const shell::App& app);

// The directive strings of the two sinks, from the log-filter variable (unset or not UTF-8 count
// as unset).
std::string console_directives();
std::string file_directives();

// Installs both sinks; the error says why not. `init_logging` ends the process instead.
Result<> try_init_logging(const shell::App& app);
void init_logging(const shell::App& app);

}  // namespace dz
