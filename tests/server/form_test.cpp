// The form and query decoding shared by the result form, ckSize and the public-server paths.
#include "form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace torvak::server {
namespace {

// Builds the long inputs; reserving first avoids copying the text again and again as it grows.
// Zero times gives an empty string.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// A percent sign without two hex digits after it is copied alone and decoding goes on at the very
// next character. So in "%%41" the first sign stays and "%41" becomes A, giving "%A", and in
// "%+41" the plus still turns into a space.
TEST(ServerForm, DecodeComponent) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a+b+", "a b "},
      {"%41%62%7e%7E", "Ab~~"},
      {"%2B", "+"},  // an encoded plus is a plus, not a space
      {"%25", "%"},
      {"%00", std::string(1, '\0')},
      {"%ff%FF", "\xff\xff"},
      // Broken escapes stay as written; what follows them is still decoded.
      {"%", "%"},
      {"%4", "%4"},
      {"abc%", "abc%"},
      {"%zz+", "%zz "},
      {"%4g", "%4g"},
      {"%g4", "%g4"},
      {"%%41", "%A"},
      {"%+41", "% 41"},
      {"%-1", "%-1"},
      {repeat("%", 1 << 20), repeat("%", 1 << 20)},
      {repeat("%41", 100000), repeat("A", 100000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeComponent(c.in), c.out) << c.in.substr(0, 40);
  }
}

// The text is split at each '&', then at the first '=' of a piece, and only then decoded. Decoding
// earlier would let %26 or %3D inside a value break it apart. Empty pieces are skipped, but "=v"
// is kept under an empty name.
TEST(ServerForm, ParseForm) {
  using Fields = std::map<std::string, std::string>;
  const struct {
    std::string in;
    Fields out;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"dl=12.5&ul=3&ping=+4", {{"dl", "12.5"}, {"ul", "3"}, {"ping", " 4"}}},
      {"a=1&a=2", {{"a", "1"}}},  // the first occurrence wins
      {"&&a=1&&b=2&&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},  // no '=': present and empty
      {"flag=", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a%3Db=c", {{"a=b", "c"}}},  // escapes never split a pair
      {"a=x%26y", {{"a", "x&y"}}},
      {"na+me=v+al%21", {{"na me", "v al!"}}},
      {"a=%zz&b=%", {{"a", "%zz"}, {"b", "%"}}},
      {"log=" + repeat("%41", 300000), {{"log", repeat("A", 300000)}}},
      {repeat("k=v&", 200000), {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseForm(c.in), c.out) << c.in.substr(0, 40);
  }
}

// An absent name gives nullopt, while a name without a value gives an empty string, so callers can
// tell the two apart. The name is compared after decoding and as a whole: "ck%53ize" matches
// ckSize, "xckSize" does not.
TEST(ServerForm, QueryParam) {
  const struct {
    std::string query, name;
    std::optional<std::string> value;
  } cases[] = {
      {"ckSize=3", "ckSize", "3"},
      {"", "ckSize", std::nullopt},
      {"cksize=3", "ckSize", std::nullopt},  // names are case-sensitive
      {"xckSize=3&ckSizex=4", "ckSize", std::nullopt},
      {"ckSize", "ckSize", ""},
      {"cors=true&ckSize=2&ckSize=3", "ckSize", "2"},
      {"ck%53ize=5", "ckSize", "5"},
      {"ckSize=%35", "ckSize", "5"},
      {"r=0.5&&ckSize=7&", "ckSize", "7"},
      {repeat("r=1&", 100000) + "size=9", "size", "9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryParam(c.query, c.name), c.value) << c.query.substr(0, 40) << " / " << c.name;
  }
}

// The decoded value must be digits from end to end. Digits past the 64-bit range stop at the
// maximum, but the rest is still checked: a long run of nines ending in x is malformed, not huge.
TEST(ServerForm, QueryCount) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string query;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {"n=0", 0},
      {"n=7", 7},
      {"n=007", 7},
      {"n=%31%30", 10},
      {"n=18446744073709551615", kMax},
      // Too large for 64 bits is still a number: the caller's cap applies, not its "malformed" rule.
      {"n=18446744073709551616", kMax},
      {"n=" + std::string(10000, '9'), kMax},
      {"", std::nullopt},
      {"n", std::nullopt},
      {"n=", std::nullopt},
      {"n=-1", std::nullopt},
      {"n=+1", std::nullopt},  // '+' is a space
      {"n=%2B1", std::nullopt},
      {"n=1.5", std::nullopt},
      {"n=1e3", std::nullopt},
      {"n=0x10", std::nullopt},
      {"n=12abc", std::nullopt},
      {"n=99999999999999999999999x", std::nullopt},
      {"n=%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryCount(c.query, "n"), c.count) << c.query.substr(0, 40);
  }
}

// Figures run from 0 to 10000000 inclusive, and the whole text must be used up. Unlike counts they
// may have a fraction or an exponent. A minus sign is refused even before zero, where comparing
// the value with zero would not catch it.
TEST(ServerForm, Figures) {
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"0", 0.0},
      {"93.12", 93.12},
      {"41", 41.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"10000000", 1e7},
      // Not numbers, or not a measurement.
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},  // a decimal comma is no figure on the wire
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"infinity", std::nullopt},
      {"1e400", std::nullopt},  // overflows to infinity
      {"10000001", std::nullopt},
      {"0x10", std::nullopt},
      {"1.2.3", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {std::string(65, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFigure(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(ServerForm, Submission) {
  using Fields = std::map<std::string, std::string>;
  const Fields valid = {{"dl", "93.12"}, {"ul", "41"},    {"ping", "12.5"},        {"jitter", "0.8"},
                        {"log", ""},     {"extra", "{}"}, {"ispinfo", "{\"a\":1}"}};
  // Returns a copy of the valid form with one field replaced, or removed when the value is
  // nullopt. An empty string keeps the field present, so a missing figure and an empty one are
  // separate cases.
  const auto changed = [&](const std::string& name, std::optional<std::string> value) {
    Fields fields = valid;
    if (value) {
      fields[name] = *value;
    } else {
      fields.erase(name);
    }
    return fields;
  };
  const auto [record, err] = checkSubmission(valid);
  ASSERT_FALSE(err) << err.text();
  // Exact comparison is fine here: the parsed text and the literal round to the same double.
  EXPECT_EQ(record.dl, 93.12);
  EXPECT_EQ(record.ul, 41.0);
  EXPECT_EQ(record.ping, 12.5);
  EXPECT_EQ(record.jitter, 0.8);
  EXPECT_EQ(record.ispinfo, "{\"a\":1}");

  // Each row departs from the valid form in one field, so a refusal can only come from that field.
  // The limits are inclusive: extra passes at kExtraLimit characters and fails with one more.
  const struct {
    Fields fields;
    bool accepted;
  } cases[] = {
      {changed("log", std::nullopt), true},  // text fields may be missing
      {changed("extra", std::string(kExtraLimit, 'x')), true},
      {changed("extra", std::string(kExtraLimit + 1, 'x')), false},
      {changed("log", std::string(kTextFieldLimit + 1, 'x')), false},
      {changed("dl", std::nullopt), false},  // every figure is required
      {changed("ul", ""), false},
      {changed("ping", "-3"), false},
      {changed("jitter", "nan"), false},
      {changed("dl", "inf"), false},
  };
  for (const auto& c : cases) {
    const Error refused = checkSubmission(c.fields).err;
    EXPECT_EQ(!refused, c.accepted) << refused.text();
    // A refusal must come with a text and an acceptance with none.
    EXPECT_EQ(refused.text().empty(), c.accepted);
  }
}

}  // namespace
}  // namespace torvak::server
