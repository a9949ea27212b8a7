/*
 * Chooses the monitor to size for and fits the window into it.
 */
#include "app/window.h"

#include <algorithm>
#include <cstdint>

namespace torvak {

WindowSize fitSize(int screenWidth, int screenHeight) {
  // 64-bit products: the multiplication comes first and must not overflow.
  const int64_t w = screenWidth, h = screenHeight;
  int64_t width = w <= 0 ? kWindowWidth : std::min<int64_t>(w * 92 / 100, kWindowWidth);
  // A height of 768 gives the smallest of 691, 696 and 860, so 691; at 600 the 72-pixel margin
  // decides, with 528. The minimum is applied afterwards and wins even on a smaller screen.
  int64_t height = h <= 0 ? kWindowHeight : std::min<int64_t>({h * 90 / 100, h - 72, kWindowHeight});
  width = std::max<int64_t>(width, kWindowMinWidth);
  height = std::max<int64_t>(height, kWindowMinHeight);
  return {static_cast<int>(width), static_cast<int>(height)};
}

std::size_t chooseScreen(const std::vector<Screen>& screens) {
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (screens[i].current) return i;
    if (screens[i].primary) chosen = i;
  }
  return chosen;
}

}  // namespace torvak
