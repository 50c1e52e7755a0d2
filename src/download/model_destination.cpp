/*
 * Decides whether a path given as text may receive a model, and returns it in canonical form. The
 * checks on the text come first and need no disk access; then both folders are resolved and
 * compared, which requires that they exist.
 */
#include "src/download/model_destination.hpp"

#include <system_error>

#include <fmt/format.h>

#include "src/download/verify.hpp"

namespace dz::download {

Result<fs::path> validate_model_destination(const std::string& path_text, const fs::path& models_folder) {
  const fs::path path(path_text);
  if (!has_model_extension(path)) return fail(fmt::format("{} is not a .bin or .gguf model file", path_text));
  if (!path.is_absolute()) return fail(fmt::format("{} is not an absolute path", path_text));
  // Whole components are compared, so a name such as a..b.bin passes.
  for (const auto& component : path) {
    if (component == "..") return fail(fmt::format("{} must not contain '..'", path_text));
  }
  if (!path.has_filename()) return fail(fmt::format("{} has no file name", path_text));
  if (!path.has_parent_path() || path.parent_path() == path) {
    return fail(fmt::format("{} has no parent folder", path_text));
  }

  std::error_code ec;
  const fs::path folder = fs::canonical(models_folder, ec);
  if (ec) {
    return fail(fmt::format("Failed to resolve the models folder {}", models_folder.string()), Error(ec.message()));
  }
  // Only the parent is resolved, since the target itself may not exist yet.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return fail(fmt::format("Failed to resolve {}", path.parent_path().string()), Error(ec.message()));
  // Component by component: a sub-folder of the models folder is outside it too.
  if (parent != folder) return fail(fmt::format("{} is outside the models folder {}", path_text, folder.string()));

  const fs::path target = parent / path.filename();
  // The part file is checked as well because the download is written there first; a path that does
  // not exist is no symlink and passes.
  for (const fs::path& p : {target, part_path_for(target)}) {
    if (fs::is_symlink(fs::symlink_status(p, ec))) return fail(fmt::format("{} is a symlink", path_text));
  }
  return target;
}

}  // namespace dz::download
