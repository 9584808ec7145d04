/*
 * Runs the BNO055 driver against a simulated chip on a fake I2C bus, so register contents, bus
 * faults and mode changes can be set and inspected without hardware. The fixture tests plant
 * register values or settings, call Init, then compare what the driver returns or writes with what
 * the chip holds. Init has to come before the reads, as the driver gets its bus there.
 * clock_gettime is replaced for the whole test program, which lets one test move the wall clock
 * during a ping while other clocks run on unchanged.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/chips/bno055.hpp>

#include "IMU/IMU.hpp"

using KorvaIO::IMU::BNO055;
using KorvaIO::IMU::BNO055_Config;

// The wall clock as this process sees it: once armed, every reading after the next is shifted
// by g_wall_step_s, as if the clock had been set in between (the machine's clock is not touched).
namespace {
// Set this before g_wall_readings, which arms the shift; both are atomic because the ping reads
// the clock on another thread.
std::atomic<long> g_wall_step_s{0};
std::atomic<int> g_wall_readings{-1};  // readings left before the step; negative: no step
}  // namespace

// Defined in the executable, this takes the place of the C library's function for calls the
// dynamic linker resolves by name. The real one is looked up once through RTLD_NEXT; calling
// clock_gettime by name in here would recurse.
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  using Real = int (*)(clockid_t, struct timespec*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int rc = real(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    int left = g_wall_readings.load();
    // A failed exchange reloads left, a successful one leaves the old count in it. With 1 armed,
    // the first reading stores 0 but keeps left at 1 and is not shifted; the next finds 0 and is.
    // A negative count skips both the loop and the shift.
    while (left > 0 && !g_wall_readings.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) ts->tv_sec += g_wall_step_s.load();
  }
  return rc;
}

class BNO055Test : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = korva::sim::FakeI2CBus::install("/dev/i2c-0");
    bus->attach(0x28, chip);
  }
  void TearDown() override { korva::hostio::fake::clear(); }
  void Init(BNO055_Config cfg = BNO055_Config::Default()) {
    KorvaIO::VoidResponse r;
    ASSERT_TRUE(imu.Init(cfg, r)) << r.message;
  }

  korva::sim::BoardRoot root;
  std::shared_ptr<korva::sim::FakeI2CBus> bus;
  std::shared_ptr<korva::sim::BNO055Chip> chip = std::make_shared<korva::sim::BNO055Chip>();
  BNO055 imu;
};

TEST_F(BNO055Test, ReadsAreScaled) {
  EXPECT_NE(KorvaIO::IMU::Factory().Create(KorvaIO::IMU::Devices::BNO055), nullptr);
  // With the default scales, 5760 * 0.0625 gives 360 and 16 * 0.0625 gives 1; the gyro figures
  // imply 1/900 per count, so -1800 gives -2.
  chip->set_word(0x1A, 5760);  // heading
  chip->set_word(0x14, 900);   // gyro x
  chip->set_word(0x18, -1800);
  chip->set_word(0x08, 981);
  chip->set_word(0x0E, 16);
  // Low byte first, 0x00 0x40 is 16384, which the 1/16384 scale turns into 1. The chip puts w
  // first, while the response is compared as x, y, z, w.
  chip->set(0x20, {0x00, 0x40, 0, 0, 0, 0, 0, 0});
  chip->set(0x34, 27);
  Init();
  KorvaIO::FloatVec3Response v;
  ASSERT_TRUE(imu.ReadEuler(v));
  EXPECT_FLOAT_EQ(v.x, 360.0f);
  ASSERT_TRUE(imu.ReadGyro(v));
  EXPECT_FLOAT_EQ(v.x, 1.0f);
  EXPECT_FLOAT_EQ(v.z, -2.0f);
  ASSERT_TRUE(imu.ReadAccel(v));
  EXPECT_FLOAT_EQ(v.x, 981.0f);
  ASSERT_TRUE(imu.ReadMag(v));
  EXPECT_FLOAT_EQ(v.x, 1.0f);
  KorvaIO::FloatVec4Response q;
  ASSERT_TRUE(imu.ReadQuaternion(q));
  EXPECT_EQ(std::vector<float>({q.x, q.y, q.z, q.w}), std::vector<float>({0, 0, 0, 1}));
  KorvaIO::ValueResponse<float> t;
  ASSERT_TRUE(imu.ReadTemperature(t));
  EXPECT_EQ(t.value, 27.0f);

  const size_t open = korva::hostio::fake::open_count();
  testing::internal::CaptureStdout();
  imu.Shutdown();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(chip->modes().back(), 0);  // configuration mode before the reset
  EXPECT_EQ(korva::hostio::fake::open_count(), open - 1);
  EXPECT_FALSE(imu.ReadAccel(v));
}

TEST_F(BNO055Test, InitConfiguresChipAndRestoresCalibration) {
  std::vector<uint8_t> offsets(22);
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<uint8_t>(i + 1);
  imu.calibration_data = offsets;
  imu.has_calibration_data = true;
  BNO055_Config cfg = BNO055_Config::Default();
  cfg.settings.placement = 5;
  cfg.settings.operation_mode = 12;
  testing::internal::CaptureStdout();
  Init(cfg);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Calibration values recovered"), std::string::npos);
  // Placement 5 picks row {0x21, 0x01} of axis_remap_table.
  EXPECT_EQ(chip->get(0x41), 0x21);
  EXPECT_EQ(chip->get(0x42), 0x01);
  EXPECT_EQ(chip->page1(0x09) & 0x60, 0);
  for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(chip->get(static_cast<uint8_t>(0x55 + i)), offsets[i]);
  // Loading offsets leaves the chip in configuration mode, so the last mode written has to be the
  // requested one.
  EXPECT_EQ(chip->modes().back(), 12);

  // SaveCalibrationData reads back what the chip holds.
  chip->set(0x55, 0x99);
  KorvaIO::VoidResponse r;
  ASSERT_TRUE(imu.SaveCalibrationData(r));
  EXPECT_EQ(imu.calibration_data.size(), 22u);
  EXPECT_EQ(imu.calibration_data[0], 0x99);

  imu.calibration_data.resize(21);
  EXPECT_FALSE(imu.LoadCalibrationData(r));
  EXPECT_EQ(r.message, "Invalid calibration data size!");

  uint8_t s, g, a, m;
  // Two bits per part from the top: 11 system, 10 gyro, 01 accel, 00 mag. The later 0x03 sets only
  // the mag pair to 3.
  chip->set(0x35, 0b11100100);
  ASSERT_TRUE(imu.GetCalibrationStatus(s, g, a, m, r));
  EXPECT_EQ(std::vector<int>({s, g, a, m}), std::vector<int>({3, 2, 1, 0}));
  chip->set(0x35, 0x03);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(imu.StartMagnetometerCalibration(r));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Magnetometer calibrated!"), std::string::npos);
}

TEST_F(BNO055Test, InitFailures) {
  struct Case {
    const char* name;
    std::function<void(BNO055_Config&)> change;
    const char* message;
  } cases[] = {
      {"no bus", [](BNO055_Config& c) { c.settings.i2c_bus = "/dev/i2c-7"; }, "i2c_init failed to return valid port"},
      {"wrong chip", [&](BNO055_Config&) { chip->set(0x00, 0x11); }, "error reading the chip ID! 17"},
      {"no chip", [](BNO055_Config& c) { c.settings.i2c_address = 0x29; }, "error reading the chip ID! 255"},
      {"placement", [](BNO055_Config& c) { c.settings.placement = 8; }, "BNO055: placement must be 0 to 7, got 8"},
  };
  // The chip is shared, so its identity stays 0x11 (17) for the rows after the second. The
  // placement row therefore also shows that a bad placement is refused before a wrong identity is
  // reported.
  for (const auto& c : cases) {
    BNO055_Config cfg = BNO055_Config::Default();
    c.change(cfg);
    BNO055 dev;
    KorvaIO::VoidResponse r;
    EXPECT_FALSE(dev.Init(cfg, r)) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

TEST_F(BNO055Test, BusFailuresAreNeverValues) {
  chip->set(0x35, 0x00);
  chip->set(0x55, 0x42);
  BNO055_Config cfg = BNO055_Config::Default();
  cfg.settings.ping_timeout_ms = 120;
  Init(cfg);
  KorvaIO::VoidResponse r;
  ASSERT_TRUE(imu.Ping(r));
  ASSERT_TRUE(imu.SaveCalibrationData(r));
  bus->set_fault(0x28, EIO);

  KorvaIO::FloatVec3Response v;
  EXPECT_FALSE(imu.ReadLinAccel(v));
  EXPECT_EQ(v.message, "KorvaIMU BNO055: Couldn't read linear accelerometer from pin 40");
  KorvaIO::FloatVec4Response q;
  EXPECT_FALSE(imu.ReadQuaternion(q));
  EXPECT_EQ(q.message, "KorvaIMU BNO055: Couldn't read quaternion values from pin 32");
  KorvaIO::ValueResponse<float> t;
  EXPECT_FALSE(imu.ReadTemperature(t));
  uint8_t s = 0, g = 0, a = 0, m = 0;
  EXPECT_FALSE(imu.GetCalibrationStatus(s, g, a, m, r));
  EXPECT_EQ(m, 0);
  EXPECT_FALSE(imu.SaveCalibrationData(r));
  EXPECT_EQ(imu.calibration_data[0], 0x42);  // the good copy is kept
  EXPECT_FALSE(imu.Ping(r));
  EXPECT_EQ(r.message, "BNO055 ping timeout or incorrect chip ID");
}

// The wall clock set an hour back while a ping waits for a chip that gives a wrong identity:
// the ping still gives up after its time-out.
TEST_F(BNO055Test, PingTimeOutHoldsWhenTheWallClockIsSet) {
  BNO055_Config cfg = BNO055_Config::Default();
  cfg.settings.ping_timeout_ms = 300;
  Init(cfg);
  chip->set(0x00, 0x55);  // not the BNO055's identity
  g_wall_step_s = -3600;
  g_wall_readings = 1;  // the ping's start is read before the step
  auto ping = std::async(std::launch::async, [&] {
    KorvaIO::VoidResponse r;
    return imu.Ping(r);
  });
  const bool ended = ping.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Without this, get() below could block for the hour if the ping does follow the wall clock.
  g_wall_readings = -1;  // a ping still waiting ends now
  EXPECT_TRUE(ended) << "the ping waited for the wall clock";
  EXPECT_FALSE(ping.get());
}

TEST(BNO055, ShutdownAndConfigTables) {
  BNO055 imu;
  testing::internal::CaptureStderr();
  imu.Shutdown();
  imu.Shutdown();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "BNO055: I2C port already closed or not initialized.\n"
                 "BNO055: I2C port already closed or not initialized.\n");
  uint8_t x = 0, y = 0, z = 0;
  // 0x24 combines T1[1] 0x04 and T2[2] 0x20; the two 0x18 are T3[3] and T4[4]. An index of 4 is
  // past the end of T1, hence the refusal in the next call.
  EXPECT_TRUE(imu.get_BNO055_config(1, 2, 3, 4, x, y, z));
  EXPECT_EQ(std::vector<int>({x, y, z}), std::vector<int>({0x24, 0x18, 0x18}));
  EXPECT_FALSE(imu.get_BNO055_config(4, 0, 0, 0, x, y, z));
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(imu.LoadCalibrationData(r));  // never initialised
}
