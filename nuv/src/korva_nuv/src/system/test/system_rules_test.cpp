// Safety verdicts, uptime and time texts.
#include <gtest/gtest.h>

#include "SYSNode.hpp"

using korva_system::evaluateSafety;

// Calls the verdict, uptime and time text functions directly with fixed inputs, so no node or
// board folder is involved. The verdict and uptime tests walk a table of inputs and expected
// results; the time text test first sets the process's time zone, then compares two texts.
TEST(SystemRules, SafetyVerdicts) {
  struct Case {
    const char *temperature, *memory, *disk;
    int level;
    const char* message;
    bool parse_error;
  } cases[] = {
      {"", "", "", 0, "", false},
      {"45.123000", "40.000000", "20000000000", 0, "", false},
      {"85.000000", "95.000000", "500000000", 0, "", false},  // every comparison is strict
      {"90.000000", "", "", 1, "high temperature, over 85 Celsius,", false},
      {"97.000000", "", "", 2, "high temperature, over 95 Celsius,", false},
      {"", "95.500000", "", 2, "device memory over 95%,", false},
      {"", "", "400000000", 2, "device free space less than 0.5 Gb,", false},
      {"", "", "0", 2, "device free space less than 0.5 Gb,", false},
      {"90.000000", "96.000000", "", 2, "high temperature, over 85 Celsius,device memory over 95%,", false},
      {"99", "99", "1", 2,
       "high temperature, over 95 Celsius,device memory over 95%,device free space less than 0.5 Gb,", false},
      // An unparsable text ends the tests where it stands; earlier verdicts stay.
      {"abc", "99", "1", 0, "", true},
      {"90", "n/a", "1", 1, "high temperature, over 85 Celsius,", true},
      {"", "", "lots", 0, "", true},
  };
  for (const auto& c : cases) {
    const auto v = evaluateSafety(c.temperature, c.memory, c.disk);
    // Rows have no names, so the three inputs joined tell which one failed, such as 90|n/a|1.
    const std::string where = std::string(c.temperature) + "|" + c.memory + "|" + c.disk;
    EXPECT_EQ(v.level, c.level) << where;
    EXPECT_EQ(v.message, c.message) << where;
    EXPECT_EQ(v.parse_error, c.parse_error) << where;
  }
}

// Rows sit on the last second before a carry (59, 3599, 86399) and on 90061 = 86400 + 3600 + 60 +
// 1, one of each unit. Days are the largest unit, so 400 of them stay days.
TEST(SystemRules, UptimeText) {
  struct Case {
    long long seconds;
    const char* text;
  } cases[] = {
      {0, "0 days, 0 hours, 0 minutes, 0 seconds"},
      {59, "0 days, 0 hours, 0 minutes, 59 seconds"},
      {3599, "0 days, 0 hours, 59 minutes, 59 seconds"},
      {86399, "0 days, 23 hours, 59 minutes, 59 seconds"},
      {90061, "1 days, 1 hours, 1 minutes, 1 seconds"},
      {400 * 86400LL + 7, "400 days, 0 hours, 0 minutes, 7 seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(korva_system::uptimeText(c.seconds), c.text) << c.seconds;
}

TEST(SystemRules, TimeTextIsUtc) {
  // Whatever the local zone, the text carries UTC.
  setenv("TZ", "Asia/Kolkata", 1);
  // Makes the C library take up the new TZ; a text in that zone would show 05:30:00 for second 0.
  tzset();
  EXPECT_EQ(korva_system::timeText(0), "01-01-1970 00:00:00 UTC");
  // One second short of 20616 whole days; the text puts the day before the month.
  EXPECT_EQ(korva_system::timeText(1781222399), "11-06-2026 23:59:59 UTC");
}
