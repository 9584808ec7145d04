#include "Util/I2C.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <korva/hostio.hpp>

namespace hio = korva::hostio;

namespace KorvaIO::Util {

namespace {
constexpr unsigned char kBlockMax = 32;
constexpr int kFailure = 255;

int SelectChip(int fd, int address) { return hio::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)); }
}  // namespace

int I2C::Init(std::string device_path) {
  const int fd = hio::open(device_path, O_RDWR);
  if (fd < 0) {
    const int err = errno;
    std::cout << "I2C: Failed to open the i2c bus for device " << device_path << ". Error code: " << fd
              << " - Error message: " << err << std::endl;
    return -1;
  }
  return fd;
}

void I2C::Close(int fd) {
  if (fd == -1) {
    std::cerr << "I2C: Invalid port. Nothing to close." << std::endl;
    return;
  }
  if (hio::close(fd) != 0) {
    std::cerr << "I2C: Failed to close port " << fd << std::endl;
  } else {
    std::cout << "I2C: Successfully closed port " << fd << "." << std::endl;
  }
}

unsigned char I2C::ReadByte(int fd, int address, unsigned char reg) {
  const int r = SelectChip(fd, address);
  if (r < 0) {
    const int err = errno;
    std::cout << "I2C: Failed to ping the i2c device. Error code: " << r << " - Error message: " << err
              << std::endl;
    return kFailure;
  }
  // A failed transaction is -1, which as a byte is the failure mark.
  return static_cast<unsigned char>(_smbus_read_byte_data(fd, reg));
}

int I2C::WriteByte(int fd, int address, unsigned char reg, unsigned char value) {
  int r = SelectChip(fd, address);
  if (r < 0) {
    std::cout << "I2C: Failed to ping the i2c device. Error code: " << r << std::endl;
    return kFailure;
  }
  r = _smbus_write_byte_data(fd, reg, value);
  if (r < 0) {
    std::cout << "I2C: Failed to write byte to the i2c device. Error code: " << r << std::endl;
    return kFailure;
  }
  return 0;
}

int I2C::ReadBytes(int fd, int address, unsigned char reg, unsigned char length, unsigned char* dest) {
  int r = SelectChip(fd, address);
  if (r < 0) {
    std::cout << "I2C: Failed to ping the i2c device. Error code: " << r << std::endl;
    return kFailure;
  }
  r = _smbus_read_i2c_block_data(fd, reg, length, dest);
  if (r < 0) {
    std::cout << "I2Cx: Failed to read byte(s) from the i2c device. Error code: " << fd << " " << address << " "
              << static_cast<int>(reg) << std::endl;
    return kFailure;
  }
  return r;
}

int I2C::WriteBytes(int fd, int address, unsigned char reg, unsigned char length, const unsigned char* src) {
  int r = SelectChip(fd, address);
  if (r < 0) {
    std::printf("Failed to ping the i2c device. Error code: %u\n", static_cast<unsigned>(r));
    return kFailure;
  }
  r = _smbus_write_i2c_block_data(fd, reg, length, src);
  if (r < 0) {
    std::printf("Failed to write byte(s) from the i2c device. Error code: %i\n", r);
    return kFailure;
  }
  return 0;
}

int I2C::_smbus_access(int fd, char read_write, unsigned char command, int size, _i2c_smbus_data* data) {
  struct i2c_smbus_ioctl_data args;
  args.read_write = static_cast<__u8>(read_write);
  args.command = command;
  args.size = static_cast<__u32>(size);
  args.data = reinterpret_cast<union i2c_smbus_data*>(data);
  return hio::ioctl(fd, I2C_SMBUS, &args);
}

int I2C::_smbus_read_byte_data(int fd, unsigned char command) {
  _i2c_smbus_data data;
  if (_smbus_access(fd, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data) < 0) return -1;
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
  const int size = length == kBlockMax ? I2C_SMBUS_I2C_BLOCK_BROKEN : I2C_SMBUS_I2C_BLOCK_DATA;
  if (_smbus_access(fd, I2C_SMBUS_READ, command, size, &data) < 0) return -1;
  // Never trust the count beyond what the caller asked for.
  const int count = data.block[0] > length ? length : data.block[0];
  std::memcpy(values, &data.block[1], static_cast<size_t>(count));
  return count;
}

int I2C::_smbus_write_i2c_block_data(int fd, unsigned char command, unsigned char length,
                                     const unsigned char* values) {
  if (length > kBlockMax) length = kBlockMax;
  _i2c_smbus_data data;
  std::memcpy(&data.block[1], values, length);
  data.block[0] = length;
  return _smbus_access(fd, I2C_SMBUS_WRITE, command, I2C_SMBUS_I2C_BLOCK_DATA, &data);
}

}  // namespace KorvaIO::Util
