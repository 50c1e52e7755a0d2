// Removes what earlier runs left: old log files, legacy and updater temporary folders, staged
// files older than a day, and every phone recording.
#pragma once

#include <chrono>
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

}  // namespace dz
