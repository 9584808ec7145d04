// The repeated-failure log on a clock the test moves: what a spell writes, and when.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korva_failure_log.hpp"

using namespace std::chrono_literals;
using KorvaCommon::RepeatedFailureLog;

namespace {

struct Bench {
  RepeatedFailureLog::Clock::time_point now{};
  std::vector<std::string> lines;
  std::vector<bool> failing;
  RepeatedFailureLog log{"Sensor1 read",
                         [this](const std::string& l, bool f) {
                           lines.push_back(l);
                           failing.push_back(f);
                         },
                         5s, [this] { return now; }};
};

}  // namespace

TEST(RepeatedFailureLog, ASpellIsItsFirstLineACountEveryPeriodAndAnEnd) {
  Bench b;
  b.log.succeeded();  // nothing failed: nothing to say
  EXPECT_TRUE(b.lines.empty());

  // 100 failures a second for 12 s.
  for (int i = 0; i < 1200; ++i) {
    b.log.failed("Sensor1 Read failed. bus error");
    b.now += 10ms;
  }
  EXPECT_TRUE(b.log.failing());
  EXPECT_EQ(b.lines, (std::vector<std::string>{"Sensor1 Read failed. bus error",
                                               "Sensor1 Read failed. bus error (500 more in the last 5 s)",
                                               "Sensor1 Read failed. bus error (500 more in the last 5 s)"}));
  b.log.succeeded();
  b.log.succeeded();
  EXPECT_FALSE(b.log.failing());
  ASSERT_EQ(b.lines.size(), 4u);
  EXPECT_EQ(b.lines.back(), "Sensor1 read works again after 1200 failures");
  EXPECT_EQ(b.failing, (std::vector<bool>{true, true, true, false}));

  // A new spell starts with its own first line at once, whenever the last one ended.
  b.log.failed("Sensor1 Read failed. timeout");
  b.log.succeeded();
  EXPECT_EQ(std::vector<std::string>(b.lines.begin() + 4, b.lines.end()),
            (std::vector<std::string>{"Sensor1 Read failed. timeout", "Sensor1 read works again after 1 failure"}));
}

TEST(RepeatedFailureLog, DefaultsToWholeLinesOnStandardError) {
  RepeatedFailureLog log("Servo write");
  testing::internal::CaptureStderr();
  log.failed("Servo write FAILED: PWMMotor error");
  log.failed("Servo write FAILED: PWMMotor error");
  log.succeeded();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Servo write FAILED: PWMMotor error\nServo write works again after 2 failures\n");
}

// A spell that must settle: an operation that fails and works by turns stays one spell with its
// counts, and ends once it has worked for the whole settling time.
TEST(RepeatedFailureLog, ASettlingSpellEndsOnlyOnceItHasWorkedThatLong) {
  RepeatedFailureLog::Clock::time_point now{};
  std::vector<std::string> lines;
  RepeatedFailureLog log{"Sensor2 ReadGyro", [&](const std::string& l, bool) { lines.push_back(l); }, 5s,
                         [&] { return now; }, 5s};
  // 10 failures, then 10 good reads, every 10 ms, for 12 s.
  for (int turn = 0; turn < 60; ++turn) {
    for (int i = 0; i < 10; ++i, now += 10ms) log.failed("Sensor2 ReadGyro FAILED. bus error");
    for (int i = 0; i < 10; ++i, now += 10ms) log.succeeded();
  }
  EXPECT_TRUE(log.failing());
  EXPECT_EQ(lines, (std::vector<std::string>{"Sensor2 ReadGyro FAILED. bus error",
                                             "Sensor2 ReadGyro FAILED. bus error (250 more in the last 5 s)",
                                             "Sensor2 ReadGyro FAILED. bus error (250 more in the last 5 s)"}));
  // One more failure, and working from then on: the spell ends after 5 s of it, with every
  // failure it held.
  log.failed("Sensor2 ReadGyro FAILED. bus error");
  for (int i = 0; i < 500; ++i, now += 10ms) log.succeeded();
  EXPECT_EQ(lines.size(), 3u);
  log.succeeded();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "Sensor2 ReadGyro works again after 601 failures");
  EXPECT_FALSE(log.failing());
}
