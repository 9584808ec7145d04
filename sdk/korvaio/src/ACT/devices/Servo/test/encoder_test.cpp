/*
 * Checks AS5048B against a simulated chip on a fake I2C bus, apart from the unit conversion, which
 * needs no bus. The fixture installs the bus, attaches the chip and opens the encoder; tests then
 * move the chip and compare registers, angles and the error flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/chips/as5048b.hpp>

#include "ACT/devices/Servo/AS5048B.hpp"

using KorvaIO::ACT::AS5048B;

// A full turn is 16384 counts, so 4096 counts are 100 in unit 5, which has 400 to the turn. Unit
// 11 returns the counts unchanged.
TEST(AS5048B, ConvertAngleUnits) {
  struct Case {
    int unit;
    double counts;
    double expect;
  } cases[] = {
      {3, 8192, 180.0},         {4, 4096, M_PI / 2},      {2, 16383, 16383.0 / 16384},
      {0, 123, 123},            {1, 123, 123},            {11, 123, 123},
      {5, 4096, 100.0},         {7, 16384, 1296000.0},    {8, 8192, 3200.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(AS5048B::convertAngle(c.unit, c.counts), c.expect) << c.unit;
}

class EncoderOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus and chip must be in place before init opens the path.
    bus = korva::sim::FakeI2CBus::install("/dev/i2c-0");
    bus->attach(0x40, chip);
    enc.init("/dev/i2c-0", 5);
    ASSERT_NE(enc.busFd, -1);
  }
  void TearDown() override { korva::hostio::fake::clear(); }

  korva::sim::BoardRoot root;
  std::shared_ptr<korva::sim::FakeI2CBus> bus;
  std::shared_ptr<korva::sim::AS5048BChip> chip = std::make_shared<korva::sim::AS5048BChip>();
  AS5048B enc;
};

TEST_F(EncoderOnBus, MirrorAndLastReading) {
  EXPECT_EQ(enc.angleR(3, false), 0.0);  // nothing read yet
  enc.setClockWise(true, 5);
  chip->set_position(0);
  // Clockwise mirrors the count as 16383 minus the position.
  EXPECT_EQ(enc.angleR(1, true), 16383.0);
  chip->set_position(16383);
  EXPECT_EQ(enc.angleR(1, true), 0.0);
  chip->set_position(100);
  // A fresh reading would give 16283.
  EXPECT_EQ(enc.angleR(1, false), 0.0);  // repeats the last reading
  EXPECT_FALSE(enc.TakeBusError());
}

TEST_F(EncoderOnBus, ZeroRegisterBytes) {
  struct Case {
    unsigned short value;
    uint8_t high, low;
  } cases[] = {{5, 0, 5}, {16389, 0, 5}, {1000, 15, 40}};
  // The high byte counts in steps of 64: 1000 is 15 * 64 + 40. 16389 wraps at 16384 to 5.
  for (const auto& c : cases) {
    enc.zeroRegW(c.value);
    EXPECT_EQ(chip->get(22), c.high);
    EXPECT_EQ(chip->get(23), c.low);
  }
  chip->set_position(1234);
  enc.setZeroReg();
  EXPECT_EQ(enc.zeroRegR(), 1234);
  EXPECT_EQ(enc.angleRegR(), 0);
}

TEST_F(EncoderOnBus, AverageAcrossTheWrapStaysNearZero) {
  enc.resetMovingAvgExp(5);
  chip->set_position(16380);
  enc.updateMovingAvgExp();
  EXPECT_EQ(enc.averageRawAngle, 0.0);  // the first sample only seeds
  for (int i = 0; i < 20; ++i) {
    // These positions lie 8 counts apart across the wrap; a plain mean would give 8192, half a
    // turn off.
    chip->set_position(i % 2 ? 16380 : 4);
    enc.updateMovingAvgExp();
    const double a = enc.averageRawAngle;
    EXPECT_TRUE(a < 8 || a > 16376) << a;
  }
  // A reset forgets the old direction completely.
  enc.resetMovingAvgExp(5);
  chip->set_position(8192);
  enc.updateMovingAvgExp();
  enc.updateMovingAvgExp();
  EXPECT_NEAR(enc.averageRawAngle, 8192, 1e-6);
}

TEST_F(EncoderOnBus, FailedReadsRaiseTheErrorFlag) {
  bus->set_fault(0x40, EIO);
  // A failed read returns 16383, which is also a valid angle, so only the flag tells them apart.
  EXPECT_EQ(enc.angleRegR(), 16383);
  EXPECT_TRUE(enc.TakeBusError());
  EXPECT_FALSE(enc.TakeBusError());
}
