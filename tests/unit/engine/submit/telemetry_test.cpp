/*
 * Checks the form that reports a result and the reading of the server's answer to it. A result, a
 * profile and the address information go through telemetryForm, which packs two JSON texts into
 * URL-encoded fields. The tests compare one body byte for byte and decode the others back into
 * fields, so that the JSON can be compared in readable form. The helpers for compact JSON and for
 * quoting text are tested separately, as is telemetryID, which yields either an identifier or an
 * error quoting the answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/platform.h"
#include "engine/submit/result_form.h"

namespace torvak {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Reverses form encoding: plus signs become spaces and %XX becomes one byte, so a multi-byte UTF-8
// character is put together from several escapes.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // std::stoi throws when the two characters do not start with a hex digit, so a malformed
      // escape ends the test.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits the form as the server reads it, keeping the order it was sent in.
Fields decodeForm(const std::string& form) {
  Fields out;
  size_t start = 0;
  // The <= lets an empty form, or one ending in &, still yield a last empty pair, so a stray
  // separator shows up in the list of names.
  while (start <= form.size()) {
    size_t amp = form.find('&', start);
    std::string pair = form.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    // Splitting comes before unescaping. The other way round, a %26 or %3D inside a value would
    // turn into a separator and cut the value apart.
    out.emplace_back(unescape(pair.substr(0, eq)),
                     eq == std::string::npos ? "" : unescape(pair.substr(eq + 1)));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string field(const Fields& f, const std::string& name) {
  for (const auto& [n, v] : f)
    if (n == name) return v;
  // Records the failure without ending the test, so the caller goes on with an empty value and the
  // remaining fields are still checked.
  ADD_FAILURE() << "no field " << name;
  return "";
}

TEST(TelemetryForm, ExactBodyOfAMinimalResult) {
  Result r;
  r.DLMbps = 93.456;
  r.PingMs = 4.5;
  IPInfo info;
  info.ProcessedString = "10.0.0.5";
  Profile p;
  p.Name = "Internet";
  // The platform name is inserted as it stands, so the expected body holds only for a name that
  // needs no escaping.
  std::string client = std::string("TORVAK+Speedtest+pro+") + platformName();
  // Fields come in name order and numbers with two decimals: 93.456 becomes 93.46 and 4.5 becomes
  // 4.50. Jitter and upload were left unset and are sent as 0.00, and the empty log is sent too.
  EXPECT_EQ(telemetryForm(r, p, info),
            "dl=93.46&extra=%7B%22client%22%3A%22" + client +
                "%22%2C%22mode%22%3A%22Internet%22%2C%22version%22%3A%221.4.2%22%7D"
                "&ispinfo=%7B%22processedString%22%3A%2210.0.0.5%22%2C%22rawIspInfo%22%3A%7B%7D%7D"
                "&jitter=0.00&log=&ping=4.50&ul=0.00");
}

TEST(TelemetryForm, ExtraAndIspinfo) {
  const std::string client = std::string("TORVAK Speedtest pro ") + platformName();
  IPInfo full;
  full.PublicIP = "203.0.113.7";
  full.ISP = "A&B <net>";
  full.City = "Brno";
  full.Region = "Jihomoravský kraj";
  full.Country = "CZ";
  full.Loc = "49.19,16.61";
  full.LocalIP = "192.168.1.20";
  // Not JSON on purpose: a known raw answer takes the place of the whole ispinfo object and must
  // arrive unchanged.
  full.rawGetIP = "<html>not json</html>";
  Result targeted;
  targeted.Target = "ookla";
  Result loaded;
  // The values are the median, the 90th percentile, the increase, the round trips per minute and
  // the sample count. The fourth follows from the first: 60000 / 262.144 = 228.9. Only the median
  // of each direction goes into the form, here as "262.14".
  loaded.LoadedDL = {262.144, 280, 241.5, 228.9, 38};
  loaded.LoadedUL = {8.5, 9, 0, 7058.8, 80};
  loaded.BloatGrade = "C";
  Result halfLoaded;  // the upload's probes never came back: nothing to report
  halfLoaded.LoadedDL = loaded.LoadedDL;

  struct Case {
    const char* name;
    Result result;
    IPInfo info;
    std::string mode;
    std::string extra;
    std::string ispinfo;
  } cases[] = {
      {"nothing known, empty mode still sent",
       {},
       {},
       "",
       R"({"client":")" + client + R"(","mode":"","version":"1.4.2"})",
       R"({"processedString":"","rawIspInfo":{}})"},
      {"target without host keeps the host key",
       targeted,
       {},
       "Ookla",
       R"({"client":")" + client + R"(","mode":"Ookla","target":"ookla","targetHost":"","version":"1.4.2"})",
       R"({"processedString":"","rawIspInfo":{}})"},
      {"latency under load as texts, in name order",
       loaded,
       {},
       "Internet",
       R"({"bloatGrade":"C","client":")" + client +
           R"(","loadedDlMs":"262.14","loadedUlMs":"8.50","mode":"Internet","version":"1.4.2"})",
       R"({"processedString":"","rawIspInfo":{}})"},
      {"one direction only: left out",
       halfLoaded,
       {},
       "Internet",
       R"({"client":")" + client + R"(","mode":"Internet","version":"1.4.2"})",
       R"({"processedString":"","rawIspInfo":{}})"},
      {"everything, raw answer passed through",
       {},
       full,
       "LAN",
       R"({"city":"Brno","client":")" + client +
           R"(","country":"CZ","isp":"A\u0026B \u003cnet\u003e","loc":"49.19,16.61","localIp":"192.168.1.20",)"
           R"("mode":"LAN","publicIp":"203.0.113.7","region":"Jihomoravský kraj","version":"1.4.2"})",
       "<html>not json</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    p.Name = c.mode;
    Fields f = decodeForm(telemetryForm(c.result, p, c.info));
    std::vector<std::string> names;
    for (const auto& [n, v] : f) names.push_back(n);
    // The same seven fields are expected in each case; what is known or unknown only changes the
    // JSON inside extra and ispinfo.
    EXPECT_EQ(names, (std::vector<std::string>{"dl", "extra", "ispinfo", "jitter", "log", "ping", "ul"}));
    EXPECT_EQ(field(f, "extra"), c.extra);
    EXPECT_EQ(field(f, "ispinfo"), c.ispinfo);
  }
}

TEST(CompactJson, EscapesMarkupCharactersOnly) {
  // nlohmann::json sorts object keys by their bytes, which puts "č" last. Its default dump throws
  // on invalid UTF-8 such as \xff, whereas compactJson is expected to write the replacement
  // character.
  nlohmann::json j = {{"a", "<b>&\"x\"\n\x01"}, {"č", "žluťoučký 😀"}, {"n", 1.5}, {"bad", "\xff"}};
  EXPECT_EQ(compactJson(j),
            R"({"a":"\u003cb\u003e\u0026\"x\"\n\u0001","bad":"�","n":1.5,"č":"žluťoučký 😀"})");
}

TEST(QuoteText, EscapesLikePercentQ) {
  struct Case {
    // A std::string and not a C string, because one input contains a NUL byte.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"id 1", R"("id 1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ny\r\tz", R"("x\ny\r\tz")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x1b\x7f\0", 4), R"("\x01\x1b\x7f\x00")"},
      {"Chyba serveru – příliš 😀", R"("Chyba serveru – příliš 😀")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\xa0|\xe2\x80\xa8", R"("\u00a0|\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quoteText(c.in), c.want);
  }
}

// The answer is trimmed before it is examined, then needs status 200 and the exact prefix "id "
// with its space. "id \n" therefore shrinks to "id" and is refused. The error quotes the trimmed
// text.
TEST(TelemetryID, ReadsIdentifierOrQuotesTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string id;
    std::string err;
  } cases[] = {
      {200, "id 12345\n", "12345", ""},
      {200, " \t id   abc \r\n", "abc", ""},
      {200, "id a b", "a b", ""},
      {200, "\xc2\xa0id 7\xe3\x80\x80", "7", ""},  // Unicode spaces trimmed too
      {200, "ID 1", "", R"(telemetrie: HTTP 200 "ID 1")"},
      {200, "id:1", "", R"(telemetrie: HTTP 200 "id:1")"},
      {200, "id", "", R"(telemetrie: HTTP 200 "id")"},
      {200, "id \n", "", R"(telemetrie: HTTP 200 "id")"},
      {200, "", "", R"(telemetrie: HTTP 200 "")"},
      {503, "id 5", "", R"(telemetrie: HTTP 503 "id 5")"},
      {400, "\nbad \"form\"\nline 2\n", "", R"(telemetrie: HTTP 400 "bad \"form\"\nline 2")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [id, err] = telemetryID(c.status, c.body);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(err ? err.text() : "", c.err);
  }
}

}  // namespace
}  // namespace torvak
