/*
 * Parses outside JSON by feeding nlohmann's SAX events to its own DOM builder, with a depth
 * counter in between. Refusing an opening bracket stops the parser at once, and both ways of
 * failing, a false return and an exception, become an Error.
 */
#include "core/json_input.h"

#include <string>

namespace torvak {
namespace {

template <class J>
class LimitedDom : public nlohmann::detail::json_sax_dom_parser<J> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<J>;
  // The true lets the base class throw on a syntax error; parseJsonInput catches that and keeps
  // its message.
  explicit LimitedDom(J& root) : Base(root, true) {}

  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_object() {
    // Closing a level gives it back, so only nesting counts: [[],[]] never gets past depth 2.
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool deeper() {
    // Level 64 still passes; the 65th open bracket returns false before the base class builds
    // anything for it.
    if (++depth_ <= kMaxJsonDepth) return true;
    tooDeep_ = true;
    return false;
  }
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
};

// The parser's message without its bracketed code ("[json.exception.parse_error.101] ").
std::string parserMessage(const std::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

}  // namespace

template <class J>
Expected<J> parseJsonInput(std::string_view text, bool whole) {
  J root;
  LimitedDom<J> dom(root);
  try {
    if (!J::sax_parse(text.begin(), text.end(), &dom, J::input_format_t::json, whole)) {
      return {J(), Error::make(dom.tooDeep()
                                   ? "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                                   : "json: malformed value")};
    }
  } catch (const std::exception& e) {
    return {J(), Error::make(parserMessage(e))};
  }
  return {std::move(root), {}};
}

// The template's body is visible only here, so another JSON type needs its own line or it will not
// link.
template Expected<nlohmann::json> parseJsonInput(std::string_view, bool);
template Expected<nlohmann::ordered_json> parseJsonInput(std::string_view, bool);

}  // namespace torvak
