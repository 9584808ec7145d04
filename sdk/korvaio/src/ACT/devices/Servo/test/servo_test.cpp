/*
 * Runs a servo made of four PWM motors and an AS5048B magnetic encoder against a simulated board,
 * where files, the I2C bus and the duty files are fakes. The fixture lays out the folder, channels
 * and encoder; a test then puts the chip or the zero file into some state, calls Init and checks
 * the registers, files and response messages. The zero position links most of the encoder tests:
 * Init loads it from the file into the chip, and setting a new zero writes both. Servo calls other
 * than Init need a successful Init first.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <memory>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/chips/as5048b.hpp>
#include <korva/sim/fake_duty.hpp>
#include <korva/sim/pwm_fifos.hpp>

#include "ACT/ACT.hpp"
#include "IMU/Base.hpp"

using KorvaIO::ACT::Servo;
using KorvaIO::ACT::Servo_Config;
using korva::sim::PwmFifos;

namespace {

const char* kZero = "/opt/korva/config/permanent/actuator-zero";

}  // namespace

// Member order matters: fifos is built from root, so root must be declared before it.
class ServoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.mkdir("/opt/korva/config/permanent");
    // Chips 0 and 4 with channels 0 to 3 give the eight duty files that the default motors use,
    // two for each motor.
    for (int chip : {0, 4})
      for (int ch = 0; ch < 4; ++ch) fifos.Add(chip, ch);
    bus = korva::sim::FakeI2CBus::install("/dev/i2c-0");
    bus->attach(0x40, encoder);
  }
  // Drops what the test registered with the fake host I/O, such as a failing duty file, so that it
  // cannot reach the next test.
  void TearDown() override { korva::hostio::fake::clear(); }

  // A failed ASSERT in here leaves only this helper, not the calling test, which carries on with
  // an uninitialised servo.
  void Init(const Servo_Config& config = Servo_Config::Default()) {
    KorvaIO::VoidResponse r;
    ASSERT_TRUE(servo.Init(config, r)) << r.message;
  }
  // Uses EXPECT because ASSERT macros need a function returning void; on failure the value is
  // still returned and the caller's comparison runs too.
  double Angle() {
    KorvaIO::ValueResponse<double> r;
    EXPECT_TRUE(servo.ReadMagAngle(true, r)) << r.message;
    return r.value;
  }

  korva::sim::BoardRoot root;
  PwmFifos fifos{root};
  std::shared_ptr<korva::sim::FakeI2CBus> bus;
  std::shared_ptr<korva::sim::AS5048BChip> encoder = std::make_shared<korva::sim::AS5048BChip>();
  Servo servo;
};

TEST(ServoConfig, Defaults) {
  const Servo_Config c = Servo_Config::Default();
  EXPECT_EQ(c.mag.i2c_address, 0x40);
  EXPECT_EQ(c.mag.i2c_bus, "/dev/i2c-0");
  EXPECT_FALSE(c.mag.set_zero_at_init);
  EXPECT_TRUE(c.mag.load_zero_from_file);
  EXPECT_EQ(c.mag.zero_file, kZero);
  EXPECT_TRUE(c.mag.clockwise);
  EXPECT_EQ(c.mag.angle_unit, 2);
  EXPECT_EQ(c.mag.average_unit, 2);
  EXPECT_EQ(c.mag.average_length, 5);
  // A row is chip, channel A, channel B. Motor 0 sits on chip 0 with channels 2 and 3, so motor
  // order does not follow channel order.
  const int channels[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};
  ASSERT_EQ(c.motors.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c.motors[i].pwm_chip_id, channels[i][0]);
    EXPECT_EQ(c.motors[i].pwm_a_id, channels[i][1]);
    EXPECT_EQ(c.motors[i].pwm_b_id, channels[i][2]);
    EXPECT_EQ(c.motors[i].pwm_resolution, 1000000);
    // Full speed is 700000 out of a resolution of 1000000; MotorWritesReachPwmFiles relies on it
    // when it expects 350000 for half speed.
    EXPECT_EQ(c.motors[i].pwm_max, 700000.0f);
    EXPECT_EQ(c.motors[i].calibration_coefficients, (std::vector<float>{1, 0}));
  }
  EXPECT_NE(KorvaIO::ACT::Factory().Create(KorvaIO::ACT::Devices::Servo), nullptr);
}

// Registers 22 and 23 hold the chip's zero. Without a file, Init creates one holding 0 but does
// not load that 0 into the chip, so the 3 set here survives.
TEST_F(ServoTest, MissingZeroFileIsCreatedAndRegisterKept) {
  encoder->set(22, 3);
  Init();
  EXPECT_EQ(root.read(kZero), "0");
  EXPECT_EQ(encoder->get(22), 3);
}

TEST_F(ServoTest, ZeroFileLoadsIntoRegister) {
  // The number is cut to 16 bits, so 70000 becomes 70000 - 65536 = 4464. Leading blanks and text
  // after the digits are ignored, which makes "  42abc" load as 42.
  struct Case {
    const char* text;
    unsigned short zero;
  } cases[] = {{"1234\n", 1234}, {"70000", 4464}, {"  42abc", 42}};
  for (const auto& c : cases) {
    root.write(kZero, c.text);
    Servo s;
    KorvaIO::VoidResponse r;
    ASSERT_TRUE(s.Init(Servo_Config::Default(), r)) << c.text << r.message;
    EXPECT_EQ(encoder->zero(), c.zero) << c.text;
  }
}

// A case breaks one thing in the zero file or the configuration and expects the exact message.
// Note that 99999999999 is refused, while 70000 in the test above is accepted and wrapped.
TEST_F(ServoTest, InitFailures) {
  const size_t open_before = korva::hostio::fake::open_count();
  struct Case {
    const char* name;
    std::function<void(Servo_Config&)> change;
    const char* message;
  } cases[] = {
      {"bad zero file", [&](Servo_Config&) { root.write(kZero, "zero"); },
       "Servo: zero file /opt/korva/config/permanent/actuator-zero holds no zero position"},
      {"empty zero file", [&](Servo_Config&) { root.write(kZero, ""); },
       "Servo: zero file /opt/korva/config/permanent/actuator-zero holds no zero position"},
      {"zero out of range", [&](Servo_Config&) { root.write(kZero, "99999999999"); },
       "Servo: zero file /opt/korva/config/permanent/actuator-zero holds no zero position"},
      {"no bus", [](Servo_Config& c) { c.mag.i2c_bus = "/dev/i2c-9"; }, "AS5048B: i2c_init failed to return valid port"},
      {"average", [](Servo_Config& c) { c.mag.average_length = 0; }, "Servo: average_length must be at least 1, got 0"},
      {"motor file",
       [](Servo_Config& c) { c.motors[1].pwm_a_id = 7; },
       "PWMMotor: Couldn't open duty_cycle pwm A /sys/class/pwm/pwmchip0/pwm7/duty_cycle"},
  };
  for (const auto& c : cases) {
    // Removes the text an earlier case wrote; otherwise the later cases would stop at the zero
    // file and never reach their own failure.
    root.remove(kZero);
    Servo_Config cfg = Servo_Config::Default();
    c.change(cfg);
    Servo s;
    KorvaIO::VoidResponse r;
    EXPECT_FALSE(s.Init(cfg, r)) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
  // Nothing a failed Init opened stays open.
  EXPECT_EQ(korva::hostio::fake::open_count(), open_before);

  // A configuration of another device family fails the cast inside Init, and the text of
  // std::bad_cast becomes the response message.
  KorvaIO::IMU::ConfigBase other;
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(servo.Init(other, r));
  EXPECT_EQ(r.message, std::bad_cast().what());
}

// Unit 0 gives counts, 1 turns, 2 degrees and 3 radians; an unknown unit such as 7 gives radians
// as well. For 12287 counts the degrees are 12287 / 16384 * 360, about 269.978.
TEST_F(ServoTest, AngleInEveryUnit) {
  struct Case {
    int unit;
    double expect;
  } cases[] = {{0, 12287}, {1, 12287.0 / 16384}, {2, 12287.0 / 16384 * 360}, {3, 12287.0 / 16384 * 2 * M_PI},
               {7, 12287.0 / 16384 * 2 * M_PI}};
  encoder->set_position(4096);  // mirrored by default: 16383 - 4096
  for (const auto& c : cases) {
    Servo_Config cfg = Servo_Config::Default();
    cfg.mag.angle_unit = c.unit;
    Init(cfg);
    EXPECT_NEAR(Angle(), c.expect, 1e-9) << c.unit;
  }
  // The raw read returns the position as the chip holds it, without the mirroring: 4096, not
  // 12287.
  KorvaIO::ValueResponse<unsigned short> raw;
  ASSERT_TRUE(servo.ReadMagAngleRaw(false, raw));
  EXPECT_EQ(raw.value, 4096);
}

TEST_F(ServoTest, ZeroIsPersistedAcrossInit) {
  Init();
  encoder->set_position(5000);
  KorvaIO::VoidResponse r;
  ASSERT_TRUE(servo.SetMagPositionZero(r)) << r.message;
  EXPECT_EQ(root.read(kZero), "5000");
  // At the new zero the chip reads 0, which mirrors to 16383 - 0 = 16383 counts. The angle is
  // therefore about 359.978 degrees and not 0.
  EXPECT_NEAR(Angle(), 16383.0 / 16384 * 360, 1e-9);  // mirrored zero

  encoder->set(22, 0);
  encoder->set(23, 0);  // the chip forgets its volatile zero on power loss
  Servo again;
  ASSERT_TRUE(again.Init(Servo_Config::Default(), r)) << r.message;
  EXPECT_EQ(encoder->zero(), 5000);

  // The zero is kept to 14 bits: 16389 - 16384 = 5. The file receives the wrapped value too, so
  // file and register agree.
  ASSERT_TRUE(again.SetMagZeroRegistry(16389, r));
  EXPECT_EQ(encoder->zero(), 5);
  EXPECT_EQ(root.read(kZero), "5");
  KorvaIO::ValueResponse<unsigned short> z;
  ASSERT_TRUE(again.ReadMagZeroRegistry(z));
  EXPECT_EQ(z.value, 5);
}

// The zero goes through a temporary beside the file; one a crash left behind is removed at Init,
// and a write that cannot happen is a failure naming the file.
TEST_F(ServoTest, ZeroFileTemporaries) {
  root.write(kZero, "12");
  root.write("/opt/korva/config/permanent/.actuator-zero.korva-Ab12Cd", "");
  Init();
  EXPECT_FALSE(root.exists("/opt/korva/config/permanent/.actuator-zero.korva-Ab12Cd"));
  KorvaIO::VoidResponse r;
  ASSERT_TRUE(servo.SetMagZeroRegistry(300, r)) << r.message;
  EXPECT_EQ(root.read(kZero), "300");
  const std::filesystem::directory_iterator folder(root.path("/opt/korva/config/permanent"));
  EXPECT_EQ(std::distance(folder, {}), 1);  // the zero file alone

  // With its folder gone the file cannot be written. The check searches for part of the message,
  // as further text may surround it.
  std::filesystem::remove_all(root.path("/opt/korva/config/permanent"));
  EXPECT_FALSE(servo.SetMagZeroRegistry(400, r));
  EXPECT_NE(r.message.find(std::string("Servo: couldn't write zero file ") + kZero), std::string::npos) << r.message;
}

// When both options are on, loading from the file takes precedence over taking the current
// position as zero.
TEST_F(ServoTest, SetZeroAtInitWritesFileUnlessLoadingFromIt) {
  root.write(kZero, "77");
  encoder->set_position(300);
  Servo_Config cfg = Servo_Config::Default();
  cfg.mag.set_zero_at_init = true;
  Init(cfg);  // the file wins
  EXPECT_EQ(encoder->zero(), 77);
  EXPECT_EQ(root.read(kZero), "77");

  // With loading off, Init takes the current position as zero and overwrites the file. The result
  // is 300 itself, not 300 less the 77 already in the register.
  cfg.mag.load_zero_from_file = false;
  Init(cfg);
  EXPECT_EQ(encoder->zero(), 300);
  EXPECT_EQ(root.read(kZero), "300");
}

TEST_F(ServoTest, EncoderRegisters) {
  Init();
  encoder->set_gain(0x42);
  encoder->set_diagnostics(0b1010);
  encoder->set_magnitude(3000);
  KorvaIO::ValueResponse<unsigned char> gain;
  ASSERT_TRUE(servo.ReadMagAutoGain(gain));
  EXPECT_EQ(gain.value, 0x42);
  KorvaIO::ArrayResponse<bool, 4> bits;
  ASSERT_TRUE(servo.ReadMagDiagnostics(bits));
  // The array starts with the lowest bit, so 0b1010 reads as false, true, false, true.
  EXPECT_EQ(bits.value, (std::array<bool, 4>{false, true, false, true}));
  KorvaIO::ValueResponse<unsigned short> magnitude;
  ASSERT_TRUE(servo.ReadMagMagnitude(magnitude));
  EXPECT_EQ(magnitude.value, 3000);
}

// A fault on the encoder's address must show up as a failed response, and clearing it must be
// enough for Ping to work again without another Init.
TEST_F(ServoTest, BusFailuresAreFailedResponses) {
  Init();
  bus->set_fault(0x40, EIO);
  KorvaIO::VoidResponse v;
  EXPECT_FALSE(servo.Ping(v));
  KorvaIO::ValueResponse<double> a;
  EXPECT_FALSE(servo.ReadMagAngle(true, a));
  EXPECT_EQ(a.message, "AS5048B: encoder does not answer on the bus");
  EXPECT_FALSE(servo.SetMagPositionZero(v));
  EXPECT_EQ(root.read(kZero), "0");  // nothing from a dead bus is saved
  KorvaIO::ValueResponse<unsigned char> diag;
  EXPECT_FALSE(servo.ReadMagDiagnostics(diag));
  bus->set_fault(0x40, 0);
  EXPECT_TRUE(servo.Ping(v)) << v.message;
}

// With the default average_length of 5, the first five calls after a reset return 0 and the sixth
// returns the average. That is 1000 and not 1000 / 5 = 200, so empty slots do not dilute it.
TEST_F(ServoTest, MovingAverageSamplesEveryNthCall) {
  encoder->set_position(16383 - 1000);  // reads 1000 counts after mirroring
  Servo_Config cfg = Servo_Config::Default();
  cfg.mag.average_unit = 0;
  Init(cfg);
  KorvaIO::VoidResponse r;
  ASSERT_TRUE(servo.ResetMagMovingAverage(r));
  KorvaIO::ValueResponse<double> avg;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(servo.ReadMagMovingAverage(avg));
    EXPECT_EQ(avg.value, 0.0) << i;
  }
  ASSERT_TRUE(servo.ReadMagMovingAverage(avg));
  EXPECT_NEAR(avg.value, 1000, 1e-6);
}

// INT_MAX as the motor index addresses all motors. Speed 0.5 puts 0.5 * 700000 = 350000 on channel
// A and 0 on B; a negative speed swaps the roles, so -1 puts 700000 on B.
TEST_F(ServoTest, MotorWritesReachPwmFiles) {
  Init();
  KorvaIO::VoidResponse r;
  ASSERT_TRUE(servo.WriteMotorSpeed(INT_MAX, true, 1, 0.5f, r)) << r.message;
  const int channels[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};
  for (const auto& c : channels) {
    EXPECT_EQ(fifos.Take(c[0], c[1]), "350000");
    EXPECT_EQ(fifos.Take(c[0], c[2]), "0");
  }
  ASSERT_TRUE(servo.WriteMotorSpeed(2, true, 1, -1.0f, true, r));
  EXPECT_EQ(fifos.Take(4, 0), "0");
  EXPECT_EQ(fifos.Take(4, 1), "700000");

  // Valid indexes run from 0 to 3, so 4 is the first one past the end.
  for (int bad : {4, -1}) {
    EXPECT_FALSE(servo.WriteMotorSpeed(bad, false, 0, 0, r));
    EXPECT_EQ(r.message, "Servo: no motor " + std::to_string(bad) + " (4 configured)");
  }
  // NaN has no duty value and must be refused even when the index is valid.
  EXPECT_FALSE(servo.WriteMotorSpeed(INT_MAX, true, 1, NAN, r));
}

TEST_F(ServoTest, StopReachesEveryMotorWhenOneFails) {
  auto broken = std::make_shared<korva::sim::FakeDutyFile>();
  broken->setFail(true);
  // Must be registered before Init, which opens the duty files. The file opens normally and fails
  // only when written.
  korva::hostio::fake::add_device(PwmFifos::Path(0, 0), broken);  // motor 1, channel A
  Init();
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(servo.WriteMotorSpeed(INT_MAX, false, 0, 0, r));
  // rfind with start position 0 tests for a prefix, leaving the rest of the message open. Error 5
  // is EIO.
  EXPECT_EQ(r.message.rfind("PWMMotor error 5: Couldn't write to pwm A", 0), 0u) << r.message;
  EXPECT_EQ(broken->failedWrites(), 1);
  EXPECT_EQ(fifos.Take(0, 1), "0");  // the broken motor's B channel brakes (A's value unknown: 0)
  EXPECT_EQ(fifos.Take(4, 3), "0");  // and so is the last motor

  // A drive too: one broken motor must not freeze the others at their last command.
  EXPECT_FALSE(servo.WriteMotorSpeed(INT_MAX, true, 0, 0.5f, r));
  EXPECT_EQ(r.message.rfind("PWMMotor error 5: Couldn't write 350000", 0), 0u) << r.message;
  EXPECT_NE(fifos.Take(4, 2) + fifos.Take(4, 3), "") << "the last motor was not written";
}

// A quantity the servo does not measure returns false without touching the response: the message
// stays and the timestamp keeps its default value.
TEST_F(ServoTest, UnmeasuredReadsLeaveResponseAlone) {
  Init();
  KorvaIO::ValueResponse<float> v;
  v.message = "kept";
  EXPECT_FALSE(servo.ReadVoltage(v));
  EXPECT_EQ(v.message, "kept");
  EXPECT_EQ(v.timestamp, std::chrono::system_clock::time_point{});
}

TEST_F(ServoTest, ReInitReleasesTheEarlierRecord) {
  const size_t open_before = korva::hostio::fake::open_count();
  Init();
  Init();
  EXPECT_EQ(korva::hostio::fake::open_count(), open_before + 1);  // one bus descriptor, not two
}
