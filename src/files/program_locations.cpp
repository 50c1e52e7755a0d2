/*
 * Finds the server program and the shipped ffmpeg by testing fixed places in order and returning
 * the first path that exists.
 */
#include "src/files/program_locations.hpp"

#include "platform/paths.hpp"
#include "src/core/app_info.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

bool present(const fs::path& p) {
  // The error_code form keeps a failed lookup from throwing, so the search can go on.
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

Result<fs::path> server_binary_path(const shell::App& app) {
  if (!app.paths().resource_dir) return fail("get resource dir");
  const std::string name(app_info::kServerProgram);
  // The shipped copy comes first, so a program of the same name on PATH is used only when neither
  // shipped place has one. Without a resource folder the function fails at once.
  if (auto p = *app.paths().resource_dir / name; present(p)) return p;
  if (auto exe = platform::current_exe()) {
    if (auto p = exe->parent_path() / name; present(p)) return p;
  }
  if (auto p = platform::find_on_path(name)) return *p;
  return fail(name + " binary not found");
}

std::optional<fs::path> resource_ffmpeg_path(const shell::App& app) {
  if (!app.paths().resource_dir) return std::nullopt;
  if (auto p = *app.paths().resource_dir / "ffmpeg"; present(p)) return p;
  return std::nullopt;
}

}  // namespace dz
