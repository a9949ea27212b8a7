/*
 * Takes digits from the low end and puts each in front: 71 gives "1z", and the do-while makes 0
 * give "0".
 */
#include "core/text.h"

namespace torvak {

std::string base36(uint64_t v) {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

}  // namespace torvak
