/*
 * Puts the program's PNG and SVG icons into the hicolor tree below a data folder.
 * install_app_icons looks up the data home and passes it to install_app_icons_at, which sends one
 * image after another through put. put compares the file on disk first and replaces it only when
 * it differs. The first failure ends the run: icons written before it stay, later ones are not
 * tried.
 */
#include "src/startup/app_icon.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "assets/icons/app_icons.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

fs::path theme_dir(const fs::path& data_home) { return data_home / "icons" / "hicolor"; }

// Sizes are compared first, so a file of another length is ruled out without being read. For a
// missing file file_size sets `ec`, which counts as different and leads put to write it.
bool holds(const fs::path& p, std::string_view bytes) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec || size != bytes.size()) return false;
  std::ifstream in(p, std::ios::binary);
  const std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return have == bytes;
}

Result<> put(const fs::path& target, std::string_view bytes) {
  if (holds(target, bytes)) return {};
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("could not create " + target.parent_path().string(), Error(ec.message()));
  // Renamed into place: an icon cache or a file manager never reads half a file.
  auto r = platform::replace_file_atomically(target, bytes, 0644);
  if (!r) return fail("could not write " + target.string(), r.error().cause);
  return {};
}

}  // namespace

fs::path app_icon_path(const fs::path& data_home, int size) {
  // A size of 48 gives the folder "48x48".
  const std::string dir = std::to_string(size) + "x" + std::to_string(size);
  return theme_dir(data_home) / dir / "apps" / (std::string(icons::kIconName) + ".png");
}

Result<> install_app_icons_at(const fs::path& data_home) {
  for (const auto& icon : icons::png_files()) {
    const std::string_view bytes(reinterpret_cast<const char*>(icon.png.data()), icon.png.size());
    if (auto r = put(app_icon_path(data_home, icon.size), bytes); !r) return r;
  }
  return put(theme_dir(data_home) / "scalable" / "apps" / (std::string(icons::kIconName) + ".svg"), icons::svg());
}

Result<> install_app_icons() {
  auto data = platform::data_home();
  if (!data) return std::unexpected(data.error());
  return install_app_icons_at(*data);
}

}  // namespace dz
