// The first family of a font list that the web view draws with, under a fontconfig configuration
// of the test's own: the DejaVu fonts and aliases bound each way.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fonts.hpp"

namespace dz::platform {
namespace {

// Points fontconfig at a configuration written for the test, and back at the machine's after it.
class OwnFontConfig {
 public:
  // The cache folder sits beside the configuration, so the removal at the end takes both, and only
  // the DejaVu folder is listed, so other installed fonts cannot change the results.
  OwnFontConfig() {
    char folder[] = "/tmp/dz-fonts-XXXXXX";
    if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    dir_ = folder;
    std::ofstream(dir_ / "fonts.conf") << R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>)" << (dir_ / "cache").string()
                                       << R"(</cachedir>
  <alias><family>Preferred Alias</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias binding="same"><family>Same Alias</family><accept><family>DejaVu Serif</family></accept></alias>
  <alias><family>Weak Alias</family><default><family>DejaVu Serif</family></default></alias>
</fontconfig>
)";
    setenv("FONTCONFIG_FILE", (dir_ / "fonts.conf").c_str(), 1);
    // Fontconfig holds on to a configuration it has loaded, so setting the variable is not enough;
    // this makes it read the file just written.
    FcInitReinitialize();
  }
  ~OwnFontConfig() {
    unsetenv("FONTCONFIG_FILE");
    // Comes after the variable is gone and before the folder is removed, so fontconfig no longer
    // works from files that are about to disappear.
    FcInitReinitialize();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

TEST(Fonts, TheFirstFamilyDrawnIsFoundAsTheWebViewLooksFamiliesUp) {
  if (!std::filesystem::exists("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"))
    GTEST_SKIP() << "the DejaVu fonts are not installed";
  // Has to outlive the loop below, because every lookup there depends on this configuration.
  OwnFontConfig config;
  struct Case {
    const char* why;
    std::vector<std::string> families;
    // The index of the family expected to be drawn, or the length of the list when none is: one
    // unknown family gives 1 and an empty list gives 0. In the interface list, 7 is the last of
    // eight entries, the generic one.
    std::size_t first;
  } cases[] = {
      {"a generic family", {"sans-serif"}, 0},
      {"a family not installed, then a generic one in capitals", {"No Such Family", "Serif"}, 1},
      {"an installed family after one that is not", {"No Such Family", "DejaVu Serif", "serif"}, 1},
      {"names are matched without regard to case", {"dejavu serif"}, 0},
      {"an alias that puts an installed family before itself", {"Preferred Alias", "serif"}, 0},
      {"an alias bound to an installed family as the same", {"Same Alias", "serif"}, 0},
      {"a weak alias is only a fallback", {"Weak Alias", "serif"}, 1},
      {"the interface list where none of its named fonts is installed",
       {"system-ui", "-apple-system", "Segoe UI", "Roboto", "Noto Sans", "Helvetica Neue", "Arial", "sans-serif"},
       7},
      {"nothing drawn", {"No Such Family"}, 1},
      {"an empty list", {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(first_drawn_family(c.families), c.first) << c.why;
}

}  // namespace
}  // namespace dz::platform
