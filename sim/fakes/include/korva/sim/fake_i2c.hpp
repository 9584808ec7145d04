// A fake i2c-dev bus: register it under "/dev/i2c-N" and attach chip models by address.
//
//   auto bus = korva::sim::FakeI2CBus::install("/dev/i2c-1");
//   auto chip = std::make_shared<korva::sim::RegisterChip>();
//   chip->set(0x00, 0xA0);
//   bus->attach(0x28, chip);
//
// The bus answers I2C_SLAVE / I2C_SLAVE_FORCE, I2C_FUNCS, I2C_SMBUS (quick, byte, byte data,
// word data, block data, I2C block data and "broken" 32-byte block reads), I2C_RDWR and plain
// read()/write() on the selected address, like the kernel's i2c-dev. Every transaction becomes
// messages to the chip: a write message (register byte first) and/or a read message. An
// address without a chip NACKs (ENXIO); a chip that refuses a message gives EREMOTEIO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <korva/hostio_fake.hpp>

namespace korva::sim {

// One chip on the bus. Calls are serialised by the bus.
class I2CChip {
 public:
  virtual ~I2CChip() = default;
  // One write message: data[0] is normally the register address, the rest are values.
  virtual bool write(const uint8_t* data, size_t length) = 0;
  // One read message: bytes from the chip's current register pointer.
  virtual bool read(uint8_t* data, size_t length) = 0;
};

// 256 byte-wide registers with an auto-incrementing pointer. Subclass and override on_read /
// on_write to model chip behaviour (paging, read-only registers, computed values).
// A simulator thread may move a chip's values while the program reads it: read, write, set and
// get hold the chip's lock, and so do subclass accessors (through hold()).
class RegisterChip : public I2CChip {
 public:
  bool write(const uint8_t* data, size_t length) override;
  bool read(uint8_t* data, size_t length) override;

  // Direct register access for tests (no hooks).
  void set(uint8_t reg, uint8_t value);
  void set(uint8_t reg, const std::vector<uint8_t>& values);
  uint8_t get(uint8_t reg) const;
  // Runs under the chip's lock at the start of every read message, so a simulator can compute
  // time-dependent values when the program looks instead of refreshing them on a thread.
  void set_before_read(std::function<void()> refresh);

 protected:
  virtual uint8_t on_read(uint8_t reg) { return regs_[reg]; }
  virtual void on_write(uint8_t reg, uint8_t value) { regs_[reg] = value; }
  std::unique_lock<std::recursive_mutex> hold() const { return std::unique_lock<std::recursive_mutex>(lock_); }

  uint8_t regs_[256] = {};
  uint8_t pointer_ = 0;

 private:
  mutable std::recursive_mutex lock_;
  std::function<void()> before_read_;
};

struct I2CTransaction {
  enum Kind { kSmbus, kRdwr, kRead, kWrite } kind;
  int address;
  bool is_read;       // SMBus read flag, or the direction of a plain read/write
  uint8_t command;    // SMBus command (register)
  int smbus_size;     // I2C_SMBUS_* transaction size, -1 for others
  size_t length;      // bytes moved
  int result;         // 0 or the errno returned
};

class FakeI2CBus : public korva::hostio::FakeDevice,
                   public std::enable_shared_from_this<FakeI2CBus> {
 public:
  // Creates a bus and registers it under path.
  static std::shared_ptr<FakeI2CBus> install(const std::string& system_path);

  void attach(int address, std::shared_ptr<I2CChip> chip);
  void detach(int address);
  // Every later transaction to address fails with err (0 clears). Selecting still works.
  void set_fault(int address, int err);

  std::vector<I2CTransaction> transactions() const;
  void clear_transactions();
  // On by default, for tests. A bus that serves a running program nobody inspects turns it off:
  // a program that reads a chip thousands of times a second would fill the log (3 MB) for nothing.
  void set_recording(bool on);

  std::shared_ptr<korva::hostio::FakeFile> open(int flags) override;

  // Used by the bus's open files.
  int transfer(int address, const uint8_t* wbuf, size_t wlen, uint8_t* rbuf, size_t rlen);
  void log(const I2CTransaction& t);

 private:
  mutable std::mutex lock_;
  std::map<int, std::shared_ptr<I2CChip>> chips_;
  std::map<int, int> faults_;
  std::vector<I2CTransaction> log_;
  bool recording_ = true;
};

}  // namespace korva::sim
