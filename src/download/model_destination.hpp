// Where a model download may land: a .bin or .gguf file directly inside the models folder.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace dz::download {

// The canonical target for the page's `path`, or the reason it is refused.
Result<std::filesystem::path> validate_model_destination(const std::string& path,
                                                         const std::filesystem::path& models_folder);

}  // namespace dz::download
