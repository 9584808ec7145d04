// Bosch BMI270 accelerometer and gyroscope on I2C, through the BMI2 driver calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IMU/Base.hpp"
#include "bmi270.h"

namespace KorvaIO::IMU {

struct BMI270_DeviceSettings {
  uint8_t i2c_address = 0x68;
  std::string i2c_bus = "/dev/i2c-0";
  uint8_t reserved = 0;
};

class BMI270_Config : public KorvaIO::IMU::ConfigBase {
 public:
  BMI270_DeviceSettings settings;
  float reserved_a = 1.0f;
  float reserved_b = 1.0f;

  static BMI270_Config Default() { return BMI270_Config(); }
};

// The bus goes back when the last copy of the device lets go of its record.
struct BMI270_Resources {
  BMI270_Resources() = default;
  BMI270_Resources(const BMI270_Resources&) = delete;
  BMI270_Resources& operator=(const BMI270_Resources&) = delete;
  ~BMI270_Resources();

  int busFd = -1;
  bmi2_dev dev{};
  bmi2_sens_data sensor_data{};
  uint16_t int_status = 0;
  uint8_t sensor_list[3] = {BMI2_ACCEL, BMI2_GYRO, BMI2_TEMP};
  uint8_t i2c_address = 0x68;  // where the driver's transfers go
};

// Driver callbacks; intf_ptr is the device's BMI270_Resources. They never throw.
int8_t bmi2_i2c_read(uint8_t reg_addr, uint8_t* data, uint32_t len, void* intf_ptr);
int8_t bmi2_i2c_write(uint8_t reg_addr, const uint8_t* data, uint32_t len, void* intf_ptr);
void bmi2_delay_us(uint32_t period, void* intf_ptr);

float lsb_to_mps2(int16_t val, float g_range, uint8_t bit_width);
float lsb_to_dps(int16_t val, float dps, uint8_t bit_width);

class BMI270 : public KorvaIO::IMU::Base {
 public:
  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  bool Ping(KorvaIO::VoidResponse& response) override;
  ~BMI270() override {}
  bool ReadTemperature(KorvaIO::ValueResponse<float>& response) override;
  // Both fail when no new sample is ready rather than repeating the last one.
  bool ReadAccel(KorvaIO::FloatVec3Response& response) override;
  bool ReadGyro(KorvaIO::FloatVec3Response& response) override;
  // The fast path: one burst read of both sensors, no data-ready test.
  bool ReadAccelGyro(KorvaIO::ArrayResponse<float, 6>& response);
  void Shutdown();

 private:
  BMI270_Resources& state();
  void ReadSample(bool require_ready);
  void Start(const BMI270_Config& cfg);

  std::shared_ptr<BMI270_Config> config_;
  std::shared_ptr<BMI270_Resources> res_;
};

}  // namespace KorvaIO::IMU
