// File and path commands: media listing, derived names, temporary paths, the projects folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace dz::cmd {

// The files directly in `folder` (or at any depth) whose extension is one of `extensions`
// (leading dots ignored, ASCII case ignored); names sorted within each folder. The folder is
// taken literally: "[", "*" and "?" in its name are no pattern.
std::vector<std::string> glob_media_files(const std::filesystem::path& folder,
                                          const std::vector<std::string>& extensions, bool recursive);
// The user's Documents folder: XDG_DOCUMENTS_DIR of user-dirs.dirs, else $HOME/Documents.
Result<std::filesystem::path> documents_dir();
// Documents joined with the product name; not created.
Result<std::filesystem::path> default_projects_path();
// The extension rule of temporary paths: 1..10 ASCII letters or digits after leading dots,
// lower-cased, else "m4a".
std::string temp_extension(std::string ext);

}  // namespace dz::cmd
