// BME680 model: chip id 0x61 at 0xD0, a calibration set chosen so the compensation is plain
// (temperature = adc / 16384, pressure = 1048576 - adc, humidity = adc / 256), and forced
// measurements that fill the field registers from the physical values the test sets. Gas
// measurements (run-gas on) take their resistances from a list, one per measurement.
#pragma once

#include <cstdint>
#include <vector>

#include <korva/sim/fake_i2c.hpp>

namespace korva::sim {

class BME680Chip : public RegisterChip {
 public:
  BME680Chip();
  void set_climate(double celsius, double pascal, double percent);
  void set_gas(std::vector<double> ohms) {
    const auto held = hold();
    gas_ = std::move(ohms);
  }
  void set_new_data(bool fresh) {
    const auto held = hold();
    fresh_ = fresh;
  }
  // The heater resistance register at each gas measurement.
  std::vector<uint8_t> heater_codes() const {
    const auto held = hold();
    return heater_codes_;
  }
  int measurements() const {
    const auto held = hold();
    return measurements_;
  }

 protected:
  void on_write(uint8_t reg, uint8_t value) override;

 private:
  void Measure();
  uint32_t adc_t_ = 0, adc_p_ = 0;
  uint16_t adc_h_ = 0;
  std::vector<double> gas_;
  std::vector<uint8_t> heater_codes_;
  int measurements_ = 0;
  size_t gas_done_ = 0;
  bool fresh_ = true;
};

}  // namespace korva::sim
