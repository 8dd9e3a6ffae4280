// The program's images, embedded at build time from app/shell/icons/.
#pragma once

#include <span>

namespace tavolk::app {

// 44 by 44, a black mark on a transparent background.
std::span<const unsigned char> tray_icon_png();
// Straight (not premultiplied) RGBA rows, width * 4 bytes each, top row first.
struct IconPixels {
  int width;
  int height;
  std::span<const unsigned char> rgba;
};

// 128 by 128, the window icon, decoded at build time.
IconPixels window_icon_pixels();

}  // namespace tavolk::app
