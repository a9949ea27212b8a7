// The page's calls: one name -> handler table over App. A shell transport decodes a call, runs
// Bridge::call on a task of its own and hands the answer back to the page.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/contract.h"

namespace torvak {

struct BridgeAnswer {
  bool ok = false;
  std::optional<Json> value;  // ok: the result, absent for methods without one
  std::string error;          // !ok: why the call was refused
};

// One call as the page's script sends it: {"id": 7, "method": "GetInfo", "args": ["auto"]}.
struct BridgeCall {
  int64_t id = 0;
  std::string method;
  Json args = Json::array();
};

// Decodes a call message; nullopt when it is not one (the page cannot be answered then).
std::optional<BridgeCall> parseBridgeCall(const std::string& text);

// True for an http or https address with a host: the only addresses OpenURL hands to the browser.
bool isWebAddress(const std::string& address);

class Bridge {
 public:
  explicit Bridge(App& app);

  // Runs one method with its JSON arguments. Blocks as long as the method does; any thread.
  BridgeAnswer call(const std::string& method, const Json& args) const;

  // The bound method names, in the order the page's accessor lists them.
  static const std::vector<std::string>& methods();

 private:
  using Handler = std::function<std::optional<Json>(const Json& args)>;
  std::map<std::string, Handler, std::less<>> table_;
};

}  // namespace torvak
