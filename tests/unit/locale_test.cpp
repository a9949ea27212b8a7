// Numbers on the wire, in files and in fixed formats under our users' locale, whose decimal separator
// is a comma: the desktop program runs in it, because GTK sets the process locale from the environment.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/contract.h"
#include "core/json_input.h"
#include "core/numtext.h"
#include "core/texts.h"
#include "engine/link/link.h"
#include "engine/ookla/ookla.h"
#include "engine/records.h"
#include "engine/submit/result_form.h"
#include "support/czech_locale.h"

namespace torvak {
namespace {

using test::CzechLocale;

TEST_F(CzechLocale, FixedTextAlwaysWritesADecimalPoint) {
  struct Case {
    double v;
    int decimals;
    const char* want;
  } cases[] = {
      {93.456, 2, "93.46"}, {0.125, 2, "0.12"},     {0.375, 2, "0.38"}, {-1.5, 1, "-1.5"},
      {2.5, 0, "2"},        {1e6, 2, "1000000.00"}, {0, 3, "0.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixedText(c.v, c.decimals), c.want) << c.v;
}

TEST_F(CzechLocale, ResultFormCarriesDecimalPoints) {
  Result r;
  r.DLMbps = 93.456;
  r.ULMbps = 12.5;
  r.PingMs = 3.25;
  r.JitterMs = 0.4;
  Profile p;
  p.Name = "Internet";
  const std::string form = telemetryForm(r, p, IPInfo{});
  for (const char* field : {"dl=93.46", "ul=12.50", "ping=3.25", "jitter=0.40"})
    EXPECT_NE(form.find(field), std::string::npos) << field << " in " << form;
}

TEST_F(CzechLocale, TextsAndRecords) {
  // The link text is Czech and says so with its own comma; the Ookla detail is a fixed format.
  EXPECT_EQ(fmtRate(2500), "2,5 Gb/s");
  EXPECT_EQ(fmtRate(866.7), "867 Mb/s");
  EXPECT_EQ(texts::ooklaFastest("h.example", 3, 12.34), "h.example · nejrychlejší z 3 (12.3 ms)");

  Result r;
  r.DLMbps = 93.5;
  EXPECT_NE(toJson(r).dump().find("\"dlMbps\":93.5"), std::string::npos);
  auto [j, err] = parseJsonInput(R"({"mbps": 93.5})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_DOUBLE_EQ(j["mbps"].get<double>(), 93.5);
}

}  // namespace
}  // namespace torvak
