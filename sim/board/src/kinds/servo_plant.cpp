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
//     latency_us: 250            # optional: each encoder read takes this long, as on the bus
//                                # (two bytes at 400 kHz and the kernel driver's own time); 0: none
//
// The angle grows with a positive drive (channel A above channel B), as the servo counts it
// (clockwise). Each duty write is kept as that channel's value and mirrored into the file of
// the same path under the board root, so tools and tests see the last value written; a channel
// starts at the value its mirror holds from an earlier run, as a PWM chip keeps its duty. The IIO
// files ("/sys/bus/iio/devices/iio:device0/in_voltageN_raw") are rewritten in place at a fixed
// width, as the servo keeps them open: supply 12 V (channels 0, 4), 5 V (channel 1) and the
// four currents (channels 14, 19, 9, 11) at 13000 counts per ampere.
// Publishes nothing.
#include <fcntl.h>
#include <unistd.h>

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

// A PWM channel keeps its duty when the program that set it ends: the value a mirror file
// holds from an earlier run (a whole number), else 0.
long heldDuty(const Board& board, const std::string& system_path) {
  char text[32] = {};
  const int fd = ::open((board.root() + system_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= 0 ? value : 0;
}

// The motors and the magnet. Nothing runs on its own: the drive only changes when a duty file
// is written, so the motion is brought up to date in closed form at each duty write and each
// encoder read, and the current files are rewritten only when a current changes. An idle
// program costs the simulator no wake-ups.
class Plant {
 public:
  using Clock = std::chrono::steady_clock;
  struct Params {
    double period, speed, tau, amps, angle;
  };

  Plant(std::shared_ptr<korva::sim::AS5048BChip> chip, Params params, std::size_t motors, std::vector<int> adc)
      : chip_(std::move(chip)), p_(params), duty_(2 * motors, 0), adc_(std::move(adc)), angle_(params.angle) {
    set_magnet();
    for (std::size_t i = 0; i < motors; ++i) put(kCurrentChannels[i], 0);
  }

  // Channel index 2m is motor m's A side, 2m + 1 its B side.
  void set_duty(std::size_t index, long value) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance();
    duty_[index] = value;
    const std::size_t m = index / 2;
    put(kCurrentChannels[m], std::fabs(drive(m)) * p_.amps * 13000.0);
  }
  bool read(uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance();
    set_magnet();
    return chip_->read(data, length);
  }
  bool write(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    return chip_->write(data, length);
  }
  // Fixed supplies.
  void put_supply(int channel, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    put(channel, value);
  }

 private:
  static constexpr int kCurrentChannels[4] = {14, 19, 9, 11};

  double drive(std::size_t m) const {
    const double d = (static_cast<double>(duty_[2 * m]) - static_cast<double>(duty_[2 * m + 1])) / p_.period;
    return d > 1 ? 1 : (d < -1 ? -1 : d);
  }
  // First order under the drive held since the last update: the speed settles at speed x drive
  // with the time constant.
  void advance() {
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    if (dt <= 0) return;
    double sum = 0;
    const std::size_t motors = duty_.size() / 2;
    for (std::size_t m = 0; m < motors; ++m) sum += drive(m);
    const double target = motors == 0 ? 0.0 : p_.speed * sum / static_cast<double>(motors);
    const double decay = std::exp(-dt / p_.tau);
    angle_ += target * dt + (omega_ - target) * p_.tau * (1.0 - decay);
    omega_ = target + (omega_ - target) * decay;
  }
  // The program's angle for counts c is (16383 - c) / 16384 turns: set the magnet so it reads the angle.
  void set_magnet() {
    double turns = std::fmod(angle_ / kTwoPi, 1.0);
    if (turns < 0) turns += 1.0;
    const long counts = std::lround(turns * 16384.0) & 0x3FFF;
    chip_->set_position(static_cast<uint16_t>((16383 - counts) & 0x3FFF));
  }
  void put(int channel, double value) {
    long raw = std::lround(value);
    raw = raw < 0 ? 0 : (raw > 65535 ? 65535 : raw);
    long& last = written_[static_cast<std::size_t>(channel)];
    if (raw == last) return;
    last = raw;
    char text[16];
    std::snprintf(text, sizeof text, "%05ld\n", raw);
    rewrite(adc_[static_cast<std::size_t>(channel)], text, 6);
  }

  std::mutex mutex_;
  std::shared_ptr<korva::sim::AS5048BChip> chip_;
  const Params p_;
  std::vector<long> duty_;
  std::vector<int> adc_;
  std::vector<long> written_ = std::vector<long>(20, -1);
  double angle_, omega_ = 0;
  Clock::time_point last_ = Clock::now();
};

// One duty_cycle file: each value written goes to the plant and to the mirror file.
class DutyChannel : public korva::hostio::FakeDevice {
 public:
  DutyChannel(std::shared_ptr<Plant> plant, std::size_t index, int mirror)
      : plant_(std::move(plant)), index_(index), mirror_(mirror) {}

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
      channel_->plant_->set_duty(channel_->index_, value);
      rewrite(channel_->mirror_, text, n);
      return static_cast<ssize_t>(length);
    }
    DutyChannel* channel_;
  };
  std::shared_ptr<korva::hostio::FakeFile> open(int) override { return std::make_shared<File>(this); }

 private:
  std::shared_ptr<Plant> plant_;
  std::size_t index_;
  int mirror_;
};

// The encoder as the bus sees it: reads take the configured time, then see the magnet where
// the plant has moved it by then.
class PlantEncoder : public korva::sim::I2CChip {
 public:
  PlantEncoder(std::shared_ptr<Plant> plant, std::chrono::microseconds latency)
      : plant_(std::move(plant)), latency_(latency) {}

  bool write(const uint8_t* data, size_t length) override { return plant_->write(data, length); }
  bool read(uint8_t* data, size_t length) override {
    if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
    return plant_->read(data, length);
  }

 private:
  std::shared_ptr<Plant> plant_;
  std::chrono::microseconds latency_;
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

  Plant::Params params{};
  params.period = optional<double>(entry, "period", 20000.0);
  params.speed = optional<double>(entry, "speed", 6.0);
  params.tau = optional<double>(entry, "time_constant", 0.05);
  params.amps = optional<double>(entry, "amps", 0.4);
  params.angle = optional<double>(entry, "angle", 0.0);
  const int latency = optional<int>(entry, "latency_us", 250);
  if (params.period <= 0 || params.tau <= 0 || latency < 0) {
    throw std::runtime_error("period and time_constant must be above 0");
  }

  // The servo reads the period of the first channel; every channel shares it.
  board.write_file("/sys/class/pwm/pwmchip0/pwm0/period", std::to_string(std::lround(params.period)) + "\n");

  std::vector<std::vector<int>> layout = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};
  if (entry["motors"]) layout = korva::sim::board::required<std::vector<std::vector<int>>>(entry, "motors");
  if (layout.size() > 4) throw std::runtime_error("at most four motors");
  for (const auto& m : layout) {
    if (m.size() != 3) throw std::runtime_error("a motor is [chip, channel A, channel B]");
  }

  // Every channel the servo opens exists; the supplies are fixed, the currents follow the drive.
  std::vector<int> adc(20, -1);
  for (int ch = 0; ch < 20; ++ch) adc[static_cast<std::size_t>(ch)] = openMirror(board, adcPath(ch), "00000\n");
  auto plant = std::make_shared<Plant>(chip, params, layout.size(), std::move(adc));
  plant->put_supply(0, 12.0 * 2052.79 + 0.5);
  plant->put_supply(1, 5.0 * 2052.79 + 0.5);
  plant->put_supply(4, 12.0 * 2052.79 + 0.5);

  for (std::size_t m = 0; m < layout.size(); ++m) {
    for (std::size_t side = 0; side < 2; ++side) {
      const std::string path = dutyPath(layout[m][0], layout[m][1 + side]);
      const long held = heldDuty(board, path);
      plant->set_duty(2 * m + side, held);
      board.add_device(path, std::make_shared<DutyChannel>(plant, 2 * m + side,
                                                          openMirror(board, path, std::to_string(held).c_str())));
    }
  }
  bus->attach(0x40, std::make_shared<PlantEncoder>(plant, std::chrono::microseconds(latency)));
}

}  // namespace

KORVA_SIM_BOARD_KIND(servo_plant, make)
