// Where the shipped programs are: the transcription server and ffmpeg.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/error.hpp"
#include "shell/app.hpp"

namespace dz {

// The resource folder, then beside the running program, then PATH (absolute entries only).
Result<std::filesystem::path> server_binary_path(const shell::App& app);
// "ffmpeg" in the resource folder only.
std::optional<std::filesystem::path> resource_ffmpeg_path(const shell::App& app);

}  // namespace dz
