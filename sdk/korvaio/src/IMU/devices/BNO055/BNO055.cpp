/*
 * Runs the BNO055 by reading and writing its registers directly over I2C. Init opens the bus and
 * Start takes the chip through a timed setup that ends in the configured operating mode. The
 * vector reads share one path: ReadBlock joins bytes into counts kept in the resources, and Vec3
 * scales them into the response. Inner steps throw, and SafeCall in the public methods turns that
 * into false and a message. Calibration bytes live in the device object itself, so they outlast a
 * closed port and can be loaded by a later Init.
 */
#include "IMU/devices/BNO055/BNO055.hpp"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "Util/Func.hpp"
#include "Util/I2C.hpp"

namespace KorvaIO::IMU {

BNO055_Resources::~BNO055_Resources() {
  // Shutdown and a failed Init leave -1 behind, so a port already closed is not closed again.
  if (busFd != -1) Util::I2C::Close(busFd);
}

namespace {

constexpr uint8_t kChipId = 0xA0;
constexpr uint8_t kRegChipId = 0x00;
// Selects which register page the other addresses refer to. Code that switches to page 1 must
// switch back, since the data registers are on page 0.
constexpr uint8_t kRegPage = 0x07;
constexpr uint8_t kRegMagConfig = 0x09;  // page 1
constexpr uint8_t kRegTemperature = 0x34;
constexpr uint8_t kRegCalibStatus = 0x35;
constexpr uint8_t kRegOprMode = 0x3D;
constexpr uint8_t kRegPowerMode = 0x3E;
constexpr uint8_t kRegSysTrigger = 0x3F;
constexpr uint8_t kRegAxisMap = 0x41;
constexpr uint8_t kRegAxisSign = 0x42;
constexpr uint8_t kRegOffsets = 0x55;
constexpr uint8_t kModeConfig = 0x00;
constexpr uint8_t kModeMagOnly = 0x02;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

BNO055_Config BNO055_Config::Default() {
  BNO055_Config c;
  // A gyroscope count of 900 becomes 1.0 and a magnetometer count of 16 becomes 1.0, while
  // accelerometer counts pass through unscaled.
  c.gyro.scale = 1.0f / 900;
  c.accel.scale = 1.0f;
  c.mag.scale = 0.0625f;
  return c;
}

BNO055::~BNO055() {}

BNO055_Resources& BNO055::state() {
  // A closed port counts as not initialised, so reads after Shutdown fail here before reaching the
  // bus.
  if (!res_ || res_->busFd == -1) throw std::runtime_error("BNO055: not initialised");
  return *res_;
}

uint8_t BNO055::ReadRegister(uint8_t reg) {
  uint8_t value = 0;
  // One-byte block read: its failure is not confused with a register holding 0xFF.
  if (Util::I2C::ReadBytes(state().busFd, config_->settings.i2c_address, reg, 1, &value) != 1) {
    throw std::runtime_error("KorvaIMU BNO055: Couldn't read register " + std::to_string(reg));
  }
  return value;
}

void BNO055::WriteRegister(uint8_t reg, uint8_t value) {
  // Uses res_ without a test, so the caller must know the port is open; the calibration methods
  // call state() first for this reason.
  Util::I2C::WriteByte(res_->busFd, config_->settings.i2c_address, reg, value);
}

void BNO055::ReadBlock(uint8_t reg, size_t count, int16_t* values, uint8_t* raw, const char* what) {
  // Two bytes per value, so raw must hold count * 2 bytes and count may not exceed 127, the most
  // that fits the one-byte length.
  const unsigned char n = static_cast<unsigned char>(count * 2);
  // Everything is fetched in one transfer, which keeps the axes of a sample together. A short read
  // throws before values is changed.
  if (Util::I2C::ReadBytes(state().busFd, config_->settings.i2c_address, reg, n, raw) != n) {
    throw std::runtime_error(std::string("KorvaIMU BNO055: Couldn't read ") + what + " from pin " +
                             std::to_string(reg));
  }
  // Low byte first, with the cast restoring the sign: bytes 0x10, 0xFF make 0xFF10, which is -240.
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<int16_t>(raw[2 * i + 1] << 8 | raw[2 * i]);
}

void BNO055::Vec3(uint8_t reg, int16_t* v, uint8_t* raw, float scale, const char* what,
                  KorvaIO::FloatVec3Response& response) {
  // Throws on failure, so the response axes are set only from a complete read.
  ReadBlock(reg, 3, v, raw, what);
  response.x = v[0] * scale;
  response.y = v[1] * scale;
  response.z = v[2] * scale;
}

bool BNO055::Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        const auto& cfg = dynamic_cast<const BNO055_Config&>(config);
        // The placement indexes axis_remap_table in Start. Testing it before the old port is
        // closed means a refused config leaves a running device as it was.
        if (cfg.settings.placement > 7) {
          throw std::runtime_error("BNO055: placement must be 0 to 7, got " + std::to_string(cfg.settings.placement));
        }
        // A repeated Init starts over: the earlier descriptor is given back.
        if (res_ && res_->busFd != -1) {
          Util::I2C::Close(res_->busFd);
          res_->busFd = -1;
        }
        // Must be stored before Start, because the register helpers take the chip address from
        // config_.
        config_ = std::make_shared<BNO055_Config>(cfg);
        res_ = std::make_shared<BNO055_Resources>();
        const int fd = Util::I2C::Init(cfg.settings.i2c_bus);
        if (fd == -1) throw std::runtime_error("i2c_init failed to return valid port");
        res_->busFd = fd;
        try {
          Start(cfg);
        } catch (...) {
          // A device that did not start holds nothing open.
          Util::I2C::Close(res_->busFd);
          res_->busFd = -1;
          throw;
        }
      },
      response);
}

void BNO055::Start(const BNO055_Config& cfg) {
  const int fd = res_->busFd;
  uint8_t id = 255;
  // A failed read is swallowed so that id stays 255 and the error below reports it like a wrong
  // chip.
  try {
    id = ReadRegister(kRegChipId);
  } catch (const std::runtime_error&) {
  }
  if (id != kChipId) throw std::runtime_error("error reading the chip ID! " + std::to_string(id));

  SleepMs(100);
  // Config mode comes first because the chip takes its settings there; the pauses let each change
  // settle before the next write.
  WriteRegister(kRegOprMode, kModeConfig);
  SleepMs(100);
  WriteRegister(kRegPage, 0);
  SleepMs(10);
  WriteRegister(kRegPowerMode, 0x00);
  SleepMs(10);
  // Each placement has two bytes: the axis mapping, then the axis signs.
  const uint8_t* remap = axis_remap_table[cfg.settings.placement];
  WriteRegister(kRegAxisMap, remap[0]);
  SleepMs(10);
  WriteRegister(kRegAxisSign, remap[1]);
  SleepMs(10);
  // The magnetometer setting is on page 1. On page 0 the same address 0x09 is the high byte of the
  // accelerometer's first axis.
  WriteRegister(kRegPage, 1);
  SleepMs(10);
  const uint8_t mag_config = ReadRegister(kRegMagConfig);
  // Clears bits 5 and 6 and keeps the others: 0x6D becomes 0x0D.
  WriteRegister(kRegMagConfig, static_cast<uint8_t>(mag_config & ~0x60));
  SleepMs(10);
  // Back to page 0, where the remaining setup registers and all the readings are.
  WriteRegister(kRegPage, 0);
  SleepMs(10);
  WriteRegister(kRegSysTrigger, 0);
  SleepMs(10);
  WriteRegister(kRegOprMode, kModeMagOnly);
  SleepMs(1000);  // magnetometer warm-up
  uint8_t discard[6];
  // The first sample after warm-up is thrown away; its content is not used.
  Util::I2C::ReadBytes(fd, cfg.settings.i2c_address, 0x0E, 6, discard);
  SleepMs(50);
  // Returns to config mode before calibration values are written and the final mode is chosen.
  WriteRegister(kRegOprMode, kModeConfig);
  SleepMs(100);

  if (has_calibration_data && calibration_data.size() == kCalibrationSize) {
    KorvaIO::VoidResponse load;
    LoadCalibrationData(load);
    std::cout << "Calibration values recovered" << std::endl;
  } else {
    std::cout << "Calibration values not found" << std::endl;
  }
  // The operating mode is written last, since the steps before it, including the calibration load,
  // leave the chip in config mode.
  WriteRegister(kRegOprMode, cfg.settings.operation_mode);
  SleepMs(1000);
  std::cout << "Init done" << std::endl;
}

bool BNO055::Ping(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        // Stands outside the retry loop, so a device that was never started fails at once instead
        // of waiting out the timeout.
        state();
        // Timed on the steady clock: a wall clock set meanwhile neither stretches nor cuts the wait.
        const auto start = std::chrono::steady_clock::now();
        // Tries about every 50 ms until the ID matches. With a timeout of 0 the loop never runs
        // and the ping fails.
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(config_->settings.ping_timeout_ms)) {
          // A failed read counts as not ready yet, so a chip that is still restarting gets more
          // attempts.
          try {
            if (ReadRegister(kRegChipId) == kChipId) return;
          } catch (const std::exception&) {
          }
          SleepMs(50);
        }
        throw std::runtime_error("BNO055 ping timeout or incorrect chip ID");
      },
      response);
}

bool BNO055::ReadTemperature(KorvaIO::ValueResponse<float>& response) {
  return Util::Func::SafeCall([&]() { response.value = ReadRegister(kRegTemperature); }, response);
}

bool BNO055::ReadAccel(KorvaIO::FloatVec3Response& response) {
  return Util::Func::SafeCall(
      [&]() { Vec3(0x08, state().accel, res_->accel_raw, config_->accel.scale, "accelerometer", response); }, response);
}

bool BNO055::ReadGyro(KorvaIO::FloatVec3Response& response) {
  return Util::Func::SafeCall(
      [&]() { Vec3(0x14, state().gyro, res_->gyro_raw, config_->gyro.scale, "gyroscope", response); }, response);
}

bool BNO055::ReadLinAccel(KorvaIO::FloatVec3Response& response) {
  return Util::Func::SafeCall(
      [&]() {
        // Shares the accelerometer's scale, so changing that setting affects both readings.
        Vec3(0x28, state().lin_accel, res_->lin_accel_raw, config_->accel.scale, "linear accelerometer", response);
      },
      response);
}

bool BNO055::ReadMag(KorvaIO::FloatVec3Response& response) {
  return Util::Func::SafeCall(
      [&]() { Vec3(0x0E, state().mag, res_->mag_raw, config_->mag.scale, "magnetometer", response); }, response);
}

bool BNO055::ReadEuler(KorvaIO::FloatVec3Response& response) {
  // The chip delivers heading, roll and pitch in that order, so they arrive as x, y and z.
  return Util::Func::SafeCall(
      [&]() { Vec3(0x1A, state().euler, res_->euler_raw, config_->settings.euler_scale, "euler values", response); },
      response);
}

bool BNO055::ReadQuaternion(KorvaIO::FloatVec4Response& response) {
  return Util::Func::SafeCall(
      [&]() {
        int16_t* q = state().quaternion;
        ReadBlock(0x20, 4, q, res_->quaternion_raw, "quaternion values");
        const float s = config_->settings.quaternion_scale;
        // The first count is the scalar part, so w is filled before x, y and z.
        response.w = q[0] * s;
        response.x = q[1] * s;
        response.y = q[2] * s;
        response.z = q[3] * s;
      },
      response);
}

bool BNO055::GetCalibrationStatus(uint8_t& system, uint8_t& gyro, uint8_t& accel, uint8_t& mag,
                                  KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        // Four two-bit levels from 0 to 3 share one byte: 0x33 gives system 0, gyro 3, accel 0,
        // mag 3. If the read fails, the caller's four values stay unchanged.
        const uint8_t s = ReadRegister(kRegCalibStatus);
        system = (s >> 6) & 3;
        gyro = (s >> 4) & 3;
        accel = (s >> 2) & 3;
        mag = s & 3;
      },
      response);
}

bool BNO055::StartMagnetometerCalibration(KorvaIO::VoidResponse& response) {
  std::cout << "Starting magnetometer calibration. Move the sensor in a figure-eight motion." << std::endl;
  const auto start = std::chrono::steady_clock::now();
  // Blocks the caller. The time is tested after the status read, so at least one attempt is made,
  // and the loop ends within about half a second of the ten seconds plus the read time.
  while (true) {
    uint8_t sys = 0, gyro = 0, accel = 0, mag = 0;
    // A status that cannot be read is no calibration: keep trying until the time is up, and
    // report the failed read if it was the last word.
    const bool read = GetCalibrationStatus(sys, gyro, accel, mag, response);
    if (read && mag == 3) {
      std::cout << "Magnetometer calibrated!" << std::endl;
      return true;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
      std::cerr << "Magnetometer calibration timeout!" << std::endl;
      return read;
    }
    SleepMs(500);
  }
}

bool BNO055::SaveCalibrationData(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        state();
        WriteRegister(kRegPage, 0);
        SleepMs(10);
        // Bytes are gathered in a local buffer, so a read failing halfway leaves the earlier
        // calibration data intact.
        std::vector<uint8_t> bytes(kCalibrationSize);
        try {
          // Reads kCalibrationSize consecutive registers one by one, starting at 0x55.
          for (size_t i = 0; i < kCalibrationSize; ++i) bytes[i] = ReadRegister(static_cast<uint8_t>(kRegOffsets + i));
        } catch (const std::exception&) {
          throw std::runtime_error("BNO055: Couldn't read the calibration data");
        }
        calibration_data = bytes;
        WriteRegister(kRegPage, 0);
        SleepMs(10);
        std::cout << "Calibration data saved!" << std::endl;
      },
      response);
}

bool BNO055::LoadCalibrationData(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        state();
        // Tested before the first write, so data of the wrong size never changes the chip's mode
        // or offsets.
        if (calibration_data.size() != kCalibrationSize) {
          std::cerr << "Invalid calibration data size!" << std::endl;
          throw std::runtime_error("Invalid calibration data size!");
        }
        // Offsets are written in config mode, and the chip is still in it on return; Start writes
        // the operating mode after this call.
        WriteRegister(kRegOprMode, kModeConfig);
        SleepMs(100);
        WriteRegister(kRegPage, 0);
        SleepMs(10);
        for (size_t i = 0; i < kCalibrationSize; ++i) {
          WriteRegister(static_cast<uint8_t>(kRegOffsets + i), calibration_data[i]);
          SleepMs(10);
        }
        WriteRegister(kRegPage, 0);
        SleepMs(10);
        std::cout << "Calibration data restored!" << std::endl;
      },
      response);
}

void BNO055::Shutdown() {
  try {
    // A second Shutdown ends here without touching the bus.
    if (!res_ || res_->busFd == -1) {
      std::cerr << "BNO055: I2C port already closed or not initialized." << std::endl;
      return;
    }
    std::cout << "BNO055: Switching to CONFIG mode before shutdown..." << std::endl;
    // Both register writes need the open port, so they come before Close, each with time to take
    // effect.
    WriteRegister(kRegOprMode, kModeConfig);
    SleepMs(500);
    WriteRegister(kRegSysTrigger, 0x20);
    SleepMs(500);
    Util::I2C::Close(res_->busFd);
    // Makes state() refuse later reads and keeps the destructor from closing the port again.
    res_->busFd = -1;
    SleepMs(500);
    std::cout << "BNO055: I2C port closed successfully." << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "BNO055: Error during shutdown: " << e.what() << std::endl;
  }
}

bool BNO055::get_BNO055_config(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t& first, uint8_t& second,
                               uint8_t& third) {
  // The limits guard the table lookups below. An index outside them, such as a = 4, returns false
  // and leaves the three outputs untouched.
  if (a > 3 || b > 3 || c > 4 || d > 5) return false;
  // Two table entries are merged into one byte by OR; the other outputs take one entry each.
  first = static_cast<uint8_t>(T1[a] | T2[b]);
  second = T3[c];
  third = T4[d];
  return true;
}

}  // namespace KorvaIO::IMU
