// The application icon in the user's hicolor theme: every size present as a PNG of that size, a
// start with the icon in place rewrites nothing, a damaged file is put right.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "assets/icons/app_icons.hpp"
#include "src/startup/app_icon.hpp"
#include "tests/support/temp_dir.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;

struct PngHead {
  bool png = false;
  uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
};

PngHead png_head(const std::string& b) {
  PngHead h;
  if (b.size() < 33 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0) return h;
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint32_t(uint8_t(b[at + 3]));
  };
  h.png = true;
  h.width = be32(16);
  h.height = be32(20);
  h.depth = uint8_t(b[24]);
  h.colour = uint8_t(b[25]);
  return h;
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(AppIcon, EverySizeLandsInTheHicolorThemeAtItsSize) {
  test::TempDir d;
  ASSERT_TRUE(install_app_icons_at(d.path).has_value());
  std::vector<int> sizes;
  for (const auto& icon : icons::png_files()) {
    sizes.push_back(icon.size);
    const auto path = app_icon_path(d.path, icon.size);
    EXPECT_EQ(path, d.path / "icons" / "hicolor" / (std::to_string(icon.size) + "x" + std::to_string(icon.size)) /
                        "apps" / "com.dividavido.zavozaduzo.png");
    const auto head = png_head(test::read_file(path));
    ASSERT_TRUE(head.png) << path;
    EXPECT_EQ(head.width, uint32_t(icon.size)) << path;
    EXPECT_EQ(head.height, uint32_t(icon.size)) << path;
    EXPECT_EQ(head.colour, 6) << "RGBA, so the corners stay clear: " << path;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256, 512}));
  const std::string svg = test::read_file(d.path / "icons/hicolor/scalable/apps/com.dividavido.zavozaduzo.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
}

TEST(AppIcon, TheSmallImageIsTheMarkNotABlank) {
  // Clear corners, the tile's green inside and the white of the bars: a failed render shows as
  // one colour or nothing.
  const auto& px = icons::rgba16();
  auto at = [&](int x, int y) { return &px[size_t(4 * (16 * y + x))]; };
  EXPECT_LT(at(0, 0)[3], 0x80);
  int green = 0, white = 0;
  for (int i = 0; i < 256; ++i) {
    const uint8_t* p = &px[size_t(4 * i)];
    if (p[3] != 0xff) continue;
    if (p[1] > p[0] + 40 && p[1] > p[2] + 10) ++green;
    if (p[0] > 0xf0 && p[1] > 0xf0 && p[2] > 0xf0) ++white;
  }
  EXPECT_GT(green, 100);
  EXPECT_GT(white, 8);
}

TEST(AppIcon, AStartWithTheIconInPlaceRewritesNothingAndMendsADamagedFile) {
  test::TempDir d;
  ASSERT_TRUE(install_app_icons_at(d.path).has_value());
  const auto small = app_icon_path(d.path, 16), big = app_icon_path(d.path, 512);
  const auto small_inode = inode(small);
  const std::string want = test::read_file(big);
  struct Case {
    const char* why;
    std::string damage;
  } cases[] = {
      {"cut short", want.substr(0, want.size() / 2)},
      {"same size, other bytes", std::string(want.size(), 'x')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    test::write_file(big, c.damage);
    ASSERT_TRUE(install_app_icons_at(d.path).has_value()) << c.why;
    EXPECT_EQ(test::read_file(big), want) << c.why;
    // Replaced by rename; an intact file keeps its inode.
    EXPECT_EQ(inode(small), small_inode) << c.why;
  }
  fs::remove(big);
  ASSERT_TRUE(install_app_icons_at(d.path).has_value());
  EXPECT_EQ(test::read_file(big), want);
}

TEST(AppIcon, AnUnusableDataFolderIsAnError) {
  test::TempDir d;
  // The theme folder's place is taken by a file.
  fs::create_directories(d.path / "icons");
  test::write_file(d.path / "icons" / "hicolor", "not a folder");
  const auto r = install_app_icons_at(d.path);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("icons/hicolor"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace dz
