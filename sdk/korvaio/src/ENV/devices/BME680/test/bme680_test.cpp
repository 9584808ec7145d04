/*
 * Runs the BME680 device against a simulated chip on a fake I2C bus, with no hardware. The fixture
 * attaches the chip at 0x76 before a test calls Init, and clears the fakes afterwards. Tests set
 * climate, resistances, registers or faults on the chip, call the device, then compare values,
 * exact messages and the registers the driver wrote.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/chips/bme680.hpp>

#include "ENV/ENV.hpp"

using KorvaIO::ENV::BME680;
using KorvaIO::ENV::BME680_Config;

class BME680Test : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = korva::sim::FakeI2CBus::install("/dev/i2c-3");
    bus->attach(0x76, chip);
    cfg.sensor.heater_duration = 20;  // keep gas readings short
  }
  void TearDown() override { korva::hostio::fake::clear(); }
  // Uses cfg as it stands, so a test changes cfg first and calls this again to apply it.
  void Init() {
    KorvaIO::VoidResponse r;
    ASSERT_TRUE(env.Init(cfg, r)) << r.message;
  }

  // Declared first, so it is built before the other members and destroyed after them.
  korva::sim::BoardRoot root;
  std::shared_ptr<korva::sim::FakeI2CBus> bus;
  std::shared_ptr<korva::sim::BME680Chip> chip = std::make_shared<korva::sim::BME680Chip>();
  BME680_Config cfg = BME680_Config::Default();
  BME680 env;
};

TEST(BME680Config, Defaults) {
  const auto c = BME680_Config::Default();
  EXPECT_EQ(c.device.i2c_bus, "/dev/i2c-3");
  EXPECT_FALSE(c.device.warnings_as_errors);
  const auto& s = c.sensor;
  // The oversampling values are the driver's codes, not factors: 2 stands for 2x, 5 for 16x and 1
  // for 1x.
  EXPECT_EQ(std::vector<int>({s.ambient_temperature, s.temperature_oversampling, s.pressure_oversampling,
                              s.humidity_oversampling, s.gas_samples, s.heater_duration, s.heater_temperature_odd,
                              s.heater_temperature_even}),
            std::vector<int>({25, 2, 5, 1, 6, 2000, 150, 350}));
  // Proves that the factory has a maker registered for this id; the device it returns is not
  // initialised.
  EXPECT_NE(KorvaIO::ENV::Factory().Create(KorvaIO::ENV::Devices::BME680), nullptr);
}

TEST_F(BME680Test, ForcedReadingsAreCompensated) {
  Init();
  EXPECT_EQ(KorvaIO::ENV::_bme680_resources.at(env.resource_index)->measureDuration, 43);
  // Temperature code 2 sits in the top three bits and pressure code 5 in the next three, giving
  // 0x54. The two lowest bits are the mode, 0 for sleep, as Init starts no measurement.
  EXPECT_EQ(chip->get(0x74), 2 << 5 | 5 << 2);
  EXPECT_EQ(chip->get(0x72), 1);
  chip->set_climate(21.5, 98765.0, 40.25);
  KorvaIO::ArrayResponse<float, 3> tph;
  ASSERT_TRUE(env.ReadTPH(tph)) << tph.message;
  EXPECT_FLOAT_EQ(tph.value[0], 21.5f);
  EXPECT_FLOAT_EQ(tph.value[1], 98765.0f);
  EXPECT_FLOAT_EQ(tph.value[2], 40.25f);
  KorvaIO::ValueResponse<float> p;
  ASSERT_TRUE(env.ReadPressure(p));
  EXPECT_FLOAT_EQ(p.value, 98765.0f);
  // One measurement for ReadTPH and one for ReadPressure: the three values of ReadTPH share a
  // single run.
  EXPECT_EQ(chip->measurements(), 2);
}

TEST_F(BME680Test, GasRatioAlternatesHeaterAndChecksThreshold) {
  Init();
  chip->set_gas({20000, 25000, 18000, 22000, 19000, 21000});
  KorvaIO::ValueResponse<float> g;
  // The series itself completes, so the message checked next carries no error code, unlike a bus
  // failure.
  EXPECT_FALSE(env.ReadGasResistance(g));  // (22 + 21) / (2 * 19) is below 1.2
  EXPECT_EQ(g.message, "BME680: Error while reading gas resistance.");
  const auto& codes = chip->heater_codes();
  ASSERT_EQ(codes.size(), 6u);
  // Samples 0, 2 and 4 use the even temperature and 1 and 3 the odd one, so codes must repeat with
  // a step of two.
  EXPECT_EQ(codes[0], codes[2]);
  EXPECT_EQ(codes[2], codes[4]);
  EXPECT_EQ(codes[1], codes[3]);
  EXPECT_GT(codes[0], codes[1]);  // 350 C needs more heater resistance than 150 C
  EXPECT_EQ(chip->get(0x71) & 0x10, 0);  // run-gas off again

  chip->set_gas({20000, 25000, 20000, 25000, 20000, 25000});
  ASSERT_TRUE(env.ReadGasResistance(g)) << g.message;
  EXPECT_NEAR(g.value, 1.25, 0.01);

  // Five samples end at index 4, while the ratio needs index 5, so the read is refused before any
  // measurement.
  cfg.sensor.gas_samples = 5;
  Init();
  EXPECT_FALSE(env.ReadGasResistance(g));
}

TEST_F(BME680Test, FailuresAndWarnings) {
  chip->set(0xD0, 0x60);
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(env.Init(cfg, r));
  // The message prints the id in decimal: 0x60 is 96.
  EXPECT_EQ(r.message, "BME680: Error reading the chip ID! 96");
  chip->set(0xD0, 0x61);
  Init();
  chip->set(0xD0, 0x60);
  EXPECT_FALSE(env.Ping(r));
  EXPECT_EQ(r.message, "BME680: Error reading the chip ID! 96");
  chip->set(0xD0, 0x61);

  // No new data is a warning: it never passes for a reading, strict or not.
  chip->set_new_data(false);
  KorvaIO::ValueResponse<float> t;
  // cfg is not strict here, so the general status check lets the warning pass and the separate
  // check in Measure has to reject it.
  EXPECT_FALSE(env.ReadTemperature(t));
  EXPECT_EQ(t.message, "BME680: Error! Couldn't read sensor data. Error code: 2");
  chip->set_new_data(true);

  bus->set_fault(0x76, EIO);
  EXPECT_FALSE(env.ReadHumidity(t));
  // The callbacks return -1, but the driver reports its own communication error -2. The fault
  // already hits the step that starts the measurement.
  EXPECT_EQ(t.message, "BME680: Error! Couldn't initiate measurement. Error code: -2");
  KorvaIO::ValueResponse<float> g;
  EXPECT_FALSE(env.ReadGasResistance(g));
  // Switching gas off fails as well on the faulty bus; the sum stays -2 because the first error is
  // kept.
  EXPECT_EQ(g.message, "BME680: Error while reading gas resistance. Error code: -2");
  bus->set_fault(0x76, 0);

  // No fake bus is installed under this path, so opening it fails before any chip access.
  cfg.device.i2c_bus = "/dev/i2c-4";
  BME680 other;
  EXPECT_FALSE(other.Init(cfg, r));
  EXPECT_EQ(r.message, "BME680: i2c_init failed to return valid port");
}

TEST(BME680Check, WarningsCountOnlyWhenAsked) {
  EXPECT_NO_THROW(KorvaIO::ENV::_checkResult(2, false, "x"));
  EXPECT_NO_THROW(KorvaIO::ENV::_checkResult(0, true, "x"));
  try {
    KorvaIO::ENV::_checkResult(2, true, "BME680: Error while setting config.");
    FAIL();
  } catch (const std::runtime_error& e) {
    // The status is appended to the given text, so callers pass a text without a code.
    EXPECT_STREQ(e.what(), "BME680: Error while setting config. Error code: 2");
  }
  EXPECT_THROW(KorvaIO::ENV::_checkResult(-1, false, "x"), std::runtime_error);
}

TEST_F(BME680Test, SelfTest) {
  Init();
  KorvaIO::VoidResponse r;
  EXPECT_TRUE(env.SelfTest(r)) << r.message;
  // Half of normal air pressure lies outside the range the driver's self test accepts.
  chip->set_climate(25.0, 50000.0, 50.0);  // no room has this pressure
  EXPECT_FALSE(env.SelfTest(r));
  // Code 3 is positive, yet it fails with the default settings because SelfTest always checks
  // strictly.
  EXPECT_EQ(r.message, "BME680: Error during self test. Error code: 3");
}
