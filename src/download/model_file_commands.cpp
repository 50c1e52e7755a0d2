// Commands that look after the files in the models folder: which look usable, and removal of
// the ".part" files that interrupted downloads left behind.
#include <system_error>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "src/core/dispatch.hpp"
#include "src/download/app_services.hpp"
#include "src/download/verify.hpp"

namespace dz::cmd {
namespace {

namespace fs = std::filesystem;

// Reports a bad file as data and not as an error, so one unusable path does not stop the rest of
// the list. The size falls back to 0 when it cannot be read, and the reason is null exactly when
// valid is true.
Json model_file_check(const std::string& path) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) size = 0;
  auto check = download::check_model_file(path);
  return Json{{"path", path},
              {"valid", check.has_value()},
              {"size", size},
              {"reason", check ? Json() : Json(check.error().message())}};
}

// Deletes only when the given folder resolves to the same place as the app's models folder, so a
// wrong argument cannot clear .part files elsewhere. Returns the paths removed.
Result<Json> cleanup_partial_downloads(App& app, const std::string& folder_arg) {
  auto models = download::models_folder(app);
  if (!models) return std::unexpected(models.error());
  std::error_code ec;
  const fs::path folder = fs::canonical(folder_arg, ec);
  // A folder that does not exist has nothing to clean, so the answer is an empty list, given
  // before the comparison below.
  if (ec == std::errc::no_such_file_or_directory) return Json::array();
  if (ec) return fail(fmt::format("Failed to read the models folder {}", folder_arg), Error(ec.message()));
  const fs::path canonical_models = fs::canonical(*models, ec);
  if (ec) return fail("Failed to resolve the models folder", Error(ec.message()));
  if (folder != canonical_models) return fail(fmt::format("{} is not the models folder", folder_arg));

  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return Json::array();
  if (ec) return fail(fmt::format("Failed to read the models folder {}", folder_arg), Error(ec.message()));
  Json removed = Json::array();
  // A failed step ends the scan, and the paths removed up to then are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    if (entry.extension() != ".part") continue;  // exact: ".PART" and ".partial" stay
    // Its own error code, so that a failed removal does not end the loop through ec.
    std::error_code rm;
    // remove gives false without an error when the file is already gone; such an entry is neither
    // listed nor logged.
    if (fs::remove(entry, rm)) {
      removed.push_back(entry.string());
    } else if (rm) {
      DZ_WARN(download::kLogTarget, "failed to remove the stale download {}: {}", entry.string(), rm.message());
    }
  }
  return removed;
}

}  // namespace

DZ_COMMANDS(register_model_path_commands) {
  table.sync("check_model_files", [](App&, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(paths, std::vector<std::string>, "paths");
    Json out = Json::array();
    for (const auto& p : paths) out.push_back(model_file_check(p));
    return out;
  });
  table.sync("cleanup_partial_downloads", [](App& app, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(folder, std::string, "folder");
    auto removed = cleanup_partial_downloads(app, folder);
    if (!removed) return text_error(removed.error());
    return *removed;
  });
}

}  // namespace dz::cmd
