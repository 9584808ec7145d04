// Static helpers over the Linux i2c-dev character devices. The caller keeps the descriptor and
// passes the chip's 7-bit address with every transfer (the chip is selected before each one).
// Results are plain integers: -1 from Init, 255 as the failure mark of the transfers.
#pragma once

#include <string>

namespace KorvaIO::Util {

// The kernel's SMBus data union: a byte, a word, or a block whose first byte is the length.
union _i2c_smbus_data {
  unsigned char byte;
  unsigned short word;
  unsigned char block[34];
};

class I2C {
 public:
  static int Init(std::string device_path);
  static void Close(int fd);
  static unsigned char ReadByte(int fd, int address, unsigned char reg);
  static int WriteByte(int fd, int address, unsigned char reg, unsigned char value);
  static int ReadBytes(int fd, int address, unsigned char reg, unsigned char length, unsigned char* dest);
  static int WriteBytes(int fd, int address, unsigned char reg, unsigned char length, const unsigned char* src);

 private:
  static int _smbus_access(int fd, char read_write, unsigned char command, int size, _i2c_smbus_data* data);
  static int _smbus_read_byte_data(int fd, unsigned char command);
  static int _smbus_write_byte_data(int fd, unsigned char command, unsigned char value);
  static int _smbus_read_i2c_block_data(int fd, unsigned char command, unsigned char length, unsigned char* values);
  static int _smbus_write_i2c_block_data(int fd, unsigned char command, unsigned char length,
                                         const unsigned char* values);
};

}  // namespace KorvaIO::Util
