// The window's size rules: plain functions over plain values, so they are tested without a display.
#pragma once

#include <cstddef>
#include <vector>

namespace torvak {

inline constexpr int kWindowWidth = 980;
inline constexpr int kWindowHeight = 860;
inline constexpr int kWindowMinWidth = 640;
inline constexpr int kWindowMinHeight = 520;

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// One monitor as the shell reports it, in logical pixels.
struct Screen {
  bool current = false;  // the window is on it
  bool primary = false;
  int width = 0;
  int height = 0;
};

// The window size for a screen: at most 980 x 860, leaving room around it, never below the minimum.
WindowSize fitSize(int screenWidth, int screenHeight);

// Index of the screen to size for: the first current one, else the last primary one, else the first.
// The list must not be empty.
std::size_t chooseScreen(const std::vector<Screen>& screens);

}  // namespace torvak
