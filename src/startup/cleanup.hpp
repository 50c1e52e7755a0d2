// Removes what earlier runs left: old log files, legacy and updater temporary folders, staged
// files older than a day, every phone recording, and the temporary files of project record writes
// cut short.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace dz {

void clean_startup_leftovers(const shell::App& app);

// Wraps each glob metacharacter of `folder` in a one-character class, after dropping trailing
// separators, so the folder matches only itself.
std::string escape_glob(std::string_view folder);

// Staged entries last modified before now minus this are removed.
inline constexpr std::chrono::seconds kStagedMaxAge{86400};

// A record's temporary file younger than this may belong to a write in progress (a console run
// beside the window): it stays.
inline constexpr std::chrono::seconds kRecordTempMaxAge{600};

// Whether `name` is the temporary file of a write of the record `record` ("transcript.json", or a
// legacy "<name>.transcript.json"): "<record>.<8 letters or digits>.tmp" of the shell's atomic
// write, or "<record>.tmp-<ms>-<n>" of the page's older writes.
bool is_record_temporary(std::string_view name, std::string_view record);

// Removes old record temporaries in the projects folder (legacy flat records) and in each
// project folder directly inside it.
void clean_record_temporaries(const std::filesystem::path& projects_folder);

// The projects folder the page uses: "transcription.projectsPath", else the default.
std::optional<std::filesystem::path> projects_folder(const shell::App& app);

}  // namespace dz
