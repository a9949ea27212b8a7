// What clients may store: the allowance per client, the whole server's daily budget and the texts of
// the result form as they are kept.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "endpoints.h"
#include "form.h"
#include "options.h"
#include "rate_limit.h"

namespace torvak::server {
namespace {

using namespace std::chrono_literals;
using Clock = SubmissionLimiter::Clock;

// One IPv6 subscriber holds a whole /64: every address in it draws on one allowance.
TEST(SubmissionAllowance, CountsAnIpv6SlashSixtyFourAsOneClient) {
  SubmissionLimiter limiter(2, 10s);
  const Clock::time_point t0{};
  const struct {
    const char* address;
    bool admitted;
  } cases[] = {
      {"2001:db8:1:2::1", true},  {"2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::3", false},  // the /64's two are used
      {"2001:db8:1:3::1", true},   // the next /64 is another client
      {"198.51.100.7", true},     {"198.51.100.7", true},
      {"198.51.100.7", false},    {"198.51.100.8", true},  // IPv4 counts per address
  };
  for (const auto& c : cases) EXPECT_EQ(limiter.admit(c.address, t0), c.admitted) << c.address;
}

// A flood of new addresses fills the table many times over; the client being limited stays limited
// and the table stays within its bound.
TEST(SubmissionAllowance, FloodOfAddressesDoesNotGiveTheLimitedClientItsBurstBack) {
  SubmissionLimiter limiter(3, 10s, 100);
  const Clock::time_point t0{};
  const std::string limited = "203.0.113.1";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.admit(limited, t0));
  ASSERT_FALSE(limiter.admit(limited, t0));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(limiter.admit("2001:db8:" + std::to_string(i) + "::1", t0 + 1s)) << i;
  }
  EXPECT_LE(limiter.addresses(), 100u);
  EXPECT_FALSE(limiter.admit(limited, t0 + 2s));
  EXPECT_TRUE(limiter.admit(limited, t0 + 10s)) << "its bucket still refills as usual";
}

TEST(StoreBudget, ResultsAndBytesPerDay) {
  const Clock::time_point t0{};
  const struct {
    const char* name;
    StoreBudget::Limits limits;
    std::uint64_t size;  // of every result
    int admitted;        // in a row at t0
    std::chrono::seconds wait;
  } cases[] = {
      {"results", {3, 0}, 1000, 3, 8h},          // a third of a day per result
      {"bytes", {0, 1000}, 300, 3, 4h + 48min},  // 200 of 1000 bytes missing
      {"both, the later counts", {4, 1000}, 300, 3, 4h + 48min},
      {"larger than a day's", {0, 1000}, 1001, 0, 24h},
  };
  for (const auto& c : cases) {
    StoreBudget budget(c.limits, t0);
    for (int i = 0; i < c.admitted; ++i) ASSERT_FALSE(budget.spend(c.size, t0)) << c.name << " " << i;
    EXPECT_EQ(budget.spend(c.size, t0), c.wait) << c.name;
    // A refusal takes nothing: after the wait the same result fits, unless it never can.
    EXPECT_EQ(!budget.spend(c.size, t0 + c.wait), c.admitted > 0) << c.name;
  }
  StoreBudget unlimited({0, 0}, t0);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(unlimited.spend(1u << 30, t0));
}

TEST(StoreBudget, Options) {
  const struct {
    std::vector<std::string_view> args;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> budget;  // results, MiB; nothing: refused
  } cases[] = {
      {{}, std::pair<std::uint64_t, std::uint64_t>{50000, 256}},
      {{"--results-per-day", "0", "--store-mib-per-day", "1"}, std::pair<std::uint64_t, std::uint64_t>{0, 1}},
      {{"--results-per-day", "-1"}, std::nullopt},
      {{"--store-mib-per-day", "1e3"}, std::nullopt},
      {{"--store-mib-per-day"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto [options, err] = parseOptions(c.args);
    EXPECT_EQ(!err, c.budget.has_value()) << c.args.size();
    if (!err && c.budget) {
      EXPECT_EQ(std::pair(options.resultsPerDay, options.storeMiBPerDay), *c.budget);
    }
  }
}

// The whole server's budget is answered as the application reports any refusal: a status and a text.
TEST(StoreBudget, SpentBudgetIsAnswered503WithRetryAfter) {
  ServerState state(StoreSettings{}, false, 0, {1, 0});
  Request request;
  request.method = "POST";
  request.target = "/results/telemetry";
  request.remoteIp = "198.51.100.7";
  request.body = "dl=1&ul=2&ping=3&jitter=4";
  EXPECT_TRUE(handleRequest(request, state).deferred) << "the first one is stored";
  request.remoteIp = "198.51.100.8";
  const Reply refused = handleRequest(request, state);
  EXPECT_EQ(refused.status, 503);
  EXPECT_FALSE(refused.deferred);
  bool retryAfter = false;
  for (const auto& [name, value] : refused.headers) retryAfter |= name == "Retry-After" && value == "86400";
  EXPECT_TRUE(retryAfter);
}

// Texts that are not UTF-8 are kept with U+FFFD rather than losing the result; "ispinfo" is kept cut.
TEST(SubmissionForm, TextsAreKeptRepairedAndWithinTheirLimits) {
  const std::string e = "\xC3\xA9";  // é
  std::string manyE;
  for (int i = 0; i < 32768; ++i) manyE += e;  // 65,536 bytes, as the application cuts the answer
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string field, sent;
    std::optional<std::string> stored;  // nothing: the form is refused
  } cases[] = {
      {"cut mid-character", "ispinfo", "{\"org\":\"S\xC3\xAD\xC5", "{\"org\":\"S\xC3\xAD" + fffd},
      {"windows-1250 page", "ispinfo", "P\xF8\xEDli\x9A", "P" + fffd + fffd + "li" + fffd},
      {"NUL", "extra", std::string("{\"a\":\"\0\"}", 9), "{\"a\":\"" + fffd + "\"}"},
      {"valid stays", "extra", "{\"city\":\"Plze" + std::string("\xC5\x88") + "\"}",
       "{\"city\":\"Plze\xC5\x88\"}"},
      {"long answer cut", "ispinfo", manyE, manyE.substr(0, kIspinfoStoredLimit)},
      {"cut at a character", "ispinfo", "x" + manyE.substr(2),
       "x" + manyE.substr(0, kIspinfoStoredLimit - 2)},
      {"beyond what the application sends", "ispinfo", manyE + "x", std::nullopt},
      {"extra beyond its limit", "extra", std::string(kExtraLimit + 1, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> form = {{"dl", "1"}, {"ul", "2"}, {"ping", "3"}, {"jitter", "4"}};
    form[c.field] = c.sent;
    const auto [record, err] = checkSubmission(form);
    EXPECT_EQ(!err, c.stored.has_value()) << c.name << ": " << err.text();
    if (err || !c.stored) continue;
    const std::string& kept = c.field == "ispinfo" ? record.ispinfo : record.extra;
    EXPECT_EQ(kept, *c.stored) << c.name;
    EXPECT_TRUE(isValidUtf8(kept)) << c.name;
  }
  // Figures stay strict whatever the texts.
  const auto [record, err] =
      checkSubmission({{"dl", "1,5"}, {"ul", "2"}, {"ping", "3"}, {"jitter", "4"}, {"ispinfo", "\xFF"}});
  EXPECT_TRUE(err);
}

// The form's log is never kept, so it costs nothing in the budget either.
TEST(SubmissionForm, StoredSizeCountsWhatIsKept) {
  const auto [record, err] = checkSubmission({{"dl", "1"},
                                              {"ul", "2"},
                                              {"ping", "3"},
                                              {"jitter", "4"},
                                              {"log", std::string(60000, 'l')},
                                              {"ispinfo", std::string(5000, 'i')},
                                              {"extra", "{}"}});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(storedSize(record), kRowOverhead + kIspinfoStoredLimit + 2);
}

}  // namespace
}  // namespace torvak::server
