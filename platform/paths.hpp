// Per-user folders (XDG base directories) and program lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace dz::platform {

namespace fs = std::filesystem;

// $XDG_CONFIG_HOME, else $HOME/.config (only absolute values count).
Result<fs::path> config_home();
// $XDG_DATA_HOME, else $HOME/.local/share.
Result<fs::path> data_home();
// $XDG_CACHE_HOME, else $HOME/.cache.
Result<fs::path> cache_home();
// $XDG_RUNTIME_DIR when set and absolute.
Result<fs::path> runtime_dir();

// The running program file (/proc/self/exe).
Result<fs::path> current_exe();

// The first absolute folder of PATH that holds an executable regular file `name`. Empty and
// relative entries are skipped: they would resolve against a working directory that a link
// launch chooses.
std::optional<fs::path> find_on_path(std::string_view name);

// Reads an environment variable; none when unset.
std::optional<std::string> env(const char* name);

}  // namespace dz::platform
