// BMI270 model: chip id 0x24, soft reset, configuration image upload through INIT_CTRL /
// INIT_ADDR / INIT_DATA (initialisation succeeds once a whole image went in), power control,
// sensor configuration registers, data and interrupt status registers set by the test.
#pragma once

#include <cstddef>
#include <cstdint>

#include <korva/sim/fake_i2c.hpp>

namespace korva::sim {

class BMI270Chip : public RegisterChip {
 public:
  explicit BMI270Chip(size_t image_size = 8192);
  void set_accel(int16_t x, int16_t y, int16_t z);
  void set_gyro(int16_t x, int16_t y, int16_t z);
  void set_temperature(int16_t count);
  void set_data_ready(bool accel, bool gyro);
  size_t uploaded() const {
    const auto held = hold();
    return uploaded_;
  }

 protected:
  void on_write(uint8_t reg, uint8_t value) override;

 private:
  void set_word(uint8_t reg, int16_t v);
  size_t image_size_;
  size_t uploaded_ = 0;
};

}  // namespace korva::sim
