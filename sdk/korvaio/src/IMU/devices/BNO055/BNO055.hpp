// Bosch BNO055 nine-axis sensor with on-chip fusion, on I2C.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IMU/Base.hpp"

namespace KorvaIO::IMU {

struct BNO055_DeviceSettings {
  uint8_t i2c_address = 0x28;
  std::string i2c_bus = "/dev/i2c-0";
  uint8_t placement = 2;  // axis remap row P0..P7
  uint8_t reserved = 0;
  uint8_t operation_mode = 8;
  float euler_scale = 0.0625f;
  float quaternion_scale = 1.0f / 16384;
  int ping_timeout_ms = 1000;
};

// Range and bandwidth are indexes the caller keeps with the configuration; the library
// reads only the scale.
struct BNO055_SensorSettings {
  uint32_t range = 0;
  float scale = 1.0f;
  uint32_t bandwidth = 0;
  uint32_t power_mode = 0;
};

struct BNO055_MagSettings {
  uint32_t rate = 0;
  float scale = 0.0625f;
};

class BNO055_Config : public KorvaIO::IMU::ConfigBase {
 public:
  BNO055_DeviceSettings settings;
  BNO055_SensorSettings gyro;
  BNO055_SensorSettings accel;
  BNO055_MagSettings mag;
  uint8_t reserved = 0;

  static BNO055_Config Default();
};

// The bus goes back when the last copy of the device lets go of its record.
struct BNO055_Resources {
  BNO055_Resources() = default;
  BNO055_Resources(const BNO055_Resources&) = delete;
  BNO055_Resources& operator=(const BNO055_Resources&) = delete;
  ~BNO055_Resources();

  int busFd = -1;
  int16_t accel[3] = {};
  uint8_t accel_raw[6] = {};
  int16_t gyro[3] = {};
  uint8_t gyro_raw[6] = {};
  int16_t lin_accel[3] = {};
  uint8_t lin_accel_raw[6] = {};
  int16_t mag[3] = {};
  uint8_t mag_raw[6] = {};
  int16_t euler[3] = {};
  uint8_t euler_raw[6] = {};
  int16_t quaternion[4] = {};
  uint8_t quaternion_raw[8] = {};
};

class BNO055 : public KorvaIO::IMU::Base {
 public:
  static constexpr size_t kCalibrationSize = 22;

  BNO055() = default;
  ~BNO055() override;

  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  bool Ping(KorvaIO::VoidResponse& response) override;
  bool ReadTemperature(KorvaIO::ValueResponse<float>& response) override;
  bool ReadAccel(KorvaIO::FloatVec3Response& response) override;
  bool ReadGyro(KorvaIO::FloatVec3Response& response) override;
  bool ReadLinAccel(KorvaIO::FloatVec3Response& response);
  bool ReadMag(KorvaIO::FloatVec3Response& response);
  bool ReadEuler(KorvaIO::FloatVec3Response& response);
  bool ReadQuaternion(KorvaIO::FloatVec4Response& response);
  bool GetCalibrationStatus(uint8_t& system, uint8_t& gyro, uint8_t& accel, uint8_t& mag,
                            KorvaIO::VoidResponse& response);
  bool StartMagnetometerCalibration(KorvaIO::VoidResponse& response);
  // Reads the 22 offset bytes into calibration_data; a failed read keeps the old contents.
  bool SaveCalibrationData(KorvaIO::VoidResponse& response);
  // Writes calibration_data into the chip (left in configuration mode); refuses any size but 22.
  bool LoadCalibrationData(KorvaIO::VoidResponse& response);
  void Shutdown();
  bool get_BNO055_config(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t& first, uint8_t& second,
                         uint8_t& third);

  const uint8_t axis_remap_table[8][2] = {{0x21, 0x04}, {0x24, 0x00}, {0x24, 0x06}, {0x21, 0x02},
                                          {0x24, 0x03}, {0x21, 0x01}, {0x21, 0x07}, {0x24, 0x05}};
  std::vector<uint8_t> calibration_data = std::vector<uint8_t>(1, 0);
  bool has_calibration_data = false;

 private:
  const uint8_t T1[4] = {0x00, 0x04, 0x08, 0x0C};
  const uint8_t T2[4] = {0x00, 0x10, 0x20, 0x30};
  const uint8_t T3[5] = {0x00, 0x08, 0x10, 0x18, 0x20};
  const uint8_t T4[6] = {0x28, 0x00, 0x08, 0x10, 0x18, 0x20};

  std::shared_ptr<BNO055_Config> config_;
  std::shared_ptr<BNO055_Resources> res_;

  BNO055_Resources& state();
  void Start(const BNO055_Config& cfg);
  uint8_t ReadRegister(uint8_t reg);  // throws on a failed transfer
  void WriteRegister(uint8_t reg, uint8_t value);
  void ReadBlock(uint8_t reg, size_t count, int16_t* values, uint8_t* raw, const char* what);
  void Vec3(uint8_t reg, int16_t* values, uint8_t* raw, float scale, const char* what,
            KorvaIO::FloatVec3Response& response);
};

}  // namespace KorvaIO::IMU
