// The per-user installation: version folders side by side, `current` and `previous` links, each
// replaced by renaming a new link over it so that a launch never sees a missing or half-made one.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "shell/plugins/updater.hpp"

namespace dz::shell::plugins::update {

namespace {

// Finds the installation an executable belongs to and switches it to another version.
// find_installation accepts only an executable in install/VERSION/bin whose release file repeats
// the folder's name. activate_version moves `current` first and `previous` second, syncs the root
// folder so that the renames reach the disk, and only then deletes version folders that are no
// longer wanted. The two share no memory: the links and folder names on disk are the whole state.
Result<> sync_folder(const fs::path& dir) {
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail("could not write " + dir.string(), errno_error());
  return {};
}

Result<> replace_link(const fs::path& root, const std::string& name, const std::string& target) {
  // Sits beside the link it replaces, since a rename is atomic only within one file system. The
  // process id keeps two processes from using the same name.
  const fs::path temp = root / ("." + name + ".new-" + std::to_string(::getpid()));
  std::error_code ec;
  // A leftover of the same name would make create_symlink fail.
  fs::remove(temp, ec);
  fs::create_symlink(target, temp, ec);
  if (ec) return fail("could not create " + temp.string(), Error(ec.message()));
  fs::rename(temp, root / name, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail("could not replace " + (root / name).string(), Error(ec.message()));
  }
  return {};
}

std::optional<std::string> link_target(const fs::path& link) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as one.
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return std::nullopt;
  auto t = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return t.filename().string();
}

}  // namespace

Result<Installation> find_installation(const fs::path& exe) {
  const fs::path bin = exe.parent_path();
  const fs::path version_dir = bin.parent_path();
  const fs::path root = version_dir.parent_path();
  if (bin.filename() != "bin" || root.filename() != "install")
    return fail(exe.string() + " is not inside a version folder of a user installation");
  std::ifstream in(version_dir / kReleaseFile);
  if (!in) return fail(exe.string() + " has no " + std::string(kReleaseFile) + " beside its folder");
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("version") || !j["version"].is_string())
    return fail((version_dir / kReleaseFile).string() + " names no version");
  Installation inst{root, j["version"].get<std::string>()};
  if (inst.version != version_dir.filename().string())
    return fail((version_dir / kReleaseFile).string() + " does not match its folder's version");
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(root / "current", ec)))
    return fail(root.string() + " has no current version link");
  return inst;
}

Result<> activate_version(const fs::path& root, const std::string& version, const std::string& running) {
  const auto old = link_target(root / "current");
  if (auto r = replace_link(root, "current", version); !r) return r;
  // Activating the version that is already current must not touch `previous`: it would then name
  // the current version, and the clean-up below would delete the one to go back to.
  if (old && *old != version) {
    if (auto r = replace_link(root, "previous", *old); !r) return r;
  }
  if (auto r = sync_folder(root); !r) return r;
  const auto previous = link_target(root / "previous");
  // Only the current version and one to go back to are kept; links are never followed here.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    // With 1.0.0 running and `current` at 1.1.0, activating 1.2.0 keeps all three: the running
    // program may still need files from its folder.
    if (name == version || (previous && name == *previous) || name == running || name.starts_with('.')) continue;
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    if (!parse_version(name)) continue;
    fs::remove_all(entry.path(), ec);
  }
  return {};
}

}  // namespace dz::shell::plugins::update
