/*
 * Turns the climate a test sets into raw ADC counts, which reach the field registers only when a
 * write to 0x74 starts a forced measurement. Until then a program keeps reading the previous
 * field. The measurement completes inside that register write, so the new field is there at the
 * next read.
 */
#include "korva/sim/chips/bme680.hpp"

#include <cmath>

namespace korva::sim {

BME680Chip::BME680Chip() {
  set(0xD0, 0x61);
  set(0x8A, {0x00, 0x14});  // par_t2 5120
  set(0x8E, {0x6A, 0x18});  // par_p1 6250
  set(0xE1, 0x40);          // par_h2 1024
  set_climate(25.0, 101325.0, 50.0);
}

void BME680Chip::set_climate(double celsius, double pascal, double percent) {
  const auto held = hold();
  // 25 degrees becomes 409600 (0x64000), which Measure() stores as 0x64, 0x00, 0x00.
  adc_t_ = static_cast<uint32_t>(std::lround(celsius * 16384));
  adc_p_ = static_cast<uint32_t>(std::lround(1048576 - pascal));
  adc_h_ = static_cast<uint16_t>(std::lround(percent * 256));
}

void BME680Chip::on_write(uint8_t reg, uint8_t value) {
  if (reg == 0xE0) {
    if (value == 0xB6)
      for (uint8_t r : {0x5A, 0x64, 0x71, 0x72, 0x74, 0x75}) regs_[r] = 0;
    return;
  }
  if (reg == 0xD0 || (reg >= 0x1D && reg <= 0x2B)) return;  // read-only
  regs_[reg] = value;
  if (reg == 0x74 && (value & 0x03) == 0x01) Measure();
}

void BME680Chip::Measure() {
  ++measurements_;
  regs_[0x74] &= 0xFC;  // back to sleep when done
  // The old readings stay in place and only the new-data bit drops; the measurement still counts.
  if (!fresh_) {
    regs_[0x1D] &= 0x7F;
    return;
  }
  regs_[0x1D] = 0x80;
  regs_[0x1E] = static_cast<uint8_t>(measurements_);
  regs_[0x1F] = static_cast<uint8_t>(adc_p_ >> 12);
  regs_[0x20] = static_cast<uint8_t>(adc_p_ >> 4);
  regs_[0x21] = static_cast<uint8_t>((adc_p_ & 0x0F) << 4);
  regs_[0x22] = static_cast<uint8_t>(adc_t_ >> 12);
  regs_[0x23] = static_cast<uint8_t>(adc_t_ >> 4);
  regs_[0x24] = static_cast<uint8_t>((adc_t_ & 0x0F) << 4);
  regs_[0x25] = static_cast<uint8_t>(adc_h_ >> 8);
  regs_[0x26] = static_cast<uint8_t>(adc_h_ & 0xFF);
  regs_[0x2A] = 0;
  regs_[0x2B] = 0;
  if (!(regs_[0x71] & 0x10)) return;
  heater_codes_.push_back(regs_[0x5A]);
  const double ohms = gas_.empty() ? 20000.0 : gas_[gas_done_ % gas_.size()];
  ++gas_done_;
  // Ranges whose correction factors are zero (18 to 25 kOhm fit range 9): resistance = 8e6 / (2^range * ((adc - 512) / 1340 + 1)).
  for (int range : {0, 1, 2, 3, 6, 9, 12, 14, 15}) {
    const double x = 8e6 / (std::ldexp(1.0, range) * ohms);
    // For 20000 ohms, range 6 gives 7547, too large; range 9 gives 219, stored as 0x36 and 0xF9.
    const long adc = std::lround((x - 1) * 1340 + 512);
    // When no range fits, both gas registers keep the zeros set above.
    if (adc < 0 || adc > 1023) continue;
    regs_[0x2A] = static_cast<uint8_t>(adc >> 2);
    regs_[0x2B] = static_cast<uint8_t>((adc & 3) << 6 | 0x20 | 0x10 | range);
    return;
  }
}

}  // namespace korva::sim
