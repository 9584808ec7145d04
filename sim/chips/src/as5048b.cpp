/*
 * Answers angle reads from the magnet position and the zero the program has written to registers
 * 22 and 23, worked out afresh for each byte read. Angle, magnitude and zero are split alike:
 * upper eight bits first, lower six second.
 */
#include "korva/sim/chips/as5048b.hpp"

namespace korva::sim {

AS5048BChip::AS5048BChip() {
  set(251, 0x01);  // offset compensation finished
  set_magnitude(4000);
  set_gain(0x80);
}

void AS5048BChip::set_position(uint16_t counts) {
  const auto held = hold();
  position_ = counts & 0x3FFF;
}

void AS5048BChip::set_magnitude(uint16_t counts) {
  const auto held = hold();
  set(252, static_cast<uint8_t>((counts >> 6) & 0xFF));
  set(253, static_cast<uint8_t>(counts & 0x3F));
}

uint16_t AS5048BChip::zero() const { return static_cast<uint16_t>(get(22) << 6 | (get(23) & 0x3F)); }

uint8_t AS5048BChip::on_read(uint8_t reg) {
  if (reg == 254 || reg == 255) {
    // The mask wraps a negative difference: position 10 with zero 20 gives 16374.
    const uint16_t angle = static_cast<uint16_t>((position_ - zero()) & 0x3FFF);
    return reg == 254 ? static_cast<uint8_t>(angle >> 6) : static_cast<uint8_t>(angle & 0x3F);
  }
  return regs_[reg];
}

void AS5048BChip::on_write(uint8_t reg, uint8_t value) {
  if (reg == 23) value &= 0x3F;
  if (reg >= 250) return;  // read-only
  regs_[reg] = value;
}

}  // namespace korva::sim
