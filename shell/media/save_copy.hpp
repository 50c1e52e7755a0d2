// The player's "Save": copies the media file to a path the user chose.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace dz::shell::media {

// Refuses a target that is the source itself (same device and inode, also through a link or a
// hard link): truncating the target first would leave the file empty.
Result<> save_media_copy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace dz::shell::media
