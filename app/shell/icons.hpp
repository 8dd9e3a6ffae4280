// The program's images, embedded at build time from app/shell/icons/.
#pragma once

#include <span>

namespace tavolk::app {

// 44 by 44, a black mark on a transparent background.
std::span<const unsigned char> tray_icon_png();
// 128 by 128, the window icon.
std::span<const unsigned char> window_icon_png();

}  // namespace tavolk::app
