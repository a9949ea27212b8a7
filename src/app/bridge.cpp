/*
 * Turns the page's JSON messages into calls on App. parseBridgeCall decodes a message into an id,
 * a method name and an argument list, and Bridge::call finds the handler by name and runs it. A
 * handler checks the number and types of its arguments before it calls App, and a failed check
 * travels as an exception to Bridge::call, which makes it the answer's error text. The handlers
 * keep a reference to App, so App must outlive the Bridge.
 */
#include "app/bridge.h"

#include <cctype>
#include <stdexcept>

#include "core/json_input.h"
#include "core/text.h"

namespace torvak {

namespace {

// Thrown by the argument readers; turned into the call's error text.
struct BadArguments : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string stringArg(const Json& args, std::size_t i) {
  // The index is tested first, so a short list is reported and not read past its end; index 0 is
  // reported as "argument 1".
  if (i >= args.size() || !args[i].is_string())
    throw BadArguments("argument " + std::to_string(i + 1) + " must be a string");
  return args[i].get<std::string>();
}

void expectCount(const Json& args, std::size_t n) {
  if (args.size() != n)
    throw BadArguments("expects " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", got " +
                       std::to_string(args.size()));
}

}  // namespace

std::optional<BridgeCall> parseBridgeCall(const std::string& text) {
  auto [j, err] = parseJsonInput<Json>(text);
  if (err || !j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto method = j.find("method");
  // An id of 7 is accepted, while 7.5 or "7" makes the whole message invalid.
  if (id == j.end() || !id->is_number_integer() || method == j.end() || !method->is_string())
    return std::nullopt;
  BridgeCall c;
  c.id = id->get<int64_t>();
  c.method = method->get<std::string>();
  // A message without args keeps the empty list, but one whose args is anything other than a list,
  // null included, is dropped.
  if (auto args = j.find("args"); args != j.end()) {
    if (!args->is_array()) return std::nullopt;
    c.args = *args;
  }
  return c;
}

bool isWebAddress(const std::string& address) {
  std::size_t rest;
  if (lowerAscii(address.substr(0, 7)) == "http://")
    rest = 7;
  else if (lowerAscii(address.substr(0, 8)) == "https://")
    rest = 8;
  else
    return false;
  // The unsigned type matters: as negative chars, UTF-8 bytes above 0x7f would count as control
  // characters and be refused.
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f) return false;
  std::size_t hostEnd = address.find_first_of("/?#", rest);
  std::string authority =
      address.substr(rest, hostEnd == std::string::npos ? std::string::npos : hostEnd - rest);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return !authority.empty() && authority[0] != ':';
}

const std::vector<std::string>& Bridge::methods() {
  // Kept by hand next to the constructor's table: a method added to one belongs in the other too.
  // The table cannot supply this list, as the map sorts its keys and loses the order.
  static const std::vector<std::string> names = {"StartTest", "AbortTest", "GetInfo",      "Version",
                                                 "OpenURL",   "CopyText",  "CheckUpdates", "RestartApp"};
  return names;
}

Bridge::Bridge(App& app) {
  table_ = {
      {"StartTest",
       [&app](const Json& a) -> std::optional<Json> {
         expectCount(a, 2);
         return Json(app.StartTest(stringArg(a, 0), stringArg(a, 1)));
       }},
      {"AbortTest",
       [&app](const Json& a) -> std::optional<Json> {
         expectCount(a, 0);
         app.AbortTest();
         return std::nullopt;
       }},
      {"GetInfo",
       [&app](const Json& a) -> std::optional<Json> {
         expectCount(a, 1);
         return toJson(app.GetInfo(stringArg(a, 0)));
       }},
      {"Version",
       [&app](const Json& a) -> std::optional<Json> {
         expectCount(a, 0);
         return Json(app.Version());
       }},
      {"OpenURL",
       [&app](const Json& a) -> std::optional<Json> {
         expectCount(a, 1);
         app.OpenURL(stringArg(a, 0));
         return std::nullopt;
       }},
      {"CopyText",
       [&app](const Json& a) -> std::optional<Json> {
         expectCount(a, 1);
         return Json(app.CopyText(stringArg(a, 0)));
       }},
      {"CheckUpdates",
       [&app](const Json& a) -> std::optional<Json> {
         expectCount(a, 0);
         app.CheckUpdates();
         return std::nullopt;
       }},
      {"RestartApp",
       [&app](const Json& a) -> std::optional<Json> {
         expectCount(a, 0);
         return Json(app.RestartApp());
       }},
  };
}

BridgeAnswer Bridge::call(const std::string& method, const Json& args) const {
  auto it = table_.find(method);
  if (it == table_.end()) return {false, std::nullopt, "unknown method " + method};
  if (!args.is_array()) return {false, std::nullopt, method + ": arguments must be a list"};
  try {
    return {true, it->second(args), {}};
  } catch (const BadArguments& e) {
    // The method's name goes in front, as in "GetInfo: expects 1 argument, got 0".
    return {false, std::nullopt, method + ": " + e.what()};
  } catch (const std::exception& e) {
    return {false, std::nullopt, method + ": " + e.what()};
  }
}

}  // namespace torvak
