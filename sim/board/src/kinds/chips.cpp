// I2C chip models of sim/chips by the name an i2c entry's "model" key gives. Every model takes
// "registers: {reg: value, ...}" for initial register contents; the others keys are its own.
#include <stdexcept>

#include <korva/sim/board.hpp>
#include <korva/sim/chips/as5048b.hpp>
#include <korva/sim/chips/bme680.hpp>
#include <korva/sim/chips/bmi270.hpp>
#include <korva/sim/chips/bno055.hpp>

namespace {

using korva::sim::board::optional;

template <class Chip>
std::shared_ptr<Chip> with_registers(std::shared_ptr<Chip> chip, const YAML::Node& entry) {
  for (const auto& r : entry["registers"]) {
    const int reg = r.first.as<int>();
    const int value = r.second.as<int>();
    if (reg < 0 || reg > 255 || value < 0 || value > 255) throw std::runtime_error("register or value out of range");
    chip->set(static_cast<uint8_t>(reg), static_cast<uint8_t>(value));
  }
  return chip;
}

// A plain register file.
std::shared_ptr<korva::sim::I2CChip> registers(const YAML::Node& e) {
  return with_registers(std::make_shared<korva::sim::RegisterChip>(), e);
}

// position: magnet position in counts (0..16383).
std::shared_ptr<korva::sim::I2CChip> as5048b(const YAML::Node& e) {
  auto chip = with_registers(std::make_shared<korva::sim::AS5048BChip>(), e);
  chip->set_position(static_cast<uint16_t>(optional<int>(e, "position", 0) & 0x3fff));
  return chip;
}

std::shared_ptr<korva::sim::I2CChip> bno055(const YAML::Node& e) {
  return with_registers(std::make_shared<korva::sim::BNO055Chip>(), e);
}

// image_size: bytes of configuration image that complete the initialisation.
std::shared_ptr<korva::sim::I2CChip> bmi270(const YAML::Node& e) {
  return with_registers(std::make_shared<korva::sim::BMI270Chip>(optional<size_t>(e, "image_size", 8192)), e);
}

std::shared_ptr<korva::sim::I2CChip> bme680(const YAML::Node& e) {
  return with_registers(std::make_shared<korva::sim::BME680Chip>(), e);
}

}  // namespace

KORVA_SIM_BOARD_CHIP(registers, registers)
KORVA_SIM_BOARD_CHIP(AS5048B, as5048b)
KORVA_SIM_BOARD_CHIP(BNO055, bno055)
KORVA_SIM_BOARD_CHIP(BMI270, bmi270)
KORVA_SIM_BOARD_CHIP(BME680, bme680)
