#include "result_image.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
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
// The application's dark palette.
constexpr Colour kBackground{0.020, 0.043, 0.078};
constexpr Colour kGlow{0.043, 0.125, 0.212};
constexpr Colour kPanel{0.027, 0.067, 0.114};
constexpr Colour kLine{0.086, 0.149, 0.227};
constexpr Colour kText{0.910, 0.933, 0.965};
constexpr Colour kMuted{0.541, 0.608, 0.690};
constexpr Colour kAccent{0.224, 0.714, 1.0};
constexpr Colour kDownloadColour{1.0, 0.824, 0.290};
constexpr Colour kUploadColour{0.239, 0.863, 0.518};

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct PatternDeleter {
  void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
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
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 2);
  setColour(cr, kLine);
  cairo_stroke(cr);
}

// Every card has the same inner layout: the accent bar, the label at the top, the number and its unit on
// the bottom line; only the number's size differs between the two rows.
constexpr double kCardHeight = 170;
constexpr double kCardPad = 34;

struct Card {
  double x, y, w;
  const char* label;
  Colour accent;
  std::string value;
  const char* unit;
  double numberSize;
  std::string badge;  // a short mark at the label's right end (the grade), or nothing
};

void drawCard(cairo_t* cr, const Card& card) {
  const double h = kCardHeight;
  roundedPanel(cr, card.x, card.y, card.w, h, 18);
  cairo_rectangle(cr, card.x, card.y + 20, 7, h - 40);
  setColour(cr, card.accent);
  cairo_fill(cr);

  const double left = card.x + kCardPad;
  const double right = card.x + card.w - 24;
  double labelRoom = right - left;
  if (!card.badge.empty()) {
    setFont(cr, 30, true);
    const double width = textWidth(cr, card.badge);
    setColour(cr, kAccent);
    showText(cr, right - width, card.y + 52, card.badge);
    labelRoom -= width + 16;
  }
  setFont(cr, 30, false);
  setColour(cr, kMuted);
  showText(cr, left, card.y + 52, fitted(cr, card.label, labelRoom));

  setFont(cr, 30, false);
  const double unitWidth = textWidth(cr, card.unit);
  // A number too wide for the card (a multi-gigabit result) is set smaller rather than cut short.
  const double room = right - left - unitWidth - 14;
  for (double size = card.numberSize;; size *= 0.92) {
    setFont(cr, size, true);
    if (textWidth(cr, card.value) <= room || size < card.numberSize / 2) break;
  }
  setColour(cr, card.accent);
  const std::string number = fitted(cr, card.value, room);
  const double baseline = card.y + h - 34;
  showText(cr, left, baseline, number);
  const double after = left + textWidth(cr, number) + 14;
  setFont(cr, 30, false);
  setColour(cr, kMuted);
  showText(cr, after, baseline, card.unit);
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
  // The application's glow above the top edge.
  {
    std::unique_ptr<cairo_pattern_t, PatternDeleter> glow(
        cairo_pattern_create_radial(kLayoutWidth / 2, -60, 0, kLayoutWidth / 2, -60, 520));
    cairo_pattern_add_color_stop_rgb(glow.get(), 0, kGlow.r, kGlow.g, kGlow.b);
    cairo_pattern_add_color_stop_rgb(glow.get(), 1, kBackground.r, kBackground.g, kBackground.b);
    cairo_set_source(cr, glow.get());
    cairo_paint(cr);
  }

  constexpr double kMargin = 60;
  setFont(cr, 42, true);
  setColour(cr, kText);
  showText(cr, kMargin, 88, texts::kProduct);
  setFont(cr, 30, false);
  setColour(cr, kMuted);
  const std::string when = czechDateTime(result.createdMs) + " " + czechZone(result.createdMs);
  showText(cr, kLayoutWidth - kMargin - textWidth(cr, when), 86, when);

  // Two columns of equal width; the lower row splits the left one for ping and jitter, so that every
  // card edge lines up with one above it.
  constexpr double kGap = 30;
  constexpr double kWide = (kLayoutWidth - 2 * kMargin - kGap) / 2;
  constexpr double kNarrow = (kWide - kGap) / 2;
  constexpr double kTop = 122;
  constexpr double kLower = kTop + kCardHeight + kGap;
  drawCard(cr, {kMargin, kTop, kWide, texts::kDownload, kDownloadColour, czechNumber(result.dl, 2),
                texts::kMbps, 76, ""});
  drawCard(cr, {kMargin + kWide + kGap, kTop, kWide, texts::kUpload, kUploadColour, czechNumber(result.ul, 2),
                texts::kMbps, 76, ""});
  drawCard(cr,
           {kMargin, kLower, kNarrow, texts::kPing, kText, czechNumber(result.ping, 1), texts::kMs, 60, ""});
  drawCard(cr, {kMargin + kNarrow + kGap, kLower, kNarrow, texts::kJitter, kText,
                czechNumber(result.jitter, 1), texts::kMs, 60, ""});
  std::string loaded = "–";
  if (std::isfinite(result.loadedDl) && std::isfinite(result.loadedUl)) {
    loaded = "↓" + czechNumber(result.loadedDl, 1) + "  ↑" + czechNumber(result.loadedUl, 1);
  }
  const std::string grade = shownText(result.grade);
  drawCard(cr, {kMargin + kWide + kGap, kLower, kWide, texts::kLoadedLatency, kAccent, loaded, texts::kMs, 60,
                grade.empty() ? "" : std::string(texts::kGrade) + " " + grade});

  constexpr double kFooter = 570;
  setFont(cr, 26, false);
  setColour(cr, kMuted);
  double footerRoom = kLayoutWidth - 2 * kMargin;
  if (!result.id.empty()) {
    const std::string id = std::string(texts::kTestId) + ": " + shownText(result.id);
    const double width = textWidth(cr, id);
    showText(cr, kLayoutWidth - kMargin - width, kFooter, id);
    footerRoom -= width + 40;
  }
  std::string footer;
  const std::string target = shownText(result.target);
  const std::string isp = shownText(result.isp);
  if (!target.empty()) footer = std::string(texts::kServer) + ": " + target;
  if (!isp.empty()) footer += (footer.empty() ? "" : "   ·   ") + std::string(texts::kProvider) + ": " + isp;
  if (!footer.empty() && footerRoom > 0) showText(cr, kMargin, kFooter, fitted(cr, footer, footerRoom));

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
