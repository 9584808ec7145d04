// BNO055 model: two register pages selected by register 0x07, chip id 0xA0, calibration
// status and offsets on page 0. Tests put readings into page 0 with set().
#pragma once

#include <cstdint>
#include <vector>

#include <korva/sim/fake_i2c.hpp>

namespace korva::sim {

class BNO055Chip : public RegisterChip {
 public:
  BNO055Chip();
  // A little-endian int16 at reg, reg + 1 (page 0).
  void set_word(uint8_t reg, int16_t value);
  uint8_t page1(uint8_t reg) const {
    const auto held = hold();
    return page1_[reg];
  }
  void set_page1(uint8_t reg, uint8_t value) {
    const auto held = hold();
    page1_[reg] = value;
  }
  // Every mode written to the operation-mode register, in order.
  std::vector<uint8_t> modes() const {
    const auto held = hold();
    return modes_;
  }

 protected:
  uint8_t on_read(uint8_t reg) override;
  void on_write(uint8_t reg, uint8_t value) override;

 private:
  uint8_t page1_[256] = {};
  std::vector<uint8_t> modes_;
};

}  // namespace korva::sim
