// The application icon in the user's hicolor icon theme, so that the Icon= name of our desktop
// entries (the link handler, the autostart entry) resolves on every desktop.
#pragma once

#include <filesystem>

#include "platform/error.hpp"

namespace dz {

// $XDG_DATA_HOME/icons/hicolor/<N>x<N>/apps/<icon>.png for every size and scalable/apps/<icon>.svg.
// A file that already holds the same bytes is left alone, so a start rewrites nothing.
Result<> install_app_icons_at(const std::filesystem::path& data_home);
Result<> install_app_icons();

// Where the icon of `size` pixels lies under `data_home`.
std::filesystem::path app_icon_path(const std::filesystem::path& data_home, int size);

}  // namespace dz
