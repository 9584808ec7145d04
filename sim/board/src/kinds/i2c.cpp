// kind: i2c. An i2c-dev bus with chip models by name and address:
//
//   - kind: i2c
//     path: /dev/i2c-1
//     chips:
//       - {model: AS5048B, address: 0x40}
//       - {model: registers, address: 0x50, registers: {0x00: 0xA0}}
//
// Publishes the bus as FakeI2CBus under its path and each chip as I2CChip under
// "<path>@0x<address>" (two hex digits, lower case).
#include <cstdio>
#include <stdexcept>

#include <korva/sim/board.hpp>
#include <korva/sim/fake_i2c.hpp>

namespace {

using korva::sim::board::Board;

unsigned trailing_number(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] >= '0' && path[i - 1] <= '9') --i;
  return i == path.size() ? 0 : static_cast<unsigned>(std::stoul(path.substr(i)));
}

void make(const YAML::Node& entry, Board& board) {
  const auto path = korva::sim::board::required<std::string>(entry, "path");
  auto bus = std::make_shared<korva::sim::FakeI2CBus>();
  bus->set_recording(false);  // the program's board: nobody reads the transaction log
  for (const auto& c : entry["chips"]) {
    const auto model = korva::sim::board::required<std::string>(c, "model");
    const int address = korva::sim::board::required<int>(c, "address");
    if (address < 0 || address > 0x7f) throw std::runtime_error("address out of range: " + std::to_string(address));
    auto factory = korva::sim::board::chip_model(model);
    if (factory == nullptr) throw std::runtime_error("unknown chip model \"" + model + "\"");
    std::shared_ptr<korva::sim::I2CChip> chip = factory(c);
    bus->attach(address, chip);
    char key[16];
    std::snprintf(key, sizeof key, "@0x%02x", address);
    board.publish<korva::sim::I2CChip>(path + key, chip);
  }
  board.publish<korva::sim::FakeI2CBus>(path, bus);
  board.add_device(path, bus, 89, trailing_number(path));  // i2c-dev's major
}

}  // namespace

KORVA_SIM_BOARD_KIND(i2c, make)
