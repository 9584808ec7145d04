// kind: servo_plant. A servo joint behind an AS5048B that an earlier i2c entry placed: the
// motors' duty_cycle files become devices of the plant, a first-order motor turns the duty
// cycles into the encoder angle, and the motor currents (with fixed supply voltages) appear in
// the IIO files.
//
//   - kind: servo_plant
//     bus: /dev/i2c-0            # optional: where the AS5048B sits (address 0x40)
//     motors: [[0, 2, 3], [0, 0, 1], [4, 0, 1], [4, 2, 3]]   # optional: (chip, channel A, channel B)
//     period: 20000              # optional: PWM period in ns (duty / period = drive), also
//                                # written to /sys/class/pwm/pwmchip0/pwm0/period
//     speed: 6.0                 # optional: rad/s at full drive
//     time_constant: 0.05        # optional: s
//     amps: 0.4                  # optional: motor current at full drive, A
//     angle: 0.0                 # optional: start angle, rad
//     latency_us: 0              # optional: each encoder read takes this long, as on the bus
//
// The angle grows with a positive drive (channel A above channel B), as the servo counts it
// (clockwise). Each duty write is kept as that channel's value and mirrored into the file of
// the same path under the board root, so tools and tests see the last value written. The IIO
// files ("/sys/bus/iio/devices/iio:device0/in_voltageN_raw") are rewritten in place at a fixed
// width, as the servo keeps them open: supply 12 V (channels 0, 4), 5 V (channel 1) and the
// four currents (channels 14, 19, 9, 11) at 13000 counts per ampere.
// Publishes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <korva/sim/board.hpp>
#include <korva/sim/chips/as5048b.hpp>

namespace {

using korva::sim::board::Board;
using korva::sim::board::optional;

constexpr double kTwoPi = 6.283185307179586;

// Replaces the whole content of an open file with text (one pwrite, then the length).
void rewrite(int fd, const char* text, std::size_t length) {
  if (fd < 0) return;
  (void)!::pwrite(fd, text, length, 0);
  (void)!::ftruncate(fd, static_cast<off_t>(length));
}

int openMirror(const Board& board, const std::string& system_path, const char* initial) {
  board.write_file(system_path, initial);
  return ::open((board.root() + system_path).c_str(), O_WRONLY | O_CLOEXEC);
}

// One duty_cycle file: the last value written, in ns.
class DutyChannel : public korva::hostio::FakeDevice {
 public:
  class File : public korva::hostio::FakeFile {
   public:
    explicit File(DutyChannel* channel) : channel_(channel) {}
    ssize_t write(const void* data, size_t length) override {
      char text[32];
      const std::size_t n = length < sizeof text - 1 ? length : sizeof text - 1;
      std::memcpy(text, data, n);
      text[n] = '\0';
      char* end = nullptr;
      const long value = std::strtol(text, &end, 10);
      if (end == text || value < 0) {
        errno = EINVAL;  // as sysfs refuses a value that is not a number
        return -1;
      }
      channel_->value = value;
      rewrite(channel_->mirror, text, n);
      return static_cast<ssize_t>(length);
    }
    DutyChannel* channel_;
  };
  std::shared_ptr<korva::hostio::FakeFile> open(int) override { return std::make_shared<File>(this); }

  std::atomic<long> value{0};
  int mirror = -1;
};

// The encoder as the bus sees it: reads take the configured time, and the plant moves the
// magnet under the same lock the bus reads it with.
class PlantEncoder : public korva::sim::I2CChip {
 public:
  PlantEncoder(std::shared_ptr<korva::sim::AS5048BChip> chip, std::chrono::microseconds latency)
      : chip_(std::move(chip)), latency_(latency) {}

  bool write(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_->write(data, length);
  }
  bool read(uint8_t* data, size_t length) override {
    if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_->read(data, length);
  }
  // The program's angle for counts c is (16383 - c) / 16384 turns: set the magnet so it reads angle.
  void set_angle(double angle) {
    double turns = std::fmod(angle / kTwoPi, 1.0);
    if (turns < 0) turns += 1.0;
    const long counts = std::lround(turns * 16384.0) & 0x3FFF;
    std::lock_guard<std::mutex> lock(mutex_);
    chip_->set_position(static_cast<uint16_t>((16383 - counts) & 0x3FFF));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<korva::sim::AS5048BChip> chip_;
  std::chrono::microseconds latency_;
};

struct Motor {
  std::shared_ptr<DutyChannel> a, b;
};

std::string dutyPath(int chip, int channel) {
  return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(channel) + "/duty_cycle";
}

std::string adcPath(int channel) {
  return "/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw";
}

void make(const YAML::Node& entry, Board& board) {
  const auto bus_path = optional<std::string>(entry, "bus", "/dev/i2c-0");
  auto bus = board.find<korva::sim::FakeI2CBus>(bus_path);
  auto chip = std::dynamic_pointer_cast<korva::sim::AS5048BChip>(board.find<korva::sim::I2CChip>(bus_path + "@0x40"));
  if (!bus || !chip) throw std::runtime_error("no AS5048B at " + bus_path + "@0x40 (an i2c entry must come first)");

  const double period = optional<double>(entry, "period", 20000.0);
  const double speed = optional<double>(entry, "speed", 6.0);
  const double tau = optional<double>(entry, "time_constant", 0.05);
  const double amps = optional<double>(entry, "amps", 0.4);
  const double start = optional<double>(entry, "angle", 0.0);
  const int latency = optional<int>(entry, "latency_us", 0);
  if (period <= 0 || tau <= 0 || latency < 0) throw std::runtime_error("period and time_constant must be above 0");

  // The servo reads the period of the first channel; every channel shares it.
  board.write_file("/sys/class/pwm/pwmchip0/pwm0/period", std::to_string(std::lround(period)) + "\n");

  std::vector<std::vector<int>> layout = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};
  if (entry["motors"]) layout = korva::sim::board::required<std::vector<std::vector<int>>>(entry, "motors");
  if (layout.size() > 4) throw std::runtime_error("at most four motors");
  std::vector<Motor> motors;
  for (const auto& m : layout) {
    if (m.size() != 3) throw std::runtime_error("a motor is [chip, channel A, channel B]");
    Motor motor;
    for (auto* side : {&motor.a, &motor.b}) {
      const std::string path = dutyPath(m[0], side == &motor.a ? m[1] : m[2]);
      *side = std::make_shared<DutyChannel>();
      (*side)->mirror = openMirror(board, path, "0");
      board.add_device(path, *side);
    }
    motors.push_back(motor);
  }

  auto encoder = std::make_shared<PlantEncoder>(chip, std::chrono::microseconds(latency));
  encoder->set_angle(start);
  bus->attach(0x40, encoder);

  // Every channel the servo opens exists; the supplies are fixed, the currents follow the drive.
  std::vector<int> adc(20, -1);
  for (int ch = 0; ch < 20; ++ch) adc[static_cast<std::size_t>(ch)] = openMirror(board, adcPath(ch), "00000\n");
  auto put = [adc](int channel, double value) {
    char text[16];
    long raw = std::lround(value);
    raw = raw < 0 ? 0 : (raw > 65535 ? 65535 : raw);
    std::snprintf(text, sizeof text, "%05ld\n", raw);
    rewrite(adc[static_cast<std::size_t>(channel)], text, 6);
  };
  put(0, 12.0 * 2052.79 + 0.5);
  put(1, 5.0 * 2052.79 + 0.5);
  put(4, 12.0 * 2052.79 + 0.5);
  const int current_channels[4] = {14, 19, 9, 11};

  board.start_thread([=] {
    using Clock = std::chrono::steady_clock;
    double angle = start, omega = 0;
    auto last = Clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto now = Clock::now();
      const double dt = std::chrono::duration<double>(now - last).count();
      last = now;
      double drive_sum = 0;
      for (std::size_t i = 0; i < motors.size(); ++i) {
        double drive = (static_cast<double>(motors[i].a->value) - static_cast<double>(motors[i].b->value)) / period;
        drive = drive > 1 ? 1 : (drive < -1 ? -1 : drive);
        drive_sum += drive;
        put(current_channels[i], std::fabs(drive) * amps * 13000.0);
      }
      const double drive = motors.empty() ? 0.0 : drive_sum / static_cast<double>(motors.size());
      // First order: the speed settles at speed x drive with the time constant.
      omega += (speed * drive - omega) * (dt < tau ? dt / tau : 1.0);
      angle += omega * dt;
      encoder->set_angle(angle);
    }
  });
}

}  // namespace

KORVA_SIM_BOARD_KIND(servo_plant, make)
