/*
 * Checks the two pure conversions, raw input to fraction and fraction to duty, on tables of plain
 * and edge values, with no board or ROS 2 running.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "JFZNode.hpp"

// Full scale is 65535, not 65536, so 32768 gives 32768/65535 = 0.5000076, just above one half.
TEST(JfzRules, AdcScale) {
  const struct {
    int raw;
    float expected;
  } cases[] = {{65535, 1.0f}, {32768, 0.5000076f}, {0, 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(korva_jfz::adcScale(c.raw), c.expected, 1e-6f) << c.raw;
}

TEST(JfzRules, DutyOfAFraction) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float value;
    int period;
    std::optional<int> expected;
  } cases[] = {
      {0.5f, 20000000, 10000000}, {1.0f, 20000000, 20000000}, {0.0f, 20000000, 0},
      {0.3333f, 1000, 333},  // truncated toward zero
      {1.2f, 20000000, std::nullopt}, {-0.1f, 20000000, std::nullopt}, {nan, 20000000, std::nullopt},
      {std::numeric_limits<float>::infinity(), 20000000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(korva_jfz::dutyFor(c.value, c.period), c.expected) << c.value;
}
