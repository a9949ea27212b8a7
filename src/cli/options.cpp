/*
 * Turns the argument vector into a Parsed that carries options to run with, a text to print, or a
 * usage error with exit status 2. A first pass collects each option's raw value by key. A second
 * pass checks the values and copies them into Options, addresses first, so an unknown option is
 * reported before a bad value, wherever the two stand. Text from the user goes through
 * terminalText before it is quoted in a message.
 */
#include "cli/options.h"

#include <array>
#include <charconv>
#include <map>
#include <set>

namespace torvak::cli {
namespace {

// A whole decimal number within [low, high]; nothing else (no sign, no spaces).
std::optional<int> boundedNumber(std::string_view text, int low, int high) {
  // Nine digits at most keep the value under the limit of a 32-bit int (999999999 at the largest),
  // so from_chars below cannot overflow or fail and its result needs no check. Leading zeros pass:
  // "007" gives 7.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// An http or https base address with a host and at most a port and a path; returned without the path's
// trailing slashes, since the engine appends "/backend/…" and the like. nullopt for anything else: a
// typo must not reach the network as a relative or foreign address.
std::optional<std::string> httpBase(const std::string& value) {
  // The views taken below point into value, which stays unchanged; the trimming at the end works
  // on a copy.
  const auto sep = value.find("://");
  if (sep == std::string::npos) return std::nullopt;
  const std::string_view scheme(value.data(), sep);
  if (!equalFold(scheme, "http") && !equalFold(scheme, "https")) return std::nullopt;
  // The check covers the whole address, path included. Refusing '@' keeps out user names and
  // passwords, and refusing '?' and '#' keeps out a query or fragment that would swallow whatever
  // is appended to the base.
  for (unsigned char c : value)
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '@' || c == '\\') return std::nullopt;
  const size_t start = sep + 3;
  const size_t slash = value.find('/', start);
  const std::string_view authority(value.data() + start,
                                   (slash == std::string::npos ? value.size() : slash) - start);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so its port is looked for only after the closing
  // bracket: "[::1]:8080" gives host "::1" and port "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (!rest.empty()) port = rest.substr(1);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos) return std::nullopt;
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so an IPv6 address without brackets is refused: "fe80::1"
    // leaves ":1" as the port, which is not a number.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty() && !boundedNumber(port, 1, 65535)) return std::nullopt;
  std::string base = value;
  while (base.size() > start + authority.size() && base.back() == '/') base.pop_back();
  return base;
}

// The options that take a value, in the order --help lists them.
enum class Key {
  Mode,
  Target,
  Repeat,
  Interval,
  Server,
  WanBase,
  LanBase,
  IpInfoBase,
  DownloadBase,
  OoklaListBase,
  OwnHost,
  LanTlsPort,
};

// Built on the first call and shared afterwards. An option missing here is unknown to
// parseOptions; a new one also needs a Key and a step there that reads its value.
const std::map<std::string, Key>& valueOptions() {
  static const std::map<std::string, Key> options = {
      {"--mode", Key::Mode},
      {"--target", Key::Target},
      {"--repeat", Key::Repeat},
      {"--interval", Key::Interval},
      {"--server", Key::Server},
      {"--wan-base", Key::WanBase},
      {"--lan-base", Key::LanBase},
      {"--ipinfo-base", Key::IpInfoBase},
      {"--download-base", Key::DownloadBase},
      {"--ookla-list-base", Key::OoklaListBase},
      {"--own-host", Key::OwnHost},
      {"--lan-tls-port", Key::LanTlsPort},
  };
  return options;
}

std::string help() {
  // The defaults shown in the help come from the same built-in settings that Options starts with,
  // so the two cannot drift apart.
  const Settings s = Settings::builtIn();
  std::string text = std::string(texts::kCliUsage) + "\n" + texts::kCliHelp;
  replaceAll(text, "@WAN_BASE@", s.wanBase);
  replaceAll(text, "@LAN_BASE@", s.lanBase);
  replaceAll(text, "@IPINFO_BASE@", s.ipInfoBase);
  replaceAll(text, "@DOWNLOAD_BASE@", s.downloadBase);
  replaceAll(text, "@OOKLA_LIST_BASE@", s.ooklaListBase);
  replaceAll(text, "@OWN_HOST@", s.ownHost);
  replaceAll(text, "@LAN_TLS_PORT@", s.lanTLSPort);
  return text;
}

// Leaves options empty, which tells the caller to stop with exitCode.
Parsed usageError(const std::string& message) {
  Parsed p;
  p.exitCode = 2;
  p.err = "torvak-cli: " + message + "\n" + texts::kCliUsage + texts::kCliMoreHelp;
  return p;
}

}  // namespace

// Returns at the first problem found, or at the first --help or --version. A bad option placed
// before --help therefore still gives the usage error, while one placed after it is never looked
// at.
Parsed parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool json = false;
  bool csv = false;
  bool noProgress = false;
  // Last one wins, as usual; applied after the loop so that --server never overrides a specific option.
  std::map<Key, std::pair<std::string, std::string>> given;  // key -> (option as typed, value)
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") {
      Parsed p;
      p.out = help();
      return p;
    }
    if (arg == "--version") {
      Parsed p;
      p.out = std::string("torvak-cli ") + appVersion + "\n";
      return p;
    }
    // These flags match only as whole words: "--json=1" is not caught here and ends as an unknown
    // option below.
    if (bool* flag = arg == "--json"          ? &json
                     : arg == "--csv"         ? &csv
                     : arg == "--bytes"       ? &o.bytes
                     : arg == "--no-progress" ? &noProgress
                                              : nullptr) {
      *flag = true;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    // Split at the first '=' only, so a value may itself contain one. "--mode=" counts as an empty
    // value given inline and does not take the next argument.
    if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inlineValue = true;
    }
    auto it = valueOptions().find(arg);
    if (it == valueOptions().end()) return usageError(texts::unknownOption(terminalText(arg)));
    // The next argument is taken whatever it looks like: in "--mode --json" the mode becomes
    // "--json", which the check of modes then refuses.
    if (!inlineValue) {
      if (i + 1 >= args.size()) return usageError(texts::optionNeedsValue(arg));
      value = args[++i];
    }
    // The option's name is kept with its value so that an error message can name it.
    given[it->second] = {arg, value};
  }
  if (json && csv) return usageError(texts::kJsonOrCsv);
  o.output = json ? Output::Json : csv ? Output::Csv : Output::Text;
  o.progress = !noProgress;

  // Gives a Parsed only for a bad address. An option that was not given and one that was stored
  // both return nullopt; in the first case the target keeps what it had.
  auto url = [&](Key key, std::string& into) -> std::optional<Parsed> {
    auto g = given.find(key);
    if (g == given.end()) return std::nullopt;
    auto base = httpBase(g->second.second);
    if (!base) return usageError(texts::notHttpUrl(g->second.first, terminalText(g->second.second)));
    into = *base;
    return std::nullopt;
  };
  if (auto g = given.find(Key::Server); g != given.end()) {
    std::string server;
    if (auto bad = url(Key::Server, server)) return *bad;
    o.settings.wanBase = o.settings.lanBase = o.settings.ipInfoBase = server;
    o.settings.downloadBase = server + "/download/";
  }
  for (auto [key, into] : std::array<std::pair<Key, std::string*>, 5>{{
           {Key::WanBase, &o.settings.wanBase},
           {Key::LanBase, &o.settings.lanBase},
           {Key::IpInfoBase, &o.settings.ipInfoBase},
           {Key::DownloadBase, &o.settings.downloadBase},
           {Key::OoklaListBase, &o.settings.ooklaListBase},
       }})
    if (auto bad = url(key, *into)) return *bad;
  // Update files are looked up as base + name.
  if (given.contains(Key::DownloadBase)) o.settings.downloadBase += "/";

  // The pointer leads into given, which no longer changes after the first loop.
  auto value = [&](Key key) -> const std::string* {
    auto g = given.find(key);
    return g == given.end() ? nullptr : &g->second.second;
  };
  static const std::set<std::string> modes = {"auto", "lan", "wan"};
  static const std::set<std::string> targets = {"torvak", "ookla", "ookla-o2", "ookla-tmobile",
                                                "ookla-vodafone"};
  if (auto v = value(Key::Mode)) {
    if (!modes.contains(*v)) return usageError(texts::unknownMode(terminalText(*v)));
    o.mode = *v;
  }
  if (auto v = value(Key::Target)) {
    if (!targets.contains(*v)) return usageError(texts::unknownTarget(terminalText(*v)));
    o.target = *v;
  }
  if (auto v = value(Key::Repeat)) {
    auto n = boundedNumber(*v, 1, kMaxRepeat);
    if (!n) return usageError(texts::kBadRepeat);
    o.repeat = *n;
  }
  if (auto v = value(Key::Interval)) {
    // Unlike the repeat count, zero is allowed here and means no pause between tests.
    auto n = boundedNumber(*v, 0, kMaxIntervalSeconds);
    if (!n) return usageError(texts::kBadInterval);
    o.intervalSeconds = *n;
  }
  if (auto v = value(Key::LanTlsPort)) {
    // The number is only checked; the setting is text and keeps the digits as typed.
    if (!boundedNumber(*v, 1, 65535)) return usageError(texts::kBadLanTlsPort);
    o.settings.lanTLSPort = *v;
  }
  if (auto v = value(Key::OwnHost)) {
    // A bare host name is wanted. Refusing ':' rules out a port and also an IPv6 address.
    if (v->empty() || v->find_first_of("/:@?# \t\r\n") != std::string::npos)
      return usageError(texts::kBadOwnHost);
    o.settings.ownHost = *v;
  }

  Parsed p;
  // One own-server address set by hand and another left built in sends part of the test to the real
  // servers: the user asked for something else.
  if (!given.contains(Key::Server)) {
    // With --wan-base alone, set is 1 and kept is "--lan-base, --ipinfo-base", so a warning is
    // given. With all three set, kept is empty; with none, set is 0; both stay silent.
    std::string kept;
    int set = 0;
    for (auto [key, name] : {std::pair{Key::WanBase, "--wan-base"},
                             {Key::LanBase, "--lan-base"},
                             {Key::IpInfoBase, "--ipinfo-base"}}) {
      if (given.contains(key)) {
        ++set;
      } else {
        kept += (kept.empty() ? "" : ", ") + std::string(name);
      }
    }
    // A warning only: options are still filled in below and exitCode stays 0, so the test runs.
    if (set > 0 && !kept.empty()) p.err = "torvak-cli: " + texts::builtInAddressesKept(kept) + "\n";
  }
  p.options = std::move(o);
  return p;
}

}  // namespace torvak::cli
