/*
 * Runs the accelerometer and gyroscope through the BMI2 driver, which reaches the bus by the
 * callbacks defined here. Init opens the bus, and Start checks the chip, fills the driver record
 * and configures the sensors. Reads then fetch raw counts into the shared resources and scale them
 * to physical units. Inner steps throw on failure, and SafeCall in the public bool methods turns
 * that into false and a message. Init must succeed before any read, because the driver record is
 * filled there.
 */
#include "IMU/devices/BMI270/BMI270.hpp"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "Util/Func.hpp"
#include "Util/I2C.hpp"

namespace KorvaIO::IMU {

BMI270_Resources::~BMI270_Resources() {
  // A descriptor of -1 means closed; Shutdown and a failed Init set it, so the port is not closed
  // a second time here.
  if (busFd != -1) Util::I2C::Close(busFd);
}

namespace {

// These two must match the ranges written in set_accel_gyro_config. Changing a range there alone
// would scale every reading wrongly.
constexpr float kAccelRangeG = 2.0f;
constexpr float kGyroRangeDps = 2000.0f;
constexpr int kBurstMax = 32;  // the i2c-dev block transfers carry at most 32 bytes

// Turns a driver result code into an exception carrying the driver's text, so callers can chain
// driver calls without testing each one.
void Check(int8_t rslt) {
  char text[BMI2_ERROR_TEXT_MAX];
  if (!bmi2_check_error_code__(rslt, text)) throw std::runtime_error(text);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int8_t set_accel_gyro_config(bmi2_dev* dev) {
  bmi2_sens_config config[2];
  config[0].type = BMI2_ACCEL;
  config[1].type = BMI2_GYRO;
  // The current settings are read first, so fields not assigned below go back to the chip
  // unchanged.
  int8_t rslt = bmi270_get_sensor_config(config, 2, dev);
  if (rslt != BMI2_OK) return rslt;
  rslt = bmi2_map_data_int(BMI2_DRDY_INT, BMI2_INT1, dev);
  if (rslt != BMI2_OK) return rslt;
  config[0].cfg.acc.odr = BMI2_ACC_ODR_1600HZ;
  config[0].cfg.acc.range = BMI2_ACC_RANGE_2G;
  config[0].cfg.acc.bwp = BMI2_ACC_NORMAL_AVG4;
  config[0].cfg.acc.filter_perf = BMI2_PERF_OPT_MODE;
  config[1].cfg.gyr.odr = BMI2_GYR_ODR_3200HZ;
  config[1].cfg.gyr.range = BMI2_GYR_RANGE_2000;
  config[1].cfg.gyr.bwp = BMI2_GYR_NORMAL_MODE;
  config[1].cfg.gyr.noise_perf = BMI2_PERF_OPT_MODE;
  config[1].cfg.gyr.ois_range = BMI2_GYR_OIS_2000;
  return bmi270_set_sensor_config(config, 2, dev);
}

}  // namespace

int8_t bmi2_i2c_read(uint8_t reg_addr, uint8_t* data, uint32_t len, void* intf_ptr) {
  auto* res = static_cast<BMI270_Resources*>(intf_ptr);
  if (!res || res->busFd == -1) return -1;
  // Long reads go out in pieces with the register address moving along: 70 bytes become 32, 32 and
  // 6. A zero length succeeds without touching the bus.
  while (len > 0) {
    const unsigned char n = static_cast<unsigned char>(len > kBurstMax ? kBurstMax : len);
    if (Util::I2C::ReadBytes(res->busFd, res->i2c_address, reg_addr, n, data) != n) return -1;
    data += n;
    len -= n;
    reg_addr = static_cast<uint8_t>(reg_addr + n);
  }
  return 0;
}

int8_t bmi2_i2c_write(uint8_t reg_addr, const uint8_t* data, uint32_t len, void* intf_ptr) {
  auto* res = static_cast<BMI270_Resources*>(intf_ptr);
  // Writes are not split: more than 32 bytes is refused. Start gives the driver the same limit in
  // read_write_len.
  if (!res || res->busFd == -1 || len > kBurstMax) return -1;
  if (Util::I2C::WriteBytes(res->busFd, res->i2c_address, reg_addr, static_cast<unsigned char>(len), data) != 0) {
    return -1;
  }
  return 0;
}

void bmi2_delay_us(uint32_t period, void*) { std::this_thread::sleep_for(std::chrono::microseconds(period)); }

float lsb_to_mps2(int16_t val, float g_range, uint8_t bit_width) {
  // Half of the full count span is the positive full scale: 16 bits give 32768, so a count of
  // 16384 at 2 g becomes 1 g, or 9.80665.
  const float half_scale = static_cast<float>(1u << bit_width) * 0.5f;
  return val * 9.80665f * g_range / half_scale;
}

float lsb_to_dps(int16_t val, float dps, uint8_t bit_width) {
  // Same scaling in degrees per second: with 16 bits and a 2000 range, a count of 16384 becomes
  // 1000.
  const float half_scale = static_cast<float>(1u << bit_width) * 0.5f;
  return (dps / half_scale) * val;
}

BMI270_Resources& BMI270::state() {
  // Tests only that a record exists. After Shutdown the record is still there, and driver calls
  // fail because the callbacks refuse a descriptor of -1.
  if (!res_) throw std::runtime_error("BMI270: not initialised");
  return *res_;
}

bool BMI270::Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        // A config of another type throws here, before the earlier port is touched.
        const auto& cfg = dynamic_cast<const BMI270_Config&>(config);
        // A repeated Init starts over: the earlier descriptor is given back.
        if (res_ && res_->busFd != -1) {
          Util::I2C::Close(res_->busFd);
          res_->busFd = -1;
        }
        config_ = std::make_shared<BMI270_Config>(cfg);
        // A fresh record drops all earlier driver state. Copies of the device made before keep the
        // old record, now marked closed.
        res_ = std::make_shared<BMI270_Resources>();
        res_->i2c_address = cfg.settings.i2c_address;
        res_->busFd = Util::I2C::Init(cfg.settings.i2c_bus);
        if (res_->busFd == -1) throw std::runtime_error("BMI270: i2c_init failed to return valid port");

        try {
          Start(cfg);
        } catch (...) {
          // A device that did not start holds nothing open.
          Util::I2C::Close(res_->busFd);
          res_->busFd = -1;
          // Rethrown so that SafeCall reports the original cause.
          throw;
        }
      },
      response);
}

void BMI270::Start(const BMI270_Config& cfg) {
  // 255 is not the expected ID, so a read that delivers nothing fails the test below and shows 255
  // in the message.
  uint8_t id = 255;
  Util::I2C::ReadBytes(res_->busFd, cfg.settings.i2c_address, 0x00, 1, &id);
  if (id != BMI270_CHIP_ID) throw std::runtime_error("BMI270: Error reading the chip ID! " + std::to_string(id));

  bmi2_dev& dev = res_->dev;
  // The callbacks get this raw pointer back. It stays valid because the driver record lives inside
  // the very object it points to.
  dev.intf_ptr = res_.get();
  dev.intf = BMI2_I2C_INTF;
  dev.read_write_len = kBurstMax;
  // With a null pointer the driver uploads its own built-in configuration image.
  dev.config_file_ptr = nullptr;
  dev.read = bmi2_i2c_read;
  dev.write = bmi2_i2c_write;
  dev.delay_us = bmi2_delay_us;

  // Order matters: bmi270_init resets the chip and loads the image, so settings and sensor enables
  // made earlier would be lost.
  Check(bmi270_init(&dev));
  Check(set_accel_gyro_config(&dev));
  res_->sensor_data = {};
  Check(bmi270_sensor_enable(res_->sensor_list, 3, &dev));
  Check(bmi2_get_int_status(&res_->int_status, &dev));
}

bool BMI270::Ping(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        BMI270_Resources& res = state();
        uint8_t id = 255;
        // Asks the chip directly, not through the driver; both a full one-byte read and the right
        // ID are needed.
        if (Util::I2C::ReadBytes(res.busFd, config_->settings.i2c_address, 0x00, 1, &id) != 1 || id != BMI270_CHIP_ID) {
          throw std::runtime_error("ping failed");
        }
      },
      response);
}

void BMI270::ReadSample(bool require_ready) {
  BMI270_Resources& res = state();
  if (require_ready) {
    Check(bmi2_get_int_status(&res.int_status, &res.dev));
    // Both ready bits are required, even when the caller wants one sensor, because the call below
    // fetches both. A status of 32768 has only the accelerometer bit set and is refused.
    if ((res.int_status & BMI2_ACC_DRDY_INT_MASK) == 0 || (res.int_status & BMI2_GYR_DRDY_INT_MASK) == 0) {
      throw std::runtime_error("Device not ready. Internal status " + std::to_string(res.int_status));
    }
  }
  Check(bmi2_get_sensor_data(&res.sensor_data, &res.dev));
}

bool BMI270::ReadAccel(KorvaIO::FloatVec3Response& response) {
  return Util::Func::SafeCall(
      [&]() {
        ReadSample(true);
        const auto& a = res_->sensor_data.acc;
        // The driver sets the resolution during bmi270_init.
        const uint8_t bits = res_->dev.resolution;
        response.x = lsb_to_mps2(a.x, kAccelRangeG, bits);
        response.y = lsb_to_mps2(a.y, kAccelRangeG, bits);
        response.z = lsb_to_mps2(a.z, kAccelRangeG, bits);
      },
      response);
}

bool BMI270::ReadGyro(KorvaIO::FloatVec3Response& response) {
  return Util::Func::SafeCall(
      [&]() {
        ReadSample(true);
        const auto& g = res_->sensor_data.gyr;
        const uint8_t bits = res_->dev.resolution;
        response.x = lsb_to_dps(g.x, kGyroRangeDps, bits);
        response.y = lsb_to_dps(g.y, kGyroRangeDps, bits);
        response.z = lsb_to_dps(g.z, kGyroRangeDps, bits);
      },
      response);
}

bool BMI270::ReadAccelGyro(KorvaIO::ArrayResponse<float, 6>& response) {
  return Util::Func::SafeCall(
      [&]() {
        // Without the ready test this can return the same sample twice. Values 0 to 2 are
        // acceleration in m/s², 3 to 5 rotation in degrees per second.
        ReadSample(false);
        const auto& d = res_->sensor_data;
        const uint8_t bits = res_->dev.resolution;
        response.value = {lsb_to_mps2(d.acc.x, kAccelRangeG, bits), lsb_to_mps2(d.acc.y, kAccelRangeG, bits),
                          lsb_to_mps2(d.acc.z, kAccelRangeG, bits), lsb_to_dps(d.gyr.x, kGyroRangeDps, bits),
                          lsb_to_dps(d.gyr.y, kGyroRangeDps, bits), lsb_to_dps(d.gyr.z, kGyroRangeDps, bits)};
      },
      response);
}

bool BMI270::ReadTemperature(KorvaIO::ValueResponse<float>& response) {
  return Util::Func::SafeCall(
      [&]() {
        BMI270_Resources& res = state();
        uint8_t b[2];
        Check(bmi2_get_regs(0x22, b, 2, &res.dev));
        // Low byte comes first, and the cast restores the sign: bytes 0x00, 0xFE make -512, which
        // is 22.0. Zero stands for 23 degrees, and 512 counts make one degree.
        response.value = static_cast<int16_t>(b[1] << 8 | b[0]) / 512.0f + 23.0f;
      },
      response);
}

void BMI270::Shutdown() {
  try {
    if (!res_ || res_->busFd == -1) {
      std::cerr << "[BMI270 Shutdown] I2C port already closed or not initialized." << std::endl;
      return;
    }
    std::cout << "[BMI270 Shutdown] Stopping sensors and closing I2C port..." << std::endl;
    const uint8_t sensors[3] = {BMI2_ACCEL, BMI2_GYRO, BMI2_TEMP};
    // Needs the port, so it comes before Close. A failure is only logged, and the port is still
    // closed.
    const int8_t rslt = bmi270_sensor_disable(sensors, 3, &res_->dev);
    if (rslt != BMI2_OK) {
      std::cerr << "[BMI270 Shutdown] Failed to disable sensors! Error code: " << static_cast<int>(rslt) << std::endl;
    } else {
      std::cout << "[BMI270 Shutdown] Sensors disabled successfully." << std::endl;
    }
    SleepMs(500);
    Util::I2C::Close(res_->busFd);
    // Marks the port closed for the destructor, the driver callbacks and a repeated Shutdown.
    res_->busFd = -1;
    SleepMs(500);
    std::cout << "[BMI270 Shutdown] I2C port closed successfully." << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "[BMI270 Shutdown] Error during shutdown: " << e.what() << std::endl;
  }
}

}  // namespace KorvaIO::IMU
