#include "core/numtext.h"

#include <charconv>

namespace torvak {

std::string fixedText(double v, int decimals) {
  // Enough for any double in fixed notation (309 integer digits) with the decimals asked for.
  char buf[400];
  if (decimals < 0) decimals = 0;
  if (decimals > 60) decimals = 60;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return "?";
  return std::string(buf, end);
}

}  // namespace torvak
