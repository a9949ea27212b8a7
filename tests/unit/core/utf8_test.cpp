#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace torvak {
namespace {

// Text fields from outside are taken only whole and well-formed.
TEST(Utf8, Validity) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii {\"json\":1}", true},
      {"Stahování žluťoučký kůň", true},
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xC3", false},             // cut short
      {"\xC3(", false},
      {"\x80", false},              // a stray continuation byte
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\xFF", false},
      {"ok\xE2\x82", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace torvak
