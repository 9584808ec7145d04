// kind: gpio. A GPIO character device (FakeGpioChip of sim/fakes), with the sysfs attribute
// libgpiod checks before it trusts the device ("/sys/bus/gpio/devices/<name>/dev"):
//
//   - kind: gpio
//     path: /dev/gpiochip7
//     lines: 16
//     label: fake-gpio            # optional
//     inputs: {8: 1}              # optional: levels input lines read
//     names: {8: reset}           # optional: line names
//
// The chip's line handles go through the chip's fault as its own file does. Publishes the chip
// as FakeGpioChip under its path.
#include <stdexcept>

#include <korva/sim/board.hpp>
#include <korva/sim/fake_gpio.hpp>

namespace {

using korva::sim::board::optional;
using korva::sim::board::required;

constexpr unsigned kGpioMajor = 254;

void make(const YAML::Node& entry, korva::sim::board::Board& board) {
  const auto path = required<std::string>(entry, "path");
  const auto lines = required<unsigned>(entry, "lines");
  const std::string name = path.substr(path.find_last_of('/') + 1);
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (name.compare(0, 8, "gpiochip") != 0 || digits != 8 || name.size() == 8)
    throw std::runtime_error("path must end in gpiochipN");
  const unsigned minor = static_cast<unsigned>(std::stoul(name.substr(8)));

  auto chip = std::make_shared<korva::sim::FakeGpioChip>(name, optional<std::string>(entry, "label", "fake-gpio"), lines);
  for (const auto& l : entry["inputs"]) chip->set_input(l.first.as<unsigned>(), l.second.as<int>() != 0);
  for (const auto& l : entry["names"]) chip->set_line_name(l.first.as<unsigned>(), l.second.as<std::string>());

  const std::string dev_attr = "/sys/bus/gpio/devices/" + name + "/dev";
  board.write_file(dev_attr, std::to_string(kGpioMajor) + ":" + std::to_string(minor) + "\n");
  board.route_to_root(dev_attr);
  chip->set_handle_gate([&fault = korva::sim::board::Board::fault(path)] { return fault.gate(); });
  board.publish<korva::sim::FakeGpioChip>(path, chip);
  board.add_device(path, chip, kGpioMajor, minor);
}

}  // namespace

KORVA_SIM_BOARD_KIND(gpio, make)
