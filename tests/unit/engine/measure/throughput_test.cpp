/*
 * Checks how the counters of a measuring phase turn into a rate or an error, how an upload body is
 * read piece by piece, and how ping samples update the minimum and the jitter. The phaseStats
 * counters link the first two: the upload body adds to them as it is read, and phaseVerdict judges
 * them at the end. A failed verdict carries the value 0 beside its error. The ping statistics
 * depend on the order in which samples are added.
 */
#include "engine/measure/throughput.h"

#include <gtest/gtest.h>

#include "core/texts.h"
#include "engine/measure/ping.h"

namespace torvak {
namespace {

// One set of counters with the expected outcome. Rejections with status 429 are counted in
// rejected as well as in s429. The rate is the last field so that rows leave it at 42 unless its
// size matters.
struct VerdictCase {
  const char* name;
  int64_t rejected, s429, errs;
  const char* lastErr;
  bool tolerate;
  int64_t finalBytes;
  std::string want;  // empty: the rate
  double rate = 42.0;
};

TEST(PhaseVerdict, FirstApplicableRowWins) {
  const std::string rejected503 = texts::serverRejected("download", 503);
  const VerdictCase cases[] = {
      {"one 503 among good data", 1, 0, 0, rejected503.c_str(), false, 1000,
       texts::unreliable(rejected503, 1)},
      {"429 with count", 3, 3, 0, "x", false, 0, texts::rateLimitedTimes(3)},
      {"429 mixed with other rejects counts all", 4, 1, 0, "x", false, 10, texts::rateLimitedTimes(4)},
      {"errors up to stream count tolerated", 0, 0, 8, "boom", false, 10, ""},
      {"one error too many", 0, 0, 9, "boom", false, 10, texts::repeatedErrors(9, "boom")},
      {"tolerated rejects with data", 2, 0, 0, "x", true, 10, ""},
      {"tolerated 429 without data", 2, 2, 0, "x", true, 0, texts::kRateLimited},
      {"last error without data", 0, 0, 1, "boom", false, 0, "boom"},
      {"nothing at all", 0, 0, 0, nullptr, false, 0, texts::kNoData},
      // A figure that reads 0.00 Mb/s is no measurement, whatever trickled through.
      {"a trickle", 0, 0, 0, nullptr, false, 300, texts::kNoData, 0.004},
      {"the least that reads", 0, 0, 0, nullptr, false, 300, "", 0.005},
  };
  for (const auto& c : cases) {
    phaseStats st;
    st.rejected = c.rejected;
    st.s429 = c.s429;
    st.errs = c.errs;
    // With no error stored, a phase without data has nothing to quote and ends in the general
    // no-data text.
    if (c.lastErr) st.setLastErr(Error::make(c.lastErr));
    // The 8 is the number of streams, which is also the number of errors tolerated: 8 pass, 9 do
    // not.
    Expected<double> t = phaseVerdict(Context::background(), st, 8, c.tolerate, c.finalBytes, c.rate);
    if (c.want.empty()) {
      EXPECT_FALSE(t.err) << c.name << ": " << t.err.text();
      EXPECT_EQ(t.value, c.rate) << c.name;
    } else {
      EXPECT_EQ(t.err.text(), c.want) << c.name;
      EXPECT_EQ(t.value, 0.0) << c.name;
    }
  }
}

TEST(PhaseVerdict, StopWinsOverEverything) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  phaseStats st;
  // The rejections and the stored error would each give a different error if cancellation were not
  // looked at first.
  st.rejected = 5;
  st.setLastErr(Error::make("x"));
  Expected<double> t = phaseVerdict(ctx, st, 8, false, 100, 1);
  EXPECT_TRUE(t.err.is(ErrorKind::Canceled));
  EXPECT_EQ(t.value, 0.0);
}

TEST(UploadBody, WrapsAroundThePayloadAndCounts) {
  std::vector<uint8_t> src = {1, 2, 3, 4, 5};
  phaseStats st;
  // Starts at offset 3 of the five bytes and has 7 to give, more than the payload holds from
  // there, so it must wrap.
  uploadBody b{src, 3, 7, 0, &st};
  char buf[4];
  ASSERT_EQ(b.read(buf, 4), 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{4, 5, 1, 2}));
  // Only 7 - 4 = 3 bytes are left, so the read is short. It ends exactly at the payload's end, and
  // the offset goes back to 0 instead of staying at 5.
  ASSERT_EQ(b.read(buf, 4), 3u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(b.read(buf, 4), 0u);
  EXPECT_EQ(b.off, 0u);
  EXPECT_EQ(b.sent, 7);
  EXPECT_EQ(st.bytes.load(), 7);
}

}  // namespace
}  // namespace torvak

namespace torvak {
namespace {

TEST(PingStats, JitterFollowsRisesFastAndFallsSlowly) {
  pingStats s;
  s.add(10);
  EXPECT_EQ(std::pair(s.minimum, s.jitter), std::pair(10.0, 0.0));
  s.add(14);
  EXPECT_DOUBLE_EQ(s.jitter, 2.8);  // 0.7 × 4
  s.add(12);
  EXPECT_DOUBLE_EQ(s.jitter, 2.64);  // 0.8 × 2.8 + 0.2 × 2
  EXPECT_EQ(s.minimum, 10.0);

  pingStats eq;  // a difference equal to the jitter takes the slow rule
  eq.add(0);
  eq.add(10);  // jitter 7
  // The difference is taken from the previous sample, 17 - 10, and not from the minimum of 0.
  eq.add(17);  // d = 7 = jitter
  EXPECT_DOUBLE_EQ(eq.jitter, 0.8 * 7 + 0.2 * 7);
}

}  // namespace
}  // namespace torvak
