/*
 * Performs byte and block transfers as SMBus ioctls on an i2c-dev descriptor. Init opens a bus and
 * records its path under the descriptor; each public transfer then selects the chip, runs the
 * matching _smbus helper and yields 255 on failure. Failed and Worked pass outcomes to
 * FailureLines under the chip's name, built from the recorded path. The selected address is state
 * of the descriptor, and no lock spans selection and transfer, so threads sharing a descriptor
 * must serialize their calls.
 */
#include "Util/I2C.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <korva/hostio.hpp>

#include "Util/FailureLines.hpp"

namespace hio = korva::hostio;
namespace lines = KorvaIO::Util::FailureLines;

namespace KorvaIO::Util {

namespace {
// With the length byte in front, a full block takes 33 of the union's 34 bytes.
constexpr unsigned char kBlockMax = 32;
// Block reads return at most 32, so 255 cannot be a count there. From ReadByte it looks the same
// as a register that holds 0xFF.
constexpr int kFailure = 255;

// I2C_SLAVE only stores the address for this descriptor and sends nothing on the bus, so success
// does not show that the chip answers; the transfer that follows does.
int SelectChip(int fd, int address) { return hio::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)); }

// The bus each open descriptor belongs to, for the failure lines.
std::mutex bus_lock;
std::map<int, std::string> bus_paths;

// Returns a copy made under the lock, so the name stays valid if Close erases the entry meanwhile.
// An unrecorded descriptor 5 is named "port 5".
std::string BusOf(int fd) {
  std::lock_guard<std::mutex> guard(bus_lock);
  const auto it = bus_paths.find(fd);
  return it != bus_paths.end() ? it->second : "port " + std::to_string(fd);
}

// Failures are told per chip and kind: a bus that stopped answering fails on every transfer.
std::string ChipOf(int fd, int address) {
  char chip[16];
  std::snprintf(chip, sizeof chip, "0x%02x", static_cast<unsigned>(address));
  // Address 72 on /dev/i2c-1 gives "I2C /dev/i2c-1 chip 0x48". The text is part of the key of a
  // failure spell, so Failed and Worked must build it alike.
  return "I2C " + BusOf(fd) + " chip " + chip;
}

void Failed(int fd, int address, const char* kind, const std::string& line) {
  lines::Failed(ChipOf(fd, address), kind, line);
}

void Worked(int fd, int address, const char* kind) {
  // Building the name allocates and takes bus_lock, so it is skipped while nothing is failing.
  if (lines::AnyFailing()) lines::Succeeded(ChipOf(fd, address), kind);
}
}  // namespace

int I2C::Init(std::string device_path) {
  const int fd = hio::open(device_path, O_RDWR);
  if (fd < 0) {
    // Saved before the message is built, since that work may change errno.
    const int err = errno;
    lines::Line(lines::Stream::Out, "I2C: Failed to open the i2c bus for device " + device_path +
                                        ". Error code: " + std::to_string(fd) +
                                        " - Error message: " + std::to_string(err));
    return -1;
  }
  std::lock_guard<std::mutex> guard(bus_lock);
  bus_paths[fd] = device_path;
  return fd;
}

void I2C::Close(int fd) {
  if (fd == -1) {
    lines::Line(lines::Stream::Err, "I2C: Invalid port. Nothing to close.");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(bus_lock);
    // The entry goes before the descriptor is closed. Once closed, the number may be handed to
    // another Init, whose fresh entry a later erase would remove.
    bus_paths.erase(fd);
  }
  if (hio::close(fd) != 0) {
    lines::Line(lines::Stream::Err, "I2C: Failed to close port " + std::to_string(fd));
  } else {
    lines::Line(lines::Stream::Out, "I2C: Successfully closed port " + std::to_string(fd) + ".");
  }
}

unsigned char I2C::ReadByte(int fd, int address, unsigned char reg) {
  const int r = SelectChip(fd, address);
  if (r < 0) {
    const int err = errno;
    Failed(fd, address, "ping",
           "I2C: Failed to ping the i2c device. Error code: " + std::to_string(r) +
               " - Error message: " + std::to_string(err));
    return kFailure;
  }
  Worked(fd, address, "ping");
  // A failed transaction is -1, which as a byte is the failure mark.
  return static_cast<unsigned char>(_smbus_read_byte_data(fd, reg));
}

int I2C::WriteByte(int fd, int address, unsigned char reg, unsigned char value) {
  int r = SelectChip(fd, address);
  if (r < 0) {
    Failed(fd, address, "ping", "I2C: Failed to ping the i2c device. Error code: " + std::to_string(r));
    return kFailure;
  }
  Worked(fd, address, "ping");
  r = _smbus_write_byte_data(fd, reg, value);
  if (r < 0) {
    Failed(fd, address, "byte write", "I2C: Failed to write byte to the i2c device. Error code: " + std::to_string(r));
    return kFailure;
  }
  Worked(fd, address, "byte write");
  return 0;
}

// Returns the number of bytes stored in dest, which may be less than length, so the caller has to
// compare the two. dest needs room for length bytes, or 32 if length is larger.
int I2C::ReadBytes(int fd, int address, unsigned char reg, unsigned char length, unsigned char* dest) {
  int r = SelectChip(fd, address);
  if (r < 0) {
    Failed(fd, address, "ping", "I2C: Failed to ping the i2c device. Error code: " + std::to_string(r));
    return kFailure;
  }
  Worked(fd, address, "ping");
  r = _smbus_read_i2c_block_data(fd, reg, length, dest);
  if (r < 0) {
    Failed(fd, address, "block read",
           "I2Cx: Failed to read byte(s) from the i2c device. Error code: " + std::to_string(fd) + " " +
               std::to_string(address) + " " + std::to_string(static_cast<int>(reg)));
    return kFailure;
  }
  Worked(fd, address, "block read");
  return r;
}

int I2C::WriteBytes(int fd, int address, unsigned char reg, unsigned char length, const unsigned char* src) {
  int r = SelectChip(fd, address);
  if (r < 0) {
    Failed(fd, address, "ping",
           "Failed to ping the i2c device. Error code: " + std::to_string(static_cast<unsigned>(r)));
    return kFailure;
  }
  Worked(fd, address, "ping");
  r = _smbus_write_i2c_block_data(fd, reg, length, src);
  if (r < 0) {
    Failed(fd, address, "block write", "Failed to write byte(s) from the i2c device. Error code: " + std::to_string(r));
    return kFailure;
  }
  Worked(fd, address, "block write");
  return 0;
}

int I2C::_smbus_access(int fd, char read_write, unsigned char command, int size, _i2c_smbus_data* data) {
  struct i2c_smbus_ioctl_data args;
  args.read_write = static_cast<__u8>(read_write);
  args.command = command;
  args.size = static_cast<__u32>(size);
  // The kernel reads and writes through this pointer, so _i2c_smbus_data must keep the size and
  // layout of its own union.
  args.data = reinterpret_cast<union i2c_smbus_data*>(data);
  return hio::ioctl(fd, I2C_SMBUS, &args);
}

int I2C::_smbus_read_byte_data(int fd, unsigned char command) {
  _i2c_smbus_data data;
  if (_smbus_access(fd, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data) < 0) return -1;
  // The result lies in 0 to 255 and cannot be confused with the -1 of a failure.
  return data.byte & 0xFF;
}

int I2C::_smbus_write_byte_data(int fd, unsigned char command, unsigned char value) {
  _i2c_smbus_data data;
  data.byte = value;
  return _smbus_access(fd, I2C_SMBUS_WRITE, command, I2C_SMBUS_BYTE_DATA, &data);
}

int I2C::_smbus_read_i2c_block_data(int fd, unsigned char command, unsigned char length, unsigned char* values) {
  if (length > kBlockMax) length = kBlockMax;
  _i2c_smbus_data data;
  data.block[0] = length;
  // For I2C_BLOCK_DATA the kernel takes the wanted count from block[0]; the BROKEN form always
  // reads 32. A length of 6 uses the first, while 40 is cut to 32 and uses the second.
  const int size = length == kBlockMax ? I2C_SMBUS_I2C_BLOCK_BROKEN : I2C_SMBUS_I2C_BLOCK_DATA;
  if (_smbus_access(fd, I2C_SMBUS_READ, command, size, &data) < 0) return -1;
  // Never trust the count beyond what the caller asked for.
  const int count = data.block[0] > length ? length : data.block[0];
  // The payload starts after the count in block[0]. If 6 bytes were asked for and 4 arrived, 4 are
  // copied, 4 is returned and the last two of values stay as they were.
  std::memcpy(values, &data.block[1], static_cast<size_t>(count));
  return count;
}

int I2C::_smbus_write_i2c_block_data(int fd, unsigned char command, unsigned char length,
                                     const unsigned char* values) {
  // Keeps the copy inside block: of 40 bytes only the first 32 are sent, so longer data needs
  // several calls.
  if (length > kBlockMax) length = kBlockMax;
  _i2c_smbus_data data;
  std::memcpy(&data.block[1], values, length);
  data.block[0] = length;
  return _smbus_access(fd, I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

}  // namespace KorvaIO::Util
