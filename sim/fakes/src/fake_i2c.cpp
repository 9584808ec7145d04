/*
 * Simulates an I2C adapter with chips attached by address. Each open of the installed device path
 * gives an I2CFile with its own selected address, and its reads, writes, SMBus calls and I2C_RDWR
 * messages all end in FakeI2CBus::transfer, which finds the chip under the bus lock. The file then
 * logs the transfer with its result, failed ones included, for the test to inspect. transfer
 * returns 0 or a positive errno value, which the file turns into errno and -1. RegisterChip is a
 * chip base with a register pointer that moves on with each byte.
 */
#include "korva/sim/fake_i2c.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korva::sim {

// ---- RegisterChip ----

bool RegisterChip::write(const uint8_t* data, size_t length) {
  // A write without data is acknowledged and leaves the pointer where it was.
  if (length == 0) return true;
  const auto held = hold();
  // The first byte selects the register and the rest go to successive ones: {0x10, 0xAA, 0xBB}
  // calls on_write for 0x10 with 0xAA and for 0x11 with 0xBB, and leaves the pointer at 0x12.
  pointer_ = data[0];
  for (size_t i = 1; i < length; ++i) on_write(pointer_++, data[i]);
  return true;
}

bool RegisterChip::read(uint8_t* data, size_t length) {
  const auto held = hold();
  // Runs once per read, before the first byte, so all bytes of a block read come after the same
  // refresh. Reading goes on from where the last transfer left the pointer.
  if (before_read_) before_read_();
  for (size_t i = 0; i < length; ++i) data[i] = on_read(pointer_++);
  return true;
}

void RegisterChip::set(uint8_t reg, uint8_t value) {
  const auto held = hold();
  // Goes straight to the stored value, past on_write and without moving the pointer.
  regs_[reg] = value;
}
void RegisterChip::set(uint8_t reg, const std::vector<uint8_t>& values) {
  const auto held = hold();
  // reg is 8 bits wide and wraps: set(0xFF, {1, 2}) stores 1 at 0xFF and 2 at 0x00.
  for (uint8_t v : values) regs_[reg++] = v;
}
void RegisterChip::set_before_read(std::function<void()> refresh) {
  const auto held = hold();
  before_read_ = std::move(refresh);
}
uint8_t RegisterChip::get(uint8_t reg) const {
  const auto held = hold();
  return regs_[reg];
}

// ---- open file: per-descriptor selected address ----

namespace {

class I2CFile : public korva::hostio::FakeFile {
 public:
  explicit I2CFile(std::shared_ptr<FakeI2CBus> bus) : bus_(std::move(bus)) {}

  ssize_t read(void* buf, size_t count) override {
    // A longer request is cut to 8192 bytes, and the caller sees the shorter count.
    if (count > 8192) count = 8192;
    const int r = bus_->transfer(address_, nullptr, 0, static_cast<uint8_t*>(buf), count);
    bus_->log({I2CTransaction::kRead, address_, true, 0, -1, count, r});
    if (r != 0) return fail(r);
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const void* buf, size_t count) override {
    if (count > 8192) count = 8192;
    const int r = bus_->transfer(address_, static_cast<const uint8_t*>(buf), count, nullptr, 0);
    bus_->log({I2CTransaction::kWrite, address_, false, 0, -1, count, r});
    if (r != 0) return fail(r);
    return static_cast<ssize_t>(count);
  }

  int ioctl(unsigned long request, void* arg) override {
    switch (request) {
      case I2C_SLAVE:
      case I2C_SLAVE_FORCE: {
        // The argument is the address itself and not a pointer to it. 0x7F is the highest 7-bit
        // address.
        const unsigned long addr = reinterpret_cast<unsigned long>(arg);
        if (addr > 0x7F) return fail(EINVAL);
        address_ = static_cast<int>(addr);
        return 0;
      }
      case I2C_TENBIT:
        // Switching ten-bit addressing off is accepted, since it is never on; switching it on is
        // refused.
        if (arg != nullptr) return fail(EINVAL);
        return 0;
      case I2C_PEC:
      case I2C_RETRIES:
      case I2C_TIMEOUT:
        // Accepted without effect.
        return 0;
      case I2C_FUNCS: {
        if (arg == nullptr) return fail(EFAULT);
        *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE |
                                             I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA |
                                             I2C_FUNC_SMBUS_BLOCK_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;
        return 0;
      }
      case I2C_SMBUS:
        return smbus(static_cast<i2c_smbus_ioctl_data*>(arg));
      case I2C_RDWR:
        return rdwr(static_cast<i2c_rdwr_ioctl_data*>(arg));
      default:
        return fail(ENOTTY);
    }
  }

 private:
  static int fail(int err) {
    errno = err;
    return -1;
  }

  // Builds the bytes to send in w and the number to receive in rl, runs them as one transfer and
  // unpacks r into the caller's data. Writing the word 0x1234 with command 5 sends {5, 0x34,
  // 0x12}, low byte first.
  int smbus(i2c_smbus_ioctl_data* a) {
    if (a == nullptr) return fail(EFAULT);
    const bool rd = a->read_write == I2C_SMBUS_READ;
    if (a->read_write != I2C_SMBUS_READ && a->read_write != I2C_SMBUS_WRITE) return fail(EINVAL);
    int size = static_cast<int>(a->size);
    // Kept before size is rewritten below, so the log shows what the caller asked for.
    const int logged_size = size;
    // A quick command and a byte write may come without data: the first carries none, the second
    // sends the command byte itself.
    if (size != I2C_SMBUS_QUICK && !(size == I2C_SMBUS_BYTE && !rd) && a->data == nullptr) return fail(EFAULT);
    i2c_smbus_data* d = a->data;
    // Room for the longest write: command, count and 32 data bytes make 34. The longest read is
    // the count and 32 bytes, 33.
    uint8_t w[I2C_SMBUS_BLOCK_MAX + 2];
    uint8_t r[I2C_SMBUS_BLOCK_MAX + 1];
    size_t wl = 0, rl = 0;
    const uint8_t cmd = a->command;
    // The kernel turns the old 32-byte block read into a block read of 32.
    if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
      size = I2C_SMBUS_I2C_BLOCK_DATA;
      if (rd) d->block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    switch (size) {
      case I2C_SMBUS_QUICK:
        // Both lengths stay 0, so transfer only checks the address, faults and whether a chip is
        // attached, without calling the chip.
        break;
      case I2C_SMBUS_BYTE:
        if (rd) rl = 1;
        else w[wl++] = cmd;
        break;
      case I2C_SMBUS_BYTE_DATA:
        w[wl++] = cmd;
        if (rd) rl = 1;
        else w[wl++] = d->byte;
        break;
      case I2C_SMBUS_WORD_DATA:
        w[wl++] = cmd;
        if (rd) {
          rl = 2;
        } else {
          w[wl++] = static_cast<uint8_t>(d->word & 0xFF);
          w[wl++] = static_cast<uint8_t>(d->word >> 8);
        }
        break;
      case I2C_SMBUS_BLOCK_DATA:
        w[wl++] = cmd;
        if (rd) {
          rl = I2C_SMBUS_BLOCK_MAX + 1;  // count byte first, then up to 32 data bytes
        } else {
          if (d->block[0] == 0 || d->block[0] > I2C_SMBUS_BLOCK_MAX) return fail(EINVAL);
          // Starts at 0 so that the count goes out too: block {2, a, b} is sent as cmd, 2, a, b.
          // The I2C block write below starts at 1 and sends cmd, a, b.
          for (int i = 0; i <= d->block[0]; ++i) w[wl++] = d->block[i];
        }
        break;
      case I2C_SMBUS_I2C_BLOCK_DATA:
        // Needed for reads as well, since here the caller gives the wanted length in block[0].
        if (d->block[0] == 0 || d->block[0] > I2C_SMBUS_BLOCK_MAX) return fail(EINVAL);
        w[wl++] = cmd;
        if (rd) rl = d->block[0];
        else
          for (int i = 1; i <= d->block[0]; ++i) w[wl++] = d->block[i];
        break;
      default:
        return fail(EINVAL);
    }
    const int res = bus_->transfer(address_, w, wl, rl ? r : nullptr, rl);
    bus_->log({I2CTransaction::kSmbus, address_, rd, cmd, logged_size, wl + rl, res});
    if (res != 0) return fail(res);
    if (rd) {
      switch (size) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA:
          d->byte = r[0];
          break;
        case I2C_SMBUS_WORD_DATA:
          d->word = static_cast<__u16>(r[0] | (r[1] << 8));
          break;
        case I2C_SMBUS_BLOCK_DATA:
          // The count comes from the chip, so it is checked before it sets the copy length; a
          // count of 3 copies 4 bytes.
          if (r[0] == 0 || r[0] > I2C_SMBUS_BLOCK_MAX) return fail(EPROTO);
          std::memcpy(d->block, r, static_cast<size_t>(r[0]) + 1);
          break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
          // The data goes in after block[0], which keeps the length the caller asked for.
          std::memcpy(&d->block[1], r, rl);
          break;
        default:
          break;
      }
    }
    return 0;
  }

  int rdwr(i2c_rdwr_ioctl_data* a) {
    if (a == nullptr || a->msgs == nullptr) return fail(EFAULT);
    if (a->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return fail(EINVAL);
    for (__u32 i = 0; i < a->nmsgs; ++i) {
      i2c_msg& m = a->msgs[i];
      if (m.len > 8192 || (m.len && m.buf == nullptr)) return fail(EINVAL);
      const bool rd = (m.flags & I2C_M_RD) != 0;
      // Each message names its own address, so the one selected with I2C_SLAVE plays no part. The
      // first failure ends the call, and messages before it have already taken effect.
      const int res = rd ? bus_->transfer(m.addr, nullptr, 0, m.buf, m.len)
                         : bus_->transfer(m.addr, m.buf, m.len, nullptr, 0);
      bus_->log({I2CTransaction::kRdwr, m.addr, rd, 0, -1, m.len, res});
      if (res != 0) return fail(res);
    }
    // Success is the number of messages carried out, not 0.
    return static_cast<int>(a->nmsgs);
  }

  std::shared_ptr<FakeI2CBus> bus_;
  // Negative until I2C_SLAVE selects an address; transfer answers EINVAL until then.
  int address_ = -1;
};

}  // namespace

// ---- bus ----

std::shared_ptr<FakeI2CBus> FakeI2CBus::install(const std::string& system_path) {
  auto bus = std::make_shared<FakeI2CBus>();
  korva::hostio::fake::add_device(system_path, bus);
  return bus;
}

void FakeI2CBus::attach(int address, std::shared_ptr<I2CChip> chip) {
  std::lock_guard<std::mutex> g(lock_);
  chips_[address] = std::move(chip);
}

void FakeI2CBus::detach(int address) {
  std::lock_guard<std::mutex> g(lock_);
  chips_.erase(address);
}

void FakeI2CBus::set_fault(int address, int err) {
  std::lock_guard<std::mutex> g(lock_);
  // An error of 0 lifts the fault; any other value stays until it is replaced or lifted.
  if (err == 0) faults_.erase(address);
  else faults_[address] = err;
}

std::vector<I2CTransaction> FakeI2CBus::transactions() const {
  std::lock_guard<std::mutex> g(lock_);
  return log_;
}

void FakeI2CBus::clear_transactions() {
  std::lock_guard<std::mutex> g(lock_);
  log_.clear();
}

std::shared_ptr<korva::hostio::FakeFile> FakeI2CBus::open(int) {
  return std::make_shared<I2CFile>(shared_from_this());
}

int FakeI2CBus::transfer(int address, const uint8_t* wbuf, size_t wlen, uint8_t* rbuf, size_t rlen) {
  // Held while the chip's read and write run, so code they call, such as a before-read hook, must
  // not call bus methods that take this lock.
  std::lock_guard<std::mutex> g(lock_);
  if (address < 0) return EINVAL;  // no I2C_SLAVE yet
  auto f = faults_.find(address);
  // A fault comes before the chip lookup, so it also applies to an address with no chip.
  if (f != faults_.end()) return f->second;
  auto it = chips_.find(address);
  if (it == chips_.end()) return ENXIO;
  // The write part runs before the read part, so one transfer can select a register and then read
  // it.
  if (wlen > 0 && !it->second->write(wbuf, wlen)) return EREMOTEIO;
  if (rlen > 0 && !it->second->read(rbuf, rlen)) return EREMOTEIO;
  return 0;
}

void FakeI2CBus::set_recording(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  recording_ = on;
}

void FakeI2CBus::log(const I2CTransaction& t) {
  // Takes the lock itself, so it has to be called after transfer has returned and not from inside
  // it.
  std::lock_guard<std::mutex> g(lock_);
  // At 100000 entries new ones are dropped and the oldest stay, until clear_transactions() makes
  // room.
  if (recording_ && log_.size() < 100000) log_.push_back(t);
}

}  // namespace korva::sim
