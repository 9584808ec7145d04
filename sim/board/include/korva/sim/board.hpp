// The board simulator: a library preloaded (LD_PRELOAD) into a real program by end-to-end
// tests and the demo. On load it reads "$KORVA_ROOT/sim/board.yaml" (format in README.md) and
// builds the fakes it names, one entry per device, each by the factory of its kind. Fakes are
// registered through korva::hostio::fake, so hostio callers reach them, and libc calls on their
// paths (libgpiod, cv::VideoCapture) are routed to them too.
//
// A kind is one source file in src/kinds/ (picked up by the build) that registers a factory:
//
//   #include <korva/sim/board.hpp>
//   namespace {
//   void make(const YAML::Node& entry, korva::sim::board::Board& board) {
//     auto chip = board.find<korva::sim::I2CChip>("/dev/i2c-1@0x40");
//     if (!chip) throw std::runtime_error("no encoder on /dev/i2c-1 at 0x40");
//     board.start_thread([chip] { ... });
//   }
//   }  // namespace
//   KORVA_SIM_BOARD_KIND(servo_plant, make)
//
// Factories run once, in the file's order, on the loading thread before main(); they throw
// std::runtime_error for a bad entry (the program then stops with the message). Keep
// namespace-scope objects with constructors out of kind files (they may not exist yet when
// factories run); use function-local statics.
#pragma once

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>

#include <korva/hostio_fake.hpp>
#include <korva/sim/fake_i2c.hpp>

namespace korva::sim::board {

// The run-time state of one device, set from "$KORVA_ROOT/sim/faults" (README.md): working,
// failing (every call fails with EIO) or slow (every call first waits); besides, a number of
// writes to refuse with ENOBUFS (a CAN interface's full transmit queue), and for a kind that can
// be unplugged (a camera), what unplugging it does.
class Fault {
 public:
  // 0 when the call may go on (after a slow device's wait), else the errno it fails with.
  int gate() const;
  // gate() for a write: also ENOBUFS while writes are left to refuse (each takes one).
  int write_gate();
  // -1 failing, 0 working, above 0 slow by that many milliseconds.
  void set(int state) { state_.store(state, std::memory_order_release); }
  int state() const { return state_.load(std::memory_order_acquire); }
  void refuse_writes(int count) { refused_.store(count, std::memory_order_release); }
  // Set by the device's kind while the board is built: the device's open files die until it is
  // opened again.
  void on_unplug(std::function<void()> unplug) { unplug_ = std::move(unplug); }
  // False for a device that cannot be unplugged.
  bool unplug() const {
    if (!unplug_) return false;
    unplug_();
    return true;
  }

 private:
  std::atomic<int> state_{0};
  std::atomic<int> refused_{0};
  std::function<void()> unplug_;
};

class Board {
 public:
  // The board root (KORVA_ROOT), without a trailing '/'.
  const std::string& root() const { return root_; }

  // Registers a fake under a system path ("/dev/i2c-1"). libc open/openat of that path, or of
  // its copy under the board root, reach it, and stat/lstat answer a character device with
  // these numbers. Its opens and the calls on its files go through the path's fault.
  void add_device(const std::string& system_path, std::shared_ptr<korva::hostio::FakeDevice> device,
                  unsigned major = 0, unsigned minor = 0);
  // A device not opened by path (the sockets of a socket domain, named by their interface):
  // open() runs behind the fault of name, and so does every call on the file it returns.
  std::shared_ptr<korva::hostio::FakeFile> open_gated(const std::string& name,
                                                      const std::function<std::shared_ptr<korva::hostio::FakeFile>()>& open) const;
  // The fault of a device path or name, created on first use; lives as long as the process.
  static Fault& fault(const std::string& name);
  // libc open/access/stat of system_path go to its copy under the board root (sysfs attributes
  // a library checks, such as "/sys/bus/gpio/devices/gpiochip7/dev").
  void route_to_root(const std::string& system_path);
  // Writes a file under the board root, creating its folders.
  void write_file(const std::string& system_path, const std::string& content) const;

  // Objects for later kinds, under the keys their kind documents (i2c: "<bus path>" for the
  // FakeI2CBus, "<bus path>@0x40" for a chip as I2CChip; v4l2 and gpio: the device path).
  template <class T>
  void publish(const std::string& key, std::shared_ptr<T> object) {
    objects_.insert_or_assign(key, std::make_pair(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))));
  }
  // nullptr when absent or published as another type.
  template <class T>
  std::shared_ptr<T> find(const std::string& key) const {
    auto it = objects_.find(key);
    if (it == objects_.end() || it->second.first != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.second);
  }

  // Starts a thread with every signal blocked, so the program's signals reach its own threads.
  // Simulator threads are never joined: they run until the process ends, so they must only use
  // simulator objects (which live as long).
  void start_thread(std::function<void()> body);

  explicit Board(std::string root) : root_(std::move(root)) {}

 private:
  std::string root_;
  std::map<std::string, std::pair<std::type_index, std::shared_ptr<void>>> objects_;
};

using KindFactory = void (*)(const YAML::Node& entry, Board& board);
void add_kind(const char* name, KindFactory factory);

// I2C chip models by the name the i2c kind's "model" key uses. The factory gets the chip's
// entry (model, address and the model's own keys).
using ChipFactory = std::shared_ptr<I2CChip> (*)(const YAML::Node& entry);
void add_chip_model(const char* name, ChipFactory factory);
// nullptr for an unknown model.
ChipFactory chip_model(const std::string& name);

// Helpers for factories: a required key, with a clear error when it is missing or malformed.
template <class T>
T required(const YAML::Node& entry, const char* key) {
  if (!entry[key]) throw std::runtime_error(std::string("missing key \"") + key + "\"");
  try {
    return entry[key].as<T>();
  } catch (const YAML::Exception&) {
    throw std::runtime_error(std::string("bad value for \"") + key + "\"");
  }
}
template <class T>
T optional(const YAML::Node& entry, const char* key, T fallback) {
  if (!entry[key]) return fallback;
  try {
    return entry[key].as<T>();
  } catch (const YAML::Exception&) {
    throw std::runtime_error(std::string("bad value for \"") + key + "\"");
  }
}

}  // namespace korva::sim::board

// Registration runs before any ordinary static initializer, so the loader sees every kind.
#define KORVA_SIM_BOARD_KIND(NAME, FACTORY)                                        \
  __attribute__((constructor(1000))) static void korva_sim_board_kind_##NAME() {   \
    korva::sim::board::add_kind(#NAME, FACTORY);                                   \
  }
#define KORVA_SIM_BOARD_CHIP(NAME, FACTORY)                                        \
  __attribute__((constructor(1000))) static void korva_sim_board_chip_##NAME() {   \
    korva::sim::board::add_chip_model(#NAME, FACTORY);                             \
  }
