#include "korva/sim/chips/bno055.hpp"

namespace korva::sim {

BNO055Chip::BNO055Chip() {
  set(0x00, 0xA0);
  set(0x01, 0xFB);  // accelerometer id
  set(0x02, 0x32);  // magnetometer id
  set(0x03, 0x0F);  // gyroscope id
  page1_[0x09] = 0x6D;  // magnetometer config as after reset
}

void BNO055Chip::set_word(uint8_t reg, int16_t value) {
  const auto held = hold();  // both bytes of one value together
  const uint16_t v = static_cast<uint16_t>(value);
  set(reg, static_cast<uint8_t>(v & 0xFF));
  set(static_cast<uint8_t>(reg + 1), static_cast<uint8_t>(v >> 8));
}

uint8_t BNO055Chip::on_read(uint8_t reg) {
  if (reg != 0x07 && regs_[0x07] == 1) return page1_[reg];
  return regs_[reg];
}

void BNO055Chip::on_write(uint8_t reg, uint8_t value) {
  if (reg == 0x07) {
    regs_[0x07] = value & 1;
    return;
  }
  if (regs_[0x07] == 1) {
    page1_[reg] = value;
    return;
  }
  if (reg == 0x3D) modes_.push_back(value);
  if (reg == 0x3F) {
    if (value & 0x20) regs_[0x3D] = 0;  // system reset
    return;
  }
  if (reg <= 0x06 || (reg >= 0x08 && reg <= 0x39)) return;  // ids and data are read-only
  regs_[reg] = value;
}

}  // namespace korva::sim
