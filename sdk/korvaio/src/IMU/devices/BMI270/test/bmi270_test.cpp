/*
 * Checks the BMI270 device against a simulated chip on a fake I2C bus. Tests set registers or
 * counts on the chip object, call the device, then compare its answers or the chip's registers.
 * The fixture installs the bus before each test and clears the fake host afterwards, and each test
 * calls Init itself, so failing starts can be tested too.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/chips/bmi270.hpp>

#include "IMU/IMU.hpp"

using KorvaIO::IMU::BMI270;
using KorvaIO::IMU::BMI270_Config;

TEST(BMI270Conversion, CountsToUnits) {
  EXPECT_FLOAT_EQ(KorvaIO::IMU::lsb_to_mps2(16384, 2.0f, 16), 9.80665f);
  EXPECT_FLOAT_EQ(KorvaIO::IMU::lsb_to_mps2(-32768, 2.0f, 16), -19.6133f);
  EXPECT_FLOAT_EQ(KorvaIO::IMU::lsb_to_dps(16384, 2000.0f, 16), 1000.0f);
  // The smallest step: 2000 / 32768.
  EXPECT_FLOAT_EQ(KorvaIO::IMU::lsb_to_dps(1, 2000.0f, 16), 0.06103515625f);
}

// The chip is shared between the bus and the test, so a test can change what the device will read
// next.
class BMI270Test : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = korva::sim::FakeI2CBus::install("/dev/i2c-1");
    bus->attach(0x69, chip);
    cfg.settings.i2c_bus = "/dev/i2c-1";
    cfg.settings.i2c_address = 0x69;  // the secondary address: every transfer must go there
  }
  void TearDown() override { korva::hostio::fake::clear(); }
  void Init() {
    KorvaIO::VoidResponse r;
    ASSERT_TRUE(imu.Init(cfg, r)) << r.message;
  }

  korva::sim::BoardRoot root;
  std::shared_ptr<korva::sim::FakeI2CBus> bus;
  std::shared_ptr<korva::sim::BMI270Chip> chip = std::make_shared<korva::sim::BMI270Chip>();
  BMI270_Config cfg = BMI270_Config::Default();
  BMI270 imu;
};

TEST_F(BMI270Test, InitConfiguresTheChipAtItsAddress) {
  // Creating a device opens no port; only Init needs the bus.
  EXPECT_NE(KorvaIO::IMU::Factory().Create(KorvaIO::IMU::Devices::BMI270), nullptr);
  Init();
  EXPECT_EQ(chip->uploaded(), 8192u);
  // Adds up to 0xAC.
  EXPECT_EQ(chip->get(0x40), 0x0C | 2 << 4 | 1 << 7);  // 1600 Hz, average of 4, performance
  EXPECT_EQ(chip->get(0x41), 0);
  // Bit 7 is masked out because set_accel_gyro_config does not assign that gyroscope setting. The
  // rest is 0x6D.
  EXPECT_EQ(chip->get(0x42) & 0x7F, 0x0D | 2 << 4 | 1 << 6);
  EXPECT_EQ(chip->get(0x43), 1 << 3);
  EXPECT_EQ(chip->get(0x58) & 0x04, 0x04);
  EXPECT_EQ(chip->get(0x7D), 0x0E);  // accelerometer, gyroscope and temperature on
  for (const auto& t : bus->transactions()) EXPECT_EQ(t.address, 0x69);
  KorvaIO::VoidResponse r;
  EXPECT_TRUE(imu.Ping(r));
}

TEST_F(BMI270Test, ReadsConvertCounts) {
  Init();
  chip->set_accel(16384, -32768, 0);
  // Half scale, one count and negative half scale, so sign, resolution and axis order all show in
  // the results.
  chip->set_gyro(16384, 1, -16384);
  KorvaIO::ArrayResponse<float, 6> ag;
  ASSERT_TRUE(imu.ReadAccelGyro(ag));
  EXPECT_FLOAT_EQ(ag.value[0], 9.80665f);
  EXPECT_FLOAT_EQ(ag.value[1], -19.6133f);
  EXPECT_FLOAT_EQ(ag.value[3], 1000.0f);
  EXPECT_FLOAT_EQ(ag.value[5], -1000.0f);
  KorvaIO::FloatVec3Response v;
  ASSERT_TRUE(imu.ReadGyro(v));
  EXPECT_FLOAT_EQ(v.y, 0.06103515625f);
  ASSERT_TRUE(imu.ReadAccel(v));
  EXPECT_FLOAT_EQ(v.x, 9.80665f);

  // The negative count proves that the two temperature bytes are joined as a signed value.
  struct Case {
    int16_t count;
    float celsius;
  } cases[] = {{0, 23.0f}, {512, 24.0f}, {-512, 22.0f}};
  for (const auto& c : cases) {
    chip->set_temperature(c.count);
    KorvaIO::ValueResponse<float> t;
    ASSERT_TRUE(imu.ReadTemperature(t));
    EXPECT_FLOAT_EQ(t.value, c.celsius);
  }
}

TEST_F(BMI270Test, NotReadyAndBusFailuresFail) {
  Init();
  // Accelerometer ready, gyroscope not: both single-sensor reads must fail, and 32768 is the
  // accelerometer bit alone.
  chip->set_data_ready(true, false);
  KorvaIO::FloatVec3Response v;
  EXPECT_FALSE(imu.ReadGyro(v));
  EXPECT_EQ(v.message, "Device not ready. Internal status 32768");
  EXPECT_FALSE(imu.ReadAccel(v));

  // The read callback returns -1 on a failed transfer, which the driver reports as its
  // communication error. Ping bypasses the driver and so has its own message.
  bus->set_fault(0x69, EIO);
  KorvaIO::ArrayResponse<float, 6> ag;
  EXPECT_FALSE(imu.ReadAccelGyro(ag));
  EXPECT_EQ(ag.message, "Error [-2] : Communication failure");
  KorvaIO::ValueResponse<float> t;
  EXPECT_FALSE(imu.ReadTemperature(t));
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(imu.Ping(r));
  EXPECT_EQ(r.message, "ping failed");
}

TEST_F(BMI270Test, InitFailures) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* message;
  } cases[] = {
      {"no bus", [&]() { cfg.settings.i2c_bus = "/dev/i2c-5"; }, "BMI270: i2c_init failed to return valid port"},
      {"no chip", [&]() { cfg.settings.i2c_address = 0x68; }, "BMI270: Error reading the chip ID! 255"},
      {"wrong chip", [&]() { chip->set(0x00, 0x90); }, "BMI270: Error reading the chip ID! 144"},
  };
  for (const auto& c : cases) {
    c.change();
    // A new device for each case, so no state carries over from the previous failure.
    BMI270 dev;
    KorvaIO::VoidResponse r;
    EXPECT_FALSE(dev.Init(cfg, r)) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    cfg = BMI270_Config::Default();
    cfg.settings.i2c_bus = "/dev/i2c-1";
    cfg.settings.i2c_address = 0x69;
  }
  // An image the chip refuses.
  auto picky = std::make_shared<korva::sim::BMI270Chip>(4096);
  // Takes the place of the fixture's chip, whose ID register was changed above.
  bus->attach(0x69, picky);
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(imu.Init(cfg, r));
  EXPECT_EQ(r.message, "Error [-9] : Configuration image not accepted by the chip");
}

TEST_F(BMI270Test, ShutdownDisablesAndClosesOnce) {
  Init();
  testing::internal::CaptureStderr();
  imu.Shutdown();
  EXPECT_EQ(chip->get(0x7D), 0);
  imu.Shutdown();
  // An exact match also proves that the first Shutdown wrote no error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[BMI270 Shutdown] I2C port already closed or not initialized.\n");
  // No descriptor may be left open, whichever path closed it.
  EXPECT_EQ(korva::hostio::fake::open_count(), 0u);
  KorvaIO::ArrayResponse<float, 6> ag;
  EXPECT_FALSE(imu.ReadAccelGyro(ag));  // no stale sample after the port closed
}
