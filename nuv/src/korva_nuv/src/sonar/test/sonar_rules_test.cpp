/*
 * Checks that limitedRange turns millimetres into metres and then holds the result within both
 * bounds; 3500 mm between 0.2 and 2.0 comes out as 2.0.
 */
#include <gtest/gtest.h>

#include "SONNode.hpp"

TEST(SonarRange, MillimetresToLimitedMetres) {
  struct Case {
    float raw_mm;
    double min, max, expected;
  } cases[] = {
      {1500, 0.2, 2.0, 1.5},  {3500, 0.2, 2.0, 2.0}, {100, 0.2, 2.0, 0.2},
      {0, 0.2, 2.0, 0.2},     {2000, 0.2, 2.0, 2.0},
      {1000, 1.5, 1.0, 1.5},  // a minimum above the maximum wins
      {200, 1.5, 1.0, 1.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(korva_sonar::limitedRange(c.raw_mm, c.min, c.max), c.expected)
        << c.raw_mm << " mm in [" << c.min << ", " << c.max << "]";
  }
}
