// The application icon, compiled in: the PNG files of the standard sizes (laid out as a hicolor
// icon theme by install_app_icons, set on every window by the GTK host) and the SVG mark.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace dz::icons {

// The theme name of the icon: the Icon= key of our desktop entries.
inline constexpr std::string_view kIconName = "com.dividavido.zavozaduzo";

struct IconFile {
  int size;  // width and height in pixels
  std::span<const unsigned char> png;
};

// Ascending sizes: 16, 24, 32, 48, 64, 128, 256, 512.
std::span<const IconFile> png_files();
std::string_view svg();
// The 16 x 16 image as straight RGBA, row by row.
const std::array<std::uint8_t, 1024>& rgba16();

}  // namespace dz::icons
