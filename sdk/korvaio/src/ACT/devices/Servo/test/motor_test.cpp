/*
 * Checks the motor's duty texts and its handling of failed writes. The first fixture reads back
 * what was written through FIFOs standing in for the duty files; FakeBridge uses fake files that
 * can be told to refuse writes and remember their last value. Channel 2 is A and channel 3 is B
 * throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_duty.hpp>
#include <korva/sim/pwm_fifos.hpp>

#include "ACT/devices/Servo/PWMMotor.hpp"

using KorvaIO::ACT::PWMMotor;
using KorvaIO::ACT::polynomial_mapping;
using korva::sim::PwmFifos;

TEST(PolynomialMapping, HighestPowerFirst) {
  EXPECT_FLOAT_EQ(polynomial_mapping(0.3f, {1, 0}), 0.3f);
  // 2 * 0.3 + 0.5 = 1.1; the result is not clamped here, that happens in WriteMotorSpeed.
  EXPECT_FLOAT_EQ(polynomial_mapping(0.3f, {2, 0.5f}), 1.1f);
  EXPECT_FLOAT_EQ(polynomial_mapping(2.0f, {1, 0, 1}), 5.0f);
  EXPECT_FLOAT_EQ(polynomial_mapping(0.3f, {}), 0.0f);
}

class MotorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fifos.Add(0, 2);
    fifos.Add(0, 3);
  }
  // Returns A's text first, then B's; an empty string means nothing was written.
  std::pair<std::string, std::string> Take() { return {fifos.Take(0, 2), fifos.Take(0, 3)}; }
  korva::sim::BoardRoot root;
  PwmFifos fifos{root};
};

// Speed 1.7 is clamped to 1, and 0.0000001 scales to 0.07, which floors to "0". An empty
// polynomial turns 0.3 into 0, so mode 0 writes "1" to both channels. With {2, 0.5}, raw 0.3 gives
// 210000, while the calibrated 1.1 is clamped to the full 700000.
TEST_F(MotorFiles, CommandsToDutyTexts) {
  struct Case {
    bool enable;
    int mode;
    float speed;
    bool raw;
    std::vector<float> coeffs;
    const char* a;
    const char* b;
  } cases[] = {
      {true, 1, 0.5f, false, {1, 0}, "350000", "0"},
      {true, 1, -0.25f, false, {1, 0}, "0", "175000"},
      {true, 1, 1.7f, false, {1, 0}, "700000", "0"},
      {true, 1, 0.0000001f, false, {1, 0}, "0", "0"},
      {true, 0, -0.0f, false, {1, 0}, "1", "1"},
      {true, 1, 0.0f, false, {1, 0}, "0", "0"},
      {true, 0, 0.3f, false, {}, "1", "1"},
      {true, 1, 0.3f, true, {2, 0.5f}, "210000", "0"},
      {true, 1, 0.3f, false, {2, 0.5f}, "700000", "0"},
      {false, 0, 0.9f, false, {1, 0}, "0", "0"},
      {false, 0, NAN, false, {1, 0}, "0", "0"},
  };
  for (const auto& c : cases) {
    PWMMotor m(0, 2, 3, 1000000, 700000, c.coeffs);
    m.WriteMotorSpeed(c.enable, c.mode, c.speed, c.raw);
    EXPECT_EQ(Take(), std::make_pair(std::string(c.a), std::string(c.b))) << c.speed << " raw " << c.raw;
  }
}

TEST_F(MotorFiles, FourIntegerFormUsesResolutionAsMaximum) {
  PWMMotor m(0, 2, 3, 1000000, {1, 0});
  m.WriteMotorSpeed(true, 1, 1.0f, false);
  // Without a separate maximum, full speed is the whole period.
  EXPECT_EQ(Take().first, "1000000");
}

TEST_F(MotorFiles, NanSpeedIsRefusedWithoutWriting) {
  PWMMotor m(0, 2, 3, 1000000, 700000, {1, 0});
  EXPECT_THROW(m.WriteMotorSpeed(true, 1, NAN, false), std::runtime_error);
  // Two empty strings show that the throw came before either channel was touched.
  EXPECT_EQ(Take(), std::make_pair(std::string(), std::string()));
}

TEST(Motor, MissingChannelAFileNamesIt) {
  korva::sim::BoardRoot root;
  // Only B's file exists, so opening A is what fails.
  root.write(PwmFifos::Path(0, 3), "");
  try {
    PWMMotor m(0, 2, 3, 1000, {1, 0});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PWMMotor: Couldn't open duty_cycle pwm A /sys/class/pwm/pwmchip0/pwm2/duty_cycle");
  }
}

namespace {

// A motor on two fake duty files whose writes can be made to fail.
struct FakeBridge {
  // The fake devices are registered globally and would otherwise leak into the next test.
  ~FakeBridge() { korva::hostio::fake::clear(); }
  static std::shared_ptr<korva::sim::FakeDutyFile> channel(int number) {
    auto file = std::make_shared<korva::sim::FakeDutyFile>();
    korva::hostio::fake::add_device(PwmFifos::Path(0, number), file);
    return file;
  }
  korva::sim::BoardRoot root;
  // Registered before the motor opens them.
  std::shared_ptr<korva::sim::FakeDutyFile> a = channel(2);
  std::shared_ptr<korva::sim::FakeDutyFile> b = channel(3);
  // Declared last because members are built in order and the constructor opens both paths.
  PWMMotor motor{0, 2, 3, 1000000, 700000, {1, 0}};
};

}  // namespace

// A channel that stops taking writes keeps its last value: the other channel is given that
// value, so the bridge brakes rather than driving (or fighting the other motors) on one side.
TEST(Motor, FailedChannelIsMatchedOnTheOtherSide) {
  // In the reverse case A refuses its "0" and still holds 350000, so B gets 350000 and not the
  // 560000 that speed -0.8 asks for. In the last stop case A first takes "0" and is then raised to
  // B's 175000. When A was never written its value is unknown, and B gets "0".
  const struct {
    const char* name;
    float before;       // drive while both channels work (NAN: none)
    bool fail_a, fail_b;
    bool enable;        // the command that meets the failure
    float speed;
    const char* a;      // what each channel holds afterwards
    const char* b;
    const char* message;  // start of the failure
  } cases[] = {
      {"stop, A stuck forward", 0.5f, true, false, false, 0.0f, "350000", "350000",
       "PWMMotor error 5: Couldn't write to pwm A"},
      {"reverse, A stuck forward", 0.5f, true, false, true, -0.8f, "350000", "350000",
       "PWMMotor error 5: Couldn't write to pwm A"},
      {"forward, B stuck reverse", -0.5f, false, true, true, 0.5f, "350000", "350000",
       "PWMMotor error 5: Couldn't write 350000 (byte length 6) to pwm B"},
      {"stop, B stuck reverse", -0.25f, false, true, false, 0.0f, "175000", "175000",
       "PWMMotor error 5: Couldn't write to pwm B"},
      {"A never written", NAN, true, false, true, 0.5f, "", "0", "PWMMotor error 5: Couldn't write 350000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge m;
    // NaN skips the first drive, so the motor has no record of what either channel holds.
    if (!std::isnan(c.before)) m.motor.WriteMotorSpeed(true, 1, c.before, false);
    m.a->setFail(c.fail_a);
    m.b->setFail(c.fail_b);
    try {
      m.motor.WriteMotorSpeed(c.enable, 1, c.speed, false);
      ADD_FAILURE() << "no failure reported";
    } catch (const std::runtime_error& e) {
      // rfind from position 0 tests for a prefix, which leaves the path at the end of the message
      // open.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      // A "; " would mean that the matching write had failed as well.
      EXPECT_EQ(std::string(e.what()).find("; "), std::string::npos) << e.what();
    }
    EXPECT_EQ(m.a->value(), c.a);
    EXPECT_EQ(m.b->value(), c.b);
  }
}

// B's write here is the attempt to match A, so its failure is appended after A's. A stop has no
// forward duty, so neither text names a number.
TEST(Motor, BothChannelsFailingReportsBoth) {
  FakeBridge m;
  m.a->setFail(true);
  m.b->setFail(true);
  try {
    m.motor.WriteMotorSpeed(false, 0, 0.0f, false);
    ADD_FAILURE() << "no failure reported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "PWMMotor error 5: Couldn't write to pwm A /sys/class/pwm/pwmchip0/pwm2/duty_cycle; "
                 "PWMMotor error 5: Couldn't write to pwm B /sys/class/pwm/pwmchip0/pwm3/duty_cycle");
  }
}
