// torvak-cli's command line: what it refuses before anything starts, and where --server points.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/texts.h"

namespace torvak::cli {
namespace {

using Args = std::vector<std::string>;

// Each refusal gives no options, exit code 2 and the whole error text: program name, message,
// usage and the pointer to more help. The cases mark the limits: ports from 1, repeats from 1 to
// 100000, intervals from 0 to 86400 seconds. Numbers are plain digits, so "+3" fails although 3 is
// allowed. An address needs http or https, a host, a sound port if it has a colon, and no query or
// space.
TEST(CliOptions, BadCommandLinesStopWithACzechMessage) {
  const struct {
    // A flag given a value, such as --json=1, is reported as an unknown option by its bare name.
    Args args;
    std::string message;
  } cases[] = {
      {{"--mode", "fast"}, texts::unknownMode("fast")},
      {{"--target", "x"}, texts::unknownTarget("x")},
      {{"--bogus"}, texts::unknownOption("--bogus")},
      {{"--json=1"}, texts::unknownOption("--json")},
      {{"--wan-base"}, texts::optionNeedsValue("--wan-base")},
      {{"--lan-tls-port", "99999"}, texts::kBadLanTlsPort},
      {{"--lan-tls-port", "0"}, texts::kBadLanTlsPort},
      {{"--server", "127.0.0.1:8080"}, texts::notHttpUrl("--server", "127.0.0.1:8080")},
      {{"--wan-base=ftp://h"}, texts::notHttpUrl("--wan-base", "ftp://h")},
      {{"--lan-base", "http://"}, texts::notHttpUrl("--lan-base", "http://")},
      {{"--lan-base", "http:///x"}, texts::notHttpUrl("--lan-base", "http:///x")},
      {{"--ipinfo-base", "http://h:99999"}, texts::notHttpUrl("--ipinfo-base", "http://h:99999")},
      {{"--ipinfo-base", "http://h:"}, texts::notHttpUrl("--ipinfo-base", "http://h:")},
      {{"--server", "http://h/?q=1"}, texts::notHttpUrl("--server", "http://h/?q=1")},
      {{"--server", "http://h x"}, texts::notHttpUrl("--server", "http://h x")},
      {{"--download-base", "https://[::1"}, texts::notHttpUrl("--download-base", "https://[::1")},
      {{"--ookla-list-base", "www.example.cz"}, texts::notHttpUrl("--ookla-list-base", "www.example.cz")},
      {{"--own-host", "https://h"}, texts::kBadOwnHost},
      {{"--repeat", "0"}, texts::kBadRepeat},
      {{"--repeat", "100001"}, texts::kBadRepeat},
      {{"--repeat", "+3"}, texts::kBadRepeat},
      {{"--interval", "-1"}, texts::kBadInterval},
      {{"--interval", "86401"}, texts::kBadInterval},
      {{"--interval", "1.5"}, texts::kBadInterval},
      {{"--json", "--csv"}, texts::kJsonOrCsv},
      // A bad value is refused even when --server would make the option unnecessary.
      {{"--server", "http://h", "--wan-base", "h"}, texts::notHttpUrl("--wan-base", "h")},
  };
  for (const auto& c : cases) {
    const Parsed p = parseOptions(c.args);
    EXPECT_FALSE(p.options) << c.args[0];
    EXPECT_EQ(p.exitCode, 2) << c.args[0];
    EXPECT_EQ(p.err, "torvak-cli: " + c.message + "\n" + texts::kCliUsage + texts::kCliMoreHelp);
    // Errors stay out of the normal output, so a program reading it gets nothing it could take for
    // a result.
    EXPECT_TRUE(p.out.empty());
  }
}

TEST(CliOptions, ServerPointsEveryOwnAddressAtOneServerAndSpecificOptionsWin) {
  const Settings builtIn = Settings::builtIn();
  // --lan-base comes first here to show that a specific option beats --server whatever their
  // order. Both addresses end in a slash, which the stored bases lose.
  auto p = parseOptions({"--lan-base", "http://lan.test:8080/", "--server", "https://own.test:8443/st/"});
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.err, "");
  const Settings& s = p.options->settings;
  EXPECT_EQ(s.wanBase, "https://own.test:8443/st");
  EXPECT_EQ(s.ipInfoBase, "https://own.test:8443/st");
  // The download address is the exception: it is the server's base plus "download/", and its last
  // slash stays.
  EXPECT_EQ(s.downloadBase, "https://own.test:8443/st/download/");
  EXPECT_EQ(s.lanBase, "http://lan.test:8080");
  // The public Ookla servers and the LAN certificate's name are not the own server's addresses.
  EXPECT_EQ(s.ooklaListBase, builtIn.ooklaListBase);
  EXPECT_EQ(s.ownHost, builtIn.ownHost);
  EXPECT_EQ(s.lanTLSPort, builtIn.lanTLSPort);

  // The "=" form works like a separate value, and the scheme keeps the case it was typed in.
  // --download-base is taken as the complete folder: it gains a final slash but no "download/".
  p = parseOptions({"--server=HTTP://[::1]:8080", "--download-base", "http://dl.test/files"});
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->settings.lanBase, "HTTP://[::1]:8080");
  EXPECT_EQ(p.options->settings.downloadBase, "http://dl.test/files/");
}

// The warning lists which of --wan-base, --lan-base and --ipinfo-base are still built in once at
// least one of them was changed. With --wan-base alone, the other two are named. --server covers
// all three, and --download-base takes no part: changing it alone gives no warning, nor does
// leaving it out when the three are set.
TEST(CliOptions, SomeOwnAddressesLeftBuiltInAreWarnedAbout) {
  const struct {
    Args args;
    std::string kept;  // empty: no warning
  } cases[] = {
      {{"--wan-base", "http://127.0.0.1:1"}, "--lan-base, --ipinfo-base"},
      {{"--lan-base", "http://a", "--ipinfo-base", "http://a"}, "--wan-base"},
      {{"--lan-base", "http://a", "--ipinfo-base", "http://a", "--wan-base", "http://a"}, ""},
      {{"--server", "http://a", "--wan-base", "http://b"}, ""},
      {{"--download-base", "http://a"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const Parsed p = parseOptions(c.args);
    // Unlike a bad value, a warning still leaves usable options.
    ASSERT_TRUE(p.options);
    EXPECT_EQ(p.err, c.kept.empty() ? "" : "torvak-cli: " + texts::builtInAddressesKept(c.kept) + "\n");
  }
}

TEST(CliOptions, OutputRunAndDefaults) {
  auto p = parseOptions({});
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->output, Output::Text);
  EXPECT_TRUE(p.options->progress);
  EXPECT_FALSE(p.options->bytes);
  EXPECT_EQ(p.options->repeat, 1);
  EXPECT_EQ(p.options->intervalSeconds, 0);
  EXPECT_EQ(p.options->mode, "auto");
  EXPECT_EQ(p.options->target, "torvak");

  // The largest repeat and interval are accepted here, while the refusal cases go one past each,
  // so both limits are inclusive.
  p = parseOptions({"--csv", "--no-progress", "--bytes", "--repeat=100000", "--interval", "86400", "--mode",
                    "lan", "--target", "ookla-o2", "--lan-tls-port", "8443"});
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->output, Output::Csv);
  EXPECT_FALSE(p.options->progress);
  EXPECT_TRUE(p.options->bytes);
  EXPECT_EQ(p.options->repeat, 100000);
  EXPECT_EQ(p.options->intervalSeconds, 86400);
  EXPECT_EQ(p.options->mode, "lan");
  EXPECT_EQ(p.options->target, "ookla-o2");
  // The port is kept as text, though its range is checked as a number.
  EXPECT_EQ(p.options->settings.lanTLSPort, "8443");
}

TEST(CliOptions, HelpExplainsEveryOptionInCzech) {
  // --help ends parsing without options, like an error, so callers must tell the two apart by the
  // exit code.
  const Parsed p = parseOptions({"--mode", "wan", "--help"});
  EXPECT_FALSE(p.options);
  EXPECT_EQ(p.exitCode, 0);
  EXPECT_TRUE(p.err.empty());
  // The line break, two spaces and the space after the name make sure the option has an entry of
  // its own, not just a mention in another option's text.
  for (const char* option :
       {"--mode", "--target", "--repeat", "--interval", "--json", "--csv", "--no-progress", "--bytes",
        "--server", "--wan-base", "--lan-base", "--ipinfo-base", "--download-base", "--ookla-list-base",
        "--own-host", "--lan-tls-port"})
    EXPECT_NE(p.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  // The built-in addresses are filled in.
  EXPECT_EQ(p.out.find('@'), std::string::npos);
  // The line break right after the address shows that nothing is left over behind it.
  EXPECT_NE(p.out.find("Výchozí: " + Settings::builtIn().wanBase + "\n"), std::string::npos);
  EXPECT_EQ(parseOptions({"--version"}).out, std::string("torvak-cli ") + appVersion + "\n");
}

}  // namespace
}  // namespace torvak::cli
