// What the running server stores of a result form: texts that are not UTF-8 are kept repaired, the log
// is not kept, and the whole server's daily budget is answered with a status the application reports.
#include <gtest/gtest.h>

#include <string>

#include "support/server_fixture.h"

namespace torvak::test {
namespace {

TEST(ServerStoreLimits, TextsAreKeptRepairedAndTheDailyBudgetIsAnswered) {
  TestServer server({"--results-per-day", "2"});
  const std::string figures = "dl=93.46&ul=41.20&ping=12.00&jitter=0.80";
  const struct {
    std::string form;
    long status;
  } cases[] = {
      // A proxy's page in windows-1250 forwarded as the address answer, and the form's log.
      {figures + "&ispinfo=P%F8%EDli%9A&log=" + std::string(10000, 'l'), 200},
      {figures + "&extra=%7B%22isp%22%3A%22S%C3%AD%C5%22%7D", 200},  // cut mid-character
      {figures, 503},                                                // the day's two are stored
  };
  for (const auto& c : cases) {
    long status = 0;
    httpPost(server.base() + "/results/telemetry", c.form, "application/x-www-form-urlencoded", &status);
    EXPECT_EQ(status, c.status) << c.form.substr(0, 60);
  }
  const auto rows = server.results();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["ispinfo"], "P\xEF\xBF\xBD\xEF\xBF\xBDli\xEF\xBF\xBD");
  EXPECT_EQ(rows[0]["log"], "");
  EXPECT_EQ(rows[1]["extra"], "{\"isp\":\"S\xC3\xAD\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace torvak::test
