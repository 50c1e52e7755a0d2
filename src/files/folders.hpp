// The staging folder for short-lived files, the models folder, the ffmpeg to run and the time
// stamp of generated file names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz {

// Fixes the staging folder once per process: "staging" in the local data folder.
void set_staging_folder(const shell::App& app);
// The folder to use now; created and checked on use, never a link. Never fails: an unusable
// folder gives the private fall-back.
std::filesystem::path staging_folder();
// The staging folder computed from the environment (XDG data home), else the private folder.
std::filesystem::path fallback_staging_folder();
// A private folder (mode 0700, fresh random name) in the temporary folder, made once per process.
std::filesystem::path private_staging_folder();
std::filesystem::path create_private_staging_dir();
// The value the staging slot holds (filling it when empty): the application's own folder, before
// any fall-back of `staging_folder`.
std::filesystem::path staging_slot_path();

// Local time as "%Y-%m-%d %H-%M-%S".
std::string timestamp_for_filename();

// "ffmpeg" on PATH (absolute entries only), else beside the running program.
std::optional<std::filesystem::path> find_ffmpeg();
std::string ffmpeg_path_string();

// The "models_folder" setting when it is a string, else the local data folder.
Result<std::filesystem::path> resolve_models_folder(const shell::App& app);

// Tests only: empties the process-wide slots.
void reset_staging_for_tests();

}  // namespace dz
