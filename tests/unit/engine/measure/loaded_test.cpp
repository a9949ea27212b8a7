// Latency under load: the figures from the probes' round trips and the grade.
#include "engine/measure/loaded.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

TEST(LoadedLatency, FiguresFromTheRoundTrips) {
  // Unsorted, as the probes deliver them.
  const LoadedLatency l = loadedFigures({50, 10, 40, 20, 30}, 5);
  EXPECT_EQ(l.Samples, 5);
  EXPECT_DOUBLE_EQ(l.MedianMs, 30);
  EXPECT_DOUBLE_EQ(l.P90Ms, 46);  // between the two largest
  EXPECT_DOUBLE_EQ(l.IncreaseMs, 25);
  EXPECT_DOUBLE_EQ(l.RPM, 2000);

  const LoadedLatency one = loadedFigures({12}, 20);  // faster than the idle minimum: no increase
  EXPECT_DOUBLE_EQ(one.MedianMs, 12);
  EXPECT_DOUBLE_EQ(one.P90Ms, 12);
  EXPECT_DOUBLE_EQ(one.IncreaseMs, 0);

  const LoadedLatency none = loadedFigures({}, 20);
  EXPECT_EQ(none.Samples, 0);
  EXPECT_EQ(none.MedianMs, 0);
  EXPECT_EQ(none.RPM, 0);
}

TEST(LoadedLatency, GradeFromTheAverageIncrease) {
  const auto grade = [](double dl, double ul, int64_t samples = 10) {
    LoadedLatency d, u;
    d.IncreaseMs = dl;
    u.IncreaseMs = ul;
    d.Samples = u.Samples = samples;
    return bloatGrade(d, u);
  };
  const struct {
    double dl, ul;
    const char* grade;
  } cases[] = {
      {0, 0, "A+"},  {4, 5.9, "A+"}, {5, 5, "A"},     {0, 59.9, "A"},  {30, 30, "B"},   {100, 19, "B"},
      {60, 60, "C"}, {262, 0, "C"},  {241, 241, "D"}, {200, 200, "D"}, {400, 400, "F"}, {3000, 3000, "F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grade(c.dl, c.ul), c.grade) << c.dl << " / " << c.ul;
  }
  EXPECT_EQ(grade(300, 300, 0), "") << "no grade without samples";
}

}  // namespace
}  // namespace torvak
