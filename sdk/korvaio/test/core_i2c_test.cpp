/*
 * Runs the I2C functions against a fake bus, with a register chip at address 0x28 and nothing at
 * 0x29. The first test checks the values transferred and the kind of SMBus block request used. The
 * second makes calls fail many times, checks the failure mark and how few lines are printed, then
 * attaches a chip at the silent address and waits for the recovery lines.
 */
#include <linux/i2c.h>

#include <gtest/gtest.h>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_i2c.hpp>
#include <korva/sim/wait.hpp>

#include "Util/I2C.hpp"

using KorvaIO::Util::I2C;

class I2CTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = korva::sim::FakeI2CBus::install("/dev/i2c-0");
    chip = std::make_shared<korva::sim::RegisterChip>();
    // Every register gets a different value, so a read from the wrong one shows: register 0 holds
    // 0x5A and register 8 holds 0x52.
    for (int r = 0; r < 256; ++r) chip->set(static_cast<uint8_t>(r), static_cast<uint8_t>(r ^ 0x5A));
    bus->attach(0x28, chip);
    fd = I2C::Init("/dev/i2c-0");
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    // The port is closed while the fake bus is still installed, before the fakes are cleared.
    I2C::Close(fd);
    korva::hostio::fake::clear();
  }
  std::shared_ptr<korva::sim::FakeI2CBus> bus;
  std::shared_ptr<korva::sim::RegisterChip> chip;
  int fd = -1;
};

TEST_F(I2CTest, TransfersAndBlockSizes) {
  EXPECT_EQ(I2C::ReadByte(fd, 0x28, 0x00), 0x5A);
  EXPECT_EQ(I2C::WriteByte(fd, 0x28, 0x3D, 0x08), 0);
  EXPECT_EQ(chip->get(0x3D), 0x08);

  struct Case {
    unsigned char asked;
    int returned;
    int smbus_size;
  } cases[] = {{6, 6, I2C_SMBUS_I2C_BLOCK_DATA}, {32, 32, I2C_SMBUS_I2C_BLOCK_BROKEN},
               {40, 32, I2C_SMBUS_I2C_BLOCK_BROKEN}};
  // A request for 40 bytes is cut to 32, and the full 32 uses a different SMBus block type from
  // shorter reads. Each read must be a single transaction.
  for (const auto& c : cases) {
    bus->clear_transactions();
    unsigned char buf[64] = {};
    EXPECT_EQ(I2C::ReadBytes(fd, 0x28, 0x08, c.asked, buf), c.returned) << int(c.asked);
    EXPECT_EQ(buf[0], 0x08 ^ 0x5A);
    // For 32 bytes from register 0x08 the last one is register 0x27, which holds 0x7D.
    EXPECT_EQ(buf[c.returned - 1], (0x08 + c.returned - 1) ^ 0x5A);
    // The byte after the returned ones must still be zero, so nothing was written past the count.
    EXPECT_EQ(buf[c.returned], 0);
    ASSERT_EQ(bus->transactions().size(), 1u);
    EXPECT_EQ(bus->transactions()[0].smbus_size, c.smbus_size);
  }

  const unsigned char data[3] = {1, 2, 3};
  EXPECT_EQ(I2C::WriteBytes(fd, 0x28, 0x55, 3, data), 0);
  // Three bytes from 0x55 fill 0x55 to 0x57, so the last one lands in 0x57.
  EXPECT_EQ(chip->get(0x57), 3);
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after each hit, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each failure gives the mark; a chip that fails on every transfer is told once per kind of
// failure until that kind works again, in whole lines.
TEST_F(I2CTest, FailuresGiveTheMarkAndAreToldOncePerSpell) {
  unsigned char buf[8];
  testing::internal::CaptureStdout();
  for (int i = 0; i < 100; ++i) {
    // No chip at 0x29: every transfer NACKs.
    EXPECT_EQ(I2C::ReadByte(fd, 0x29, 0), 255);
    EXPECT_EQ(I2C::WriteByte(fd, 0x29, 0, 1), 255);
    EXPECT_EQ(I2C::ReadBytes(fd, 0x29, 0, 6, buf), 255);
    EXPECT_EQ(I2C::WriteBytes(fd, 0x29, 0, 1, buf), 255);
    // An address the adapter refuses fails at selection.
    EXPECT_EQ(I2C::ReadByte(fd, 0x80, 0), 255);
    // The chip that answers is unaffected.
    EXPECT_EQ(I2C::ReadByte(fd, 0x28, 0x00), 0x5A);
  }
  std::string out = testing::internal::GetCapturedStdout();
  // Five failing calls in each of 100 rounds make 500 failures but only four lines, one for each
  // message below.
  EXPECT_EQ(Occurrences(out, "\n"), 4u) << out;
  EXPECT_EQ(Occurrences(out, "I2C: Failed to write byte to the i2c device. Error code: -1\n"), 1u) << out;
  EXPECT_EQ(Occurrences(out, "I2Cx: Failed to read byte(s) from the i2c device. Error code: "), 1u) << out;
  EXPECT_EQ(Occurrences(out, "Failed to write byte(s) from the i2c device. Error code: -1\n"), 1u) << out;
  EXPECT_EQ(Occurrences(out, "I2C: Failed to ping the i2c device. Error code: -1 - Error message: "), 1u) << out;

  // A chip comes to 0x29: each kind's spell ends with one line once that kind has worked for a
  // period without failing.
  bus->attach(0x29, chip);
  testing::internal::CaptureStdout();
  // Only byte writes and block reads are repeated after the chip appears, so only those two kinds
  // report an end, each with its 100 failures.
  const std::string ended =
      "I2C /dev/i2c-0 chip 0x29 byte write works again after 100 failures\n"
      "I2C /dev/i2c-0 chip 0x29 block read works again after 100 failures\n";
  std::string told;
  const bool back = korva::sim::waitUntil(
      [&] {
        EXPECT_EQ(I2C::WriteByte(fd, 0x29, 0, 1), 0);
        EXPECT_EQ(I2C::ReadBytes(fd, 0x29, 0, 6, buf), 6);
        // Captured output can be read only by ending the capture, so each pass ends it and starts
        // a new one. One is therefore still running after the wait and has to be ended there.
        told = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return !told.empty();
      },
      std::chrono::seconds(15));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(back);
  EXPECT_EQ(told, ended);

  korva::sim::BoardRoot root;  // never reach a real bus
  testing::internal::CaptureStdout();
  EXPECT_EQ(I2C::Init("/dev/i2c-9"), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "I2C: Failed to open the i2c bus for device /dev/i2c-9. Error code: -1 - Error message: "),
            std::string::npos);

  testing::internal::CaptureStderr();
  // A negative port is reported on standard error, unlike the transfer and open failures, which go
  // to standard output.
  I2C::Close(-1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "I2C: Invalid port. Nothing to close.\n");
}
