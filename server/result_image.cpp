#include "result_image.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <memory>
#include <stdexcept>
#include <string_view>

#include "core/texts.h"
#include "core/utf8.h"
#include "form.h"
#include "pages.h"

namespace torvak::server {
namespace {

// The drawing's own units; the surface may be smaller (PNG encoding dominates the time, by pixel count).
constexpr double kLayoutWidth = 1200;
constexpr double kLayoutHeight = 630;

// DejaVu Sans (fonts-dejavu-core) covers Czech; fontconfig falls back to another sans face without it.
constexpr const char* kFont = "DejaVu Sans";

struct Colour {
  double r, g, b;
};
constexpr Colour kBackground{0.063, 0.129, 0.235};
constexpr Colour kPanel{0.106, 0.188, 0.318};
constexpr Colour kText{1.0, 1.0, 1.0};
constexpr Colour kMuted{0.690, 0.745, 0.827};
constexpr Colour kDownloadColour{0.259, 0.757, 0.973};
constexpr Colour kUploadColour{0.682, 0.518, 0.992};

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

void setColour(cairo_t* cr, Colour c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void setFont(cairo_t* cr, double size, bool bold) {
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

double textWidth(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  return extents.x_advance;
}

// Removes the last character, however many bytes it has.
void popCharacter(std::string& text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((byte & 0xC0) != 0x80) return;
  }
}

// Shortens text by whole characters, with an ellipsis, until it fits the width.
std::string fitted(cairo_t* cr, std::string text, double width) {
  if (textWidth(cr, text) <= width) return text;
  while (!text.empty()) {
    popCharacter(text);
    const std::string candidate = text + "…";
    if (textWidth(cr, candidate) <= width) return candidate;
  }
  return "…";
}

void showText(cairo_t* cr, double x, double y, const std::string& text) {
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
}

void roundedPanel(cairo_t* cr, double x, double y, double w, double h, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - radius, y + radius, radius, -1.5708, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, 1.5708);
  cairo_arc(cr, x + radius, y + h - radius, radius, 1.5708, 3.14159);
  cairo_arc(cr, x + radius, y + radius, radius, 3.14159, 4.71239);
  cairo_close_path(cr);
  setColour(cr, kPanel);
  cairo_fill(cr);
}

// A figure's panel: the label, the number large and its unit beside it.
void figurePanel(cairo_t* cr, double x, double y, double w, double h, const char* label, Colour accent,
                 const std::string& value, const char* unit, double numberSize) {
  roundedPanel(cr, x, y, w, h, 18);
  cairo_rectangle(cr, x, y + 18, 8, h - 36);
  setColour(cr, accent);
  cairo_fill(cr);
  setFont(cr, 34, false);
  setColour(cr, kMuted);
  showText(cr, x + 36, y + 56, label);
  // A number too wide for the panel (a multi-gigabit result) is set smaller rather than cut short.
  const double room = w - 170;
  for (double size = numberSize;; size *= 0.92) {
    setFont(cr, size, true);
    if (textWidth(cr, value) <= room || size < numberSize / 2) break;
  }
  setColour(cr, kText);
  const std::string number = fitted(cr, value, room);
  showText(cr, x + 36, y + h - 36, number);
  const double after = x + 36 + textWidth(cr, number) + 16;
  setFont(cr, 34, false);
  setColour(cr, kMuted);
  showText(cr, after, y + h - 36, unit);
}

// Texts from the client are shown only when they are well-formed UTF-8 without control characters.
std::string shownText(const std::string& text) {
  if (!isValidUtf8(text)) return "";
  std::string out;
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out;
}

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string renderResultImage(const StoredResult& result) {
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kImageWidth, kImageHeight));
  std::unique_ptr<cairo_t, ContextDeleter> context(cairo_create(surface.get()));
  cairo_t* cr = context.get();
  cairo_scale(cr, static_cast<double>(kImageWidth) / kLayoutWidth,
              static_cast<double>(kImageHeight) / kLayoutHeight);

  setColour(cr, kBackground);
  cairo_paint(cr);

  constexpr double kMargin = 60;
  setFont(cr, 44, true);
  setColour(cr, kText);
  showText(cr, kMargin, 96, texts::kProduct);
  setFont(cr, 32, false);
  setColour(cr, kMuted);
  const std::string when = czechDateTime(result.createdMs);
  showText(cr, kLayoutWidth - kMargin - textWidth(cr, when), 94, when);

  constexpr double kGap = 30;
  constexpr double kWide = (kLayoutWidth - 2 * kMargin - kGap) / 2;
  figurePanel(cr, kMargin, 140, kWide, 190, texts::kDownload, kDownloadColour, czechNumber(result.dl, 2),
              texts::kMbps, 80);
  figurePanel(cr, kMargin + kWide + kGap, 140, kWide, 190, texts::kUpload, kUploadColour,
              czechNumber(result.ul, 2), texts::kMbps, 80);
  figurePanel(cr, kMargin, 360, kWide, 150, texts::kPing, kMuted, czechNumber(result.ping, 1), texts::kMs,
              60);
  figurePanel(cr, kMargin + kWide + kGap, 360, kWide, 150, texts::kJitter, kMuted,
              czechNumber(result.jitter, 1), texts::kMs, 60);

  std::string footer;
  const std::string target = shownText(result.target);
  const std::string isp = shownText(result.isp);
  if (!target.empty()) footer = std::string(texts::kServer) + ": " + target;
  if (!isp.empty()) footer += (footer.empty() ? "" : "   ·   ") + std::string(texts::kProvider) + ": " + isp;
  if (!footer.empty()) {
    setFont(cr, 28, false);
    setColour(cr, kMuted);
    showText(cr, kMargin, 576, fitted(cr, footer, kLayoutWidth - 2 * kMargin));
  }

  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("cairo: ") + cairo_status_to_string(cairo_status(cr)));
  }
  std::string png;
  png.reserve(64u << 10);
  const cairo_status_t written = cairo_surface_write_to_png_stream(surface.get(), appendPng, &png);
  if (written != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("cairo png: ") + cairo_status_to_string(written));
  }
  return png;
}

void releaseDrawingCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace torvak::server
