#include "korva/sim/chips/bmi270.hpp"

namespace korva::sim {

BMI270Chip::BMI270Chip(size_t image_size) : image_size_(image_size) {
  set(0x00, 0x24);
  set(0x7C, 0x03);  // advanced power save on after reset
  set_data_ready(true, true);
}

void BMI270Chip::set_word(uint8_t reg, int16_t v) {
  const auto held = hold();  // both bytes of one value together
  const uint16_t u = static_cast<uint16_t>(v);
  set(reg, static_cast<uint8_t>(u & 0xFF));
  set(static_cast<uint8_t>(reg + 1), static_cast<uint8_t>(u >> 8));
}

void BMI270Chip::set_accel(int16_t x, int16_t y, int16_t z) {
  const auto held = hold();  // one sample, all axes
  set_word(0x0C, x);
  set_word(0x0E, y);
  set_word(0x10, z);
}

void BMI270Chip::set_gyro(int16_t x, int16_t y, int16_t z) {
  const auto held = hold();  // one sample, all axes
  set_word(0x12, x);
  set_word(0x14, y);
  set_word(0x16, z);
}

void BMI270Chip::set_temperature(int16_t count) { set_word(0x22, count); }

void BMI270Chip::set_data_ready(bool accel, bool gyro) {
  const auto held = hold();
  set(0x1D, static_cast<uint8_t>((accel ? 0x80 : 0) | (gyro ? 0x40 : 0)));
  set(0x03, static_cast<uint8_t>((accel ? 0x80 : 0) | (gyro ? 0x40 : 0)));
}

void BMI270Chip::on_write(uint8_t reg, uint8_t value) {
  switch (reg) {
    case 0x7E:
      if (value == 0xB6) {
        uploaded_ = 0;
        regs_[0x21] = 0;
        regs_[0x7D] = 0;
      }
      return;
    case 0x5E:
      // INIT_DATA auto-increments through the image; the pointer stays on the register.
      ++uploaded_;
      --pointer_;
      return;
    case 0x59:
      regs_[0x59] = value;
      if (value == 0x01) regs_[0x21] = (uploaded_ == image_size_ && regs_[0x7C] == 0) ? 0x01 : 0x02;
      if (value == 0x00) uploaded_ = 0;
      return;
    default:
      if (reg < 0x40 && reg != 0x3F) return;  // status and data are read-only
      regs_[reg] = value;
  }
}

}  // namespace korva::sim
