// Bosch BME680 temperature, pressure, humidity and gas sensor on I2C (address 0x76), through
// the BME680 driver calls; one forced measurement per reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ENV/Base.hpp"
#include "bme680.h"

namespace KorvaIO::ENV {

struct BME680_DeviceSettings {
  std::string i2c_bus;
  bool warnings_as_errors;
};

struct BME680_SensorSettings {
  int8_t ambient_temperature;
  uint8_t temperature_oversampling;
  uint8_t pressure_oversampling;
  uint8_t humidity_oversampling;
  uint16_t gas_samples;
  uint16_t heater_duration;          // ms per gas measurement
  uint16_t heater_temperature_odd;   // degrees C, measurements 1, 3, 5, ...
  uint16_t heater_temperature_even;  // degrees C, measurements 0, 2, 4, ...
};

class BME680_Config : public KorvaIO::ENV::ConfigBase {
 public:
  BME680_DeviceSettings device;
  BME680_SensorSettings sensor;

  static BME680_Config Default();
};

struct BME680_Resources {
  int busFd;
  bme680_dev driverDevice;
  bme680_field_data fieldData;
  uint16_t measureDuration;
};

extern std::vector<std::shared_ptr<BME680_Resources>> _bme680_resources;

// Bus callbacks of the driver; the device id is the index of the bus in the device table.
int8_t bme_read(unsigned char dev_id, unsigned char reg, unsigned char* data, unsigned short len);
int8_t bme_write(unsigned char dev_id, unsigned char reg, unsigned char* data, unsigned short len);
void bme_delay(unsigned int ms);

// Throws "<text> Error code: <status>" for an error, or a warning when warnings count.
void _checkResult(int status, bool warnings_as_errors, std::string text);

class BME680 : public KorvaIO::ENV::Base {
 public:
  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  bool Ping(KorvaIO::VoidResponse& response) override;
  ~BME680() override {}
  bool ReadPressure(KorvaIO::ValueResponse<float>& response) override;
  bool ReadTemperature(KorvaIO::ValueResponse<float>& response) override;
  bool ReadHumidity(KorvaIO::ValueResponse<float>& response) override;
  bool ReadTPH(KorvaIO::ArrayResponse<float, 3>& response) override;
  bool SelfTest(KorvaIO::VoidResponse& response);
  // Ratio of the mean resistance of measurements 3 and 5 to that of measurement 4.
  bool ReadGasResistance(KorvaIO::ValueResponse<float>& response);

  std::shared_ptr<BME680_Config> Configuration;

 private:
  BME680_Resources& state();
  void CheckChipId();
  void Measure();
  bool initialised_ = false;
};

}  // namespace KorvaIO::ENV
