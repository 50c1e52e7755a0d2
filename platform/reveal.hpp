// Showing a file or folder in the desktop's file manager, with the item selected where the
// file manager supports it.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace dz::platform {

// Asks org.freedesktop.FileManager1.ShowItems on the session bus to show `path` selected; when
// no file manager answers there, runs xdg-open on the folder that holds it. Never goes through a
// shell: the path is one argv entry or one URI. Blocks for at most a few seconds (the D-Bus call).
Result<> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace dz::platform
