// The shared result as a PNG picture, drawn with cairo.
#pragma once

#include <string>

#include "store.h"

namespace torvak::server {

// The picture's size; it is drawn on a 1200 × 630 layout scaled to fit.
inline constexpr int kImageWidth = 800;
inline constexpr int kImageHeight = 420;

// One result as a PNG picture for sharing: the four figures and the latency under load (with its grade)
// under their Czech labels, the time of the test in Czech time with its zone, the server measured against,
// the provider, the test ID and the product's name. Throws when cairo fails.
std::string renderResultImage(const StoredResult& result);

// Gives back the font caches that drawing filled (cairo's and fontconfig's), which otherwise live as long
// as the process; call it once at the end, when nothing draws any more.
void releaseDrawingCaches();

}  // namespace torvak::server
