// AS5048B model: the magnet's position in counts; the angle registers report it minus the
// zero-position registers, modulo one turn, as the chip does.
#pragma once

#include <cstdint>

#include <korva/sim/fake_i2c.hpp>

namespace korva::sim {

class AS5048BChip : public RegisterChip {
 public:
  AS5048BChip();
  void set_position(uint16_t counts);  // 0..16383
  void set_magnitude(uint16_t counts);
  void set_gain(uint8_t gain) { set(250, gain); }
  void set_diagnostics(uint8_t diag) { set(251, diag); }
  uint16_t zero() const;

 protected:
  uint8_t on_read(uint8_t reg) override;
  void on_write(uint8_t reg, uint8_t value) override;

 private:
  uint16_t position_ = 0;
};

}  // namespace korva::sim
