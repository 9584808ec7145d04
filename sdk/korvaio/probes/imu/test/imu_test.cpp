// The IMU probes' reading lines, from chip registers with known contents.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include "probe_tools.hpp"

namespace {

using Probe = korva::probe::test::Run;
using korva::probe::test::context;
using korva::probe::test::tool;
using namespace std::chrono_literals;

// Little-endian words: BNO055 page 0 and the BMI270 data registers.
const char* const kBoard =
    "devices:\n"
    "  - kind: i2c\n"
    "    path: /dev/i2c-0\n"
    "    chips:\n"
    "      - model: BNO055\n"
    "        address: 0x28\n"
    "        registers: {0x08: 0x64, 0x09: 0x00, 0x0A: 0x38, 0x0B: 0xFF, 0x0C: 0x2C, 0x0D: 0x01,\n"
    "                    0x0E: 0x20, 0x0F: 0x00, 0x10: 0xF0, 0x11: 0xFF, 0x12: 0x08, 0x13: 0x00,\n"
    "                    0x14: 0x84, 0x15: 0x03, 0x16: 0x00, 0x17: 0x00, 0x18: 0x3E, 0x19: 0xFE,\n"
    "                    0x1A: 0xA0, 0x1B: 0x05, 0x1C: 0x10, 0x1D: 0x00, 0x1E: 0x00, 0x1F: 0x00,\n"
    "                    0x20: 0x00, 0x21: 0x20, 0x22: 0x00, 0x23: 0x00, 0x24: 0x00, 0x25: 0xE0,\n"
    "                    0x26: 0x00, 0x27: 0x40, 0x28: 0x01, 0x29: 0x00, 0x2A: 0x02, 0x2B: 0x00,\n"
    "                    0x2C: 0x03, 0x2D: 0x00, 0x34: 25}\n"
    "      - model: BMI270\n"
    "        address: 0x68\n"
    "        registers: {0x0C: 0x00, 0x0D: 0x40, 0x0E: 0x00, 0x0F: 0xC0, 0x10: 0x00, 0x11: 0x00,\n"
    "                    0x12: 0x00, 0x13: 0x40, 0x14: 0x00, 0x15: 0x20, 0x16: 0x00, 0x17: 0xC0}\n";

// Output with every "[T: <ms>] " stamp replaced by "[T] ".
std::string unstamped(const std::string& text) { return std::regex_replace(text, std::regex(R"(\[T: \d+\] )"), "[T] "); }

// The group begins with the blank lines that open a pass, so a match cannot start in the middle of
// one.
struct Case {
  const char* tool;
  std::string group;  // one whole pass, stamps removed
};

// The expected numbers follow from the register words in kBoard. BNO055 acceleration 0x0064 prints
// as 100 and 0xFF38 as -200; gyro 0x0384 is 900 and prints as 1, Euler 0x05A0 is 1440 and prints
// as 90. For the BMI270, 0x4000 prints as 9.80665 for acceleration and 1000 for the gyro, and
// 0x2000 gives a gyro reading of 500.
TEST(ImuProbe, PrintsEveryReadingOfAPass) {
  const Case cases[] = {
      {"probe_imu_bno055_read",
       "\n\n"
       "[T] ReadAccel:\t[x: 100, y: -200, z: 300]\n"
       "[T] ReadLinAccel:[x: 1, y: 2, z: 3]\n"
       "[T] ReadMag:\t[x: 2, y: -1, z: 0.5]\n"
       "[T] ReadGyro:\t[x: 1, y: 0, z: -0.5]\n"
       "[T] ReadEuler:\t[x: 90, y: 1, z: 0]\n"
       "[T] ReadQuat:\t[w: 0.5, x: 0, y: -0.5, z: 1]\n"
       "[T] ReadTemp:\t25\n"},
      {"probe_imu_bmi270_read",
       "\n\n"
       "[T] ReadAccel:\t[x: 9.80665, y: -9.80665, z: 0]\n"
       "[T] ReadGyro:\t[x: 1000, y: 500, z: -1000]\n"},
  };
  for (const auto& c : cases) {
    korva::sim::BoardRoot root;
    root.write("/sim/board.yaml", kBoard);
    Probe run(tool(c.tool));
    // Two whole groups: the first is then complete.
    const auto twice = [&] {
      // Stamps differ from pass to pass, so they are removed before looking for the fixed text.
      const auto text = unstamped(run.out());
      const auto first = text.find(c.group);
      return first != std::string::npos && text.find(c.group, first + 1) != std::string::npos;
    };
    EXPECT_TRUE(run.readUntil(twice, 10s)) << c.tool << "\n" << context(run);
    // A failed reading goes to standard error while the tool keeps looping, so matching output
    // alone would not reveal it.
    EXPECT_EQ(run.err(), "") << c.tool;
    // The read tools never finish by themselves; the signal ends them.
    run.signal(SIGTERM);
    EXPECT_NE(run.wait(5s), -1) << c.tool;
  }
}

TEST(ImuProbe, StampsAreTheReadingTimeInMilliseconds) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", kBoard);
  // Taken before the tool starts and again after its line is seen, so the stamp must lie between
  // the two. All are whole milliseconds of the system clock, so rounding down cannot reverse their
  // order.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  Probe run(tool("probe_imu_bmi270_read"));
  std::smatch m;
  const std::regex stamp(R"(\[T: (\d+)\] ReadGyro)");
  ASSERT_TRUE(run.readUntil([&] { return std::regex_search(run.out(), m, stamp); }, 10s)) << run.out();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // The match points into the output string, so it is read before more output is collected.
  const long long t = std::stoll(m[1]);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  run.signal(SIGTERM);
  run.wait(5s);
}

TEST(ImuProbe, BurstReportsAfterAHundredPassesWithTheLastReading) {
  korva::sim::BoardRoot root;
  root.write("/sim/board.yaml", kBoard);
  Probe run(tool("probe_imu_bmi270_read_accel_gyro"));
  // The lazy group skips as few whole lines as possible, which ties the match to the first report
  // after the banner. The rate may be in scientific notation or inf.
  const std::regex report(
      R"(Reading IMU BMI270 @ /dev/i2c-0\n(?:[^\n]*\n)*?iteration: 100   -    approx\. frequency \[Hz\]: ([0-9.e+]+|inf)\n)"
      R"(\[T: \d+\] ReadAccel:\t\[x: 9\.80665, y: -9\.80665, z: 0\]\n)");
  std::smatch m;
  ASSERT_TRUE(run.readUntil([&] { return std::regex_search(run.out(), m, report); }, 10s))
      << context(run);
  // 100 passes with a 0.5 ms pause each cannot come faster than 2 kHz.
  if (m[1] != "inf") {
    // std::stod would turn inf into infinity and break the bound, so only finite rates are
    // compared.
    EXPECT_LE(std::stod(m[1]), 2000.0);
  }
  // The trailing space keeps a later count such as 990 from matching.
  EXPECT_EQ(run.out().find("iteration: 99 "), std::string::npos);
  run.signal(SIGTERM);
  run.wait(5s);
}

}  // namespace
