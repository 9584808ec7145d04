// kind: imu_motion. Moves earlier BNO055 and BMI270 chips through a scripted motion: a slow turn
// about z at turn_rate, gravity on z, a small accelerometer bias.
//   - kind: imu_motion
//     bno055: /dev/i2c-1@0x28            # optional: a BNO055 chip of an i2c entry
//     bmi270: [/dev/i2c-4@0x68]          # optional: BMI270 chips
//     turn_rate: 10                      # optional: degrees per second about z
//     accel_bias: [0.05, -0.03, 0.0]     # optional: m/s² added to every accelerometer
//     scan_answers: /sim/stub            # optional: folder under the root that receives one
//                                        # i2cdetect-<bus>.out table per bus named above
// The BMI270 readings are constant and set once; the BNO055's turning ones are computed each time
// the program reads the chip, so the motion costs no thread.
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include <korva/sim/board.hpp>
#include <korva/sim/chips/bmi270.hpp>
#include <korva/sim/chips/bno055.hpp>

namespace {

using korva::sim::board::optional;

int16_t clampWord(double v) { return static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v)))); }

// "/dev/i2c-4@0x68" -> bus 4 and address 0x68.
void parseKey(const std::string& key, int& bus, int& address) {
  const auto at = key.find('@');
  const auto dash = key.rfind('-', at);
  if (at == std::string::npos || dash == std::string::npos) throw std::runtime_error("chip key " + key + " is not <bus>@<address>");
  bus = std::stoi(key.substr(dash + 1, at - dash - 1));
  address = std::stoi(key.substr(at + 1), nullptr, 16);
}

std::string busTable(const std::set<int>& addresses) {
  std::string out = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
  const char* digits = "0123456789abcdef";
  for (int row = 0; row < 0x80; row += 16) {
    out += std::string(1, digits[row >> 4]) + "0:";
    for (int col = 0; col < 16; ++col) {
      const int a = row + col;
      if (a < 0x03 || a > 0x77) {
        out += "   ";
      } else if (addresses.count(a)) {
        out += std::string(" ") + digits[a >> 4] + digits[a & 15];
      } else {
        out += " --";
      }
    }
    out += "\n";
  }
  return out;
}

void make(const YAML::Node& entry, korva::sim::board::Board& board) {
  std::shared_ptr<korva::sim::BNO055Chip> bno;
  std::vector<std::shared_ptr<korva::sim::BMI270Chip>> bmis;
  std::map<int, std::set<int>> buses;
  auto chipAt = [&](const std::string& key) {
    int bus = 0, address = 0;
    parseKey(key, bus, address);
    buses[bus].insert(address);
    return board.find<korva::sim::I2CChip>(key);
  };
  if (entry["bno055"]) {
    const auto key = entry["bno055"].as<std::string>();
    bno = std::dynamic_pointer_cast<korva::sim::BNO055Chip>(chipAt(key));
    if (!bno) throw std::runtime_error("no BNO055 at " + key);
  }
  for (const auto& k : entry["bmi270"]) {
    const auto key = k.as<std::string>();
    auto chip = std::dynamic_pointer_cast<korva::sim::BMI270Chip>(chipAt(key));
    if (!chip) throw std::runtime_error("no BMI270 at " + key);
    bmis.push_back(chip);
  }
  const double rate_dps = optional<double>(entry, "turn_rate", 10.0);
  std::vector<double> bias = {0.05, -0.03, 0.0};
  if (entry["accel_bias"]) bias = entry["accel_bias"].as<std::vector<double>>();
  if (bias.size() != 3) throw std::runtime_error("accel_bias needs three values");
  if (entry["scan_answers"]) {
    const auto dir = entry["scan_answers"].as<std::string>();
    for (const auto& [bus, addresses] : buses) board.write_file(dir + "/i2cdetect-" + std::to_string(bus) + ".out", busTable(addresses));
  }

  const double g = 9.80665;
  const double rate = rate_dps * M_PI / 180.0;
  for (const auto& bmi : bmis) {
    // Range 2 g: 16384 counts per g; 2000 degrees per second: 16.384 counts per degree/s.
    bmi->set_accel(clampWord(bias[0] / g * 16384), clampWord(bias[1] / g * 16384),
                   clampWord((g + bias[2]) / g * 16384));
    bmi->set_gyro(0, 0, clampWord(rate_dps * 16.384));
    bmi->set_temperature(1024);  // 25 degrees Celsius
  }
  if (!bno) return;
  // Data registers as the chip reports them: accelerometer 100 counts per m/s², gyroscope 900 per
  // rad/s, magnetometer and Euler 16 per unit, quaternion 16384 per unit.
  bno->set_word(0x08, clampWord(bias[0] * 100));
  bno->set_word(0x0A, clampWord(bias[1] * 100));
  bno->set_word(0x0C, clampWord((g + bias[2]) * 100));
  bno->set_word(0x28, clampWord(bias[0] * 100));
  bno->set_word(0x2A, clampWord(bias[1] * 100));
  bno->set_word(0x2C, clampWord(bias[2] * 100));
  bno->set_word(0x14, 0);
  bno->set_word(0x16, 0);
  bno->set_word(0x18, clampWord(rate * 900));
  bno->set_word(0x12, clampWord(-40.0 * 16));
  bno->set_word(0x1C, 0);
  bno->set_word(0x1E, 0);
  bno->set_word(0x22, 0);
  bno->set_word(0x24, 0);
  bno->set(0x34, 25);
  bno->set(0x35, 0xFF);  // fully calibrated
  // The chip owns the refresh, so it holds the chip only by address (no cycle).
  korva::sim::BNO055Chip* chip = bno.get();
  const auto start = std::chrono::steady_clock::now();
  auto turn = [chip, rate, start] {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double heading = std::fmod(rate * t, 2 * M_PI);
    // The earth's field (20, 0, -40) uT seen from the turning sensor.
    chip->set_word(0x0E, clampWord(20.0 * std::cos(heading) * 16));
    chip->set_word(0x10, clampWord(-20.0 * std::sin(heading) * 16));
    chip->set_word(0x1A, clampWord(heading * 180.0 / M_PI * 16));
    chip->set_word(0x20, clampWord(std::cos(heading / 2) * 16384));
    chip->set_word(0x26, clampWord(std::sin(heading / 2) * 16384));
  };
  turn();
  bno->set_before_read(turn);
}

}  // namespace

KORVA_SIM_BOARD_KIND(imu_motion, make)
