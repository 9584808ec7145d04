/*
 * Tests SystemIO, whose calls return a bool and put the value or the failure message into a
 * response. The fixture class writes usable /proc and /sys files before each test, then Init opens
 * the ADC files and starts the CPU sampling. Failure cases spoil or remove single files and
 * compare the message. For GPIO a fake chip takes the place of the device node, which lets the
 * test set levels, inject ioctl errors and count open handles. The last test runs on the machine's
 * own /proc and checks ranges rather than exact loads.
 */
#include <linux/gpio.h>

#include <gtest/gtest.h>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_gpio.hpp>

#include "SYS/SystemIO.hpp"

using KorvaIO::SYS::SystemIO;

namespace {

// One past the last counter: a value of the type that names no counter.
constexpr auto kPastLastParameter = static_cast<KorvaIO::SYS::NetworkParameter>(KorvaIO::SYS::TXcompressed + 1);

// Common start of the ADC paths; a channel number and "_raw" complete it.
const std::string kAdc = "/sys/bus/iio/devices/iio:device0/in_voltage";

class SystemIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/proc/stat", "cpu 10 0 10 80\n");
    root.write("/proc/meminfo", "MemTotal:        1000 kB\nMemFree:  100 kB\nMemAvailable:     250 kB\n");
    root.write("/sys/class/thermal/thermal_zone0/temp", "48312\n");
    root.write("/proc/net/dev", "h\nh\n  eth0: 100 2 0 0 0 0 0 0 200 3 0 0 0 0 0 0\n    lo: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n");
    root.write(kAdc + "0_raw", "1234\n");
    // Channel 1 holds no number and channels 2 to 19 have no file, so Init with the default list
    // meets good, bad and missing files at once and still has to succeed.
    root.write(kAdc + "1_raw", "garbage\n");
    // The folder is enough: the first LED write creates the brightness file in it. No led-nuv is
    // made, which the missing LED case relies on.
    root.mkdir("/sys/class/leds/led-user");
  }
  // The fakes are global and not part of the fixture object, so without this they would outlast
  // the test that installed them.
  void TearDown() override { korva::hostio::fake::clear(); }

  // Returns the outcome besides recording a failure: ASSERT_TRUE cannot be used in a function that
  // returns a value, so the calling test has to stop itself.
  bool Init() {
    auto cfg = KorvaIO::SYS::SystemIO_Config::Default();
    cfg.cpu_period_ms = 50;
    KorvaIO::VoidResponse r;
    const bool ok = io.Init(cfg, r);
    EXPECT_TRUE(ok) << r.message;
    return ok;
  }

  korva::sim::BoardRoot root;
  // Keep this after root. Members are destroyed in reverse order, so io and its sampling end
  // before the fixture that holds the files.
  SystemIO io;
};

}  // namespace

TEST(SystemIOConfig, Default) {
  const auto c = KorvaIO::SYS::SystemIO_Config::Default();
  EXPECT_EQ(c.cpu_period_ms, 1000);
  ASSERT_EQ(c.pin_settings.adc_files.size(), 20u);
  EXPECT_EQ(c.pin_settings.adc_files.front(), kAdc + "0_raw");
  EXPECT_EQ(c.pin_settings.adc_files.back(), kAdc + "19_raw");
}

TEST_F(SystemIOTest, BoardHealthFromFixtures) {
  ASSERT_TRUE(Init());
  KorvaIO::ValueResponse<float> f;
  ASSERT_TRUE(io.ReadRAMUsage(f)) << f.message;
  // (1000 - 250) / 1000, from MemAvailable and not from MemFree.
  EXPECT_FLOAT_EQ(f.value, 75.0f);
  ASSERT_TRUE(io.ReadCPUTemperature(f)) << f.message;
  // The file holds thousandths of a degree: 48312 is 48.312.
  EXPECT_FLOAT_EQ(f.value, 48.312f);
  KorvaIO::ArrayResponse<unsigned long long, 3> disk;
  ASSERT_TRUE(io.ReadDiskSpace(disk)) << disk.message;
  EXPECT_GT(disk.value[0], 0u);
  EXPECT_EQ(disk.value[0], disk.value[1] + disk.value[2]);

  KorvaIO::ValueResponse<std::vector<std::string>> devs;
  ASSERT_TRUE(io.ReadNetworkDevices(devs));
  EXPECT_EQ(devs.value, (std::vector<std::string>{"eth0", "lo"}));
  KorvaIO::ArrayResponse<unsigned long long, 2> net;
  ASSERT_TRUE(io.ReadNetworkDeviceParameter("eth0", KorvaIO::SYS::TXbytes, net)) << net.message;
  EXPECT_EQ(net.value[0], 200u);
  // The second element stays 0 while the counters in the table stand still.
  EXPECT_EQ(net.value[1], 0u);
  ASSERT_TRUE(io.ReadNetworkDeviceParameter("lo", KorvaIO::SYS::RXbytes, net));
  EXPECT_EQ(net.value[0], 5u);
}

TEST_F(SystemIOTest, FailedReadingsAreFailedResponses) {
  KorvaIO::ValueResponse<unsigned short> adc;
  // ReadADCPin is static, so the streams opened by Init are shared by the class and not held in
  // io. Streams left over from an earlier test would show here.
  EXPECT_FALSE(SystemIO::ReadADCPin(kAdc + "0_raw", adc));  // before Init: no streams
  ASSERT_TRUE(Init());

  // The file exists, but was never configured.
  root.write("/sys/other", "5");
  EXPECT_FALSE(SystemIO::ReadADCPin("/sys/other", adc));

  ASSERT_TRUE(SystemIO::ReadADCPin(kAdc + "0_raw", adc)) << adc.message;
  EXPECT_EQ(adc.value, 1234);
  // Rewritten after the first read, so the next one has to fetch the content anew instead of
  // giving a buffered 1234.
  root.write(kAdc + "0_raw", "17");
  ASSERT_TRUE(SystemIO::ReadADCPin(kAdc + "0_raw", adc));
  EXPECT_EQ(adc.value, 17);

  // The cases share one fixture and run in order. The last three remove or overwrite files, so a
  // case added after them finds /proc/meminfo gone and the temperature unreadable.
  struct Case {
    const char* name;
    std::function<bool(std::string&)> read;
    std::string message;
  } cases[] = {
      {"adc without number",
       [](std::string& m) {
         KorvaIO::ValueResponse<unsigned short> r;
         r.value = 9;
         const bool ok = SystemIO::ReadADCPin(kAdc + "1_raw", r);
         EXPECT_EQ(r.value, 9);  // untouched
         m = r.message;
         return ok;
       },
       "No value in ADC file " + kAdc + "1_raw"},
      {"adc file missing at Init",
       [](std::string& m) {
         KorvaIO::ValueResponse<unsigned short> r;
         const bool ok = SystemIO::ReadADCPin(kAdc + "2_raw", r);
         m = r.message;
         return ok;
       },
       "Failed to open ADC file " + kAdc + "2_raw"},
      {"unknown network device",
       [this](std::string& m) {
         KorvaIO::ArrayResponse<unsigned long long, 2> r;
         const bool ok = io.ReadNetworkDeviceParameter("wlan0", KorvaIO::SYS::RXbytes, r);
         m = r.message;
         return ok;
       },
       "Invalid device name: wlan0"},
      {"parameter out of range",
       [this](std::string& m) {
         KorvaIO::ArrayResponse<unsigned long long, 2> r;
         const bool ok = io.ReadNetworkDeviceParameter("lo", kPastLastParameter, r);
         // The wording is left open here; any message at all passes.
         m = r.message.empty() ? "" : "out of range";
         return ok;
       },
       "out of range"},
      {"missing LED",
       [](std::string& m) {
         KorvaIO::VoidResponse r;
         const bool ok = SystemIO::WriteLED("/sys/class/leds/led-nuv", 255, r);
         m = r.message;
         return ok;
       },
       "No LED /sys/class/leds/led-nuv"},
      {"meminfo unreadable",
       [this](std::string& m) {
         root.remove("/proc/meminfo");
         KorvaIO::ValueResponse<float> r;
         const bool ok = io.ReadRAMUsage(r);
         m = r.message;
         return ok;
       },
       "Failed to read /proc/meminfo"},
      {"thermal file empty",
       [this](std::string& m) {
         root.write("/sys/class/thermal/thermal_zone0/temp", "");
         KorvaIO::ValueResponse<float> r;
         const bool ok = io.ReadCPUTemperature(r);
         m = r.message;
         return ok;
       },
       "No temperature in /sys/class/thermal/thermal_zone0/temp"},
      {"thermal file not wholly a number",
       [this](std::string& m) {
         root.write("/sys/class/thermal/thermal_zone0/temp", "48250junk\n");
         KorvaIO::ValueResponse<float> r;
         const bool ok = io.ReadCPUTemperature(r);
         m = r.message;
         return ok;
       },
       "No temperature in /sys/class/thermal/thermal_zone0/temp"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_FALSE(c.read(message)) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }

  KorvaIO::VoidResponse led;
  ASSERT_TRUE(SystemIO::WriteUserLED(255, led)) << led.message;
  EXPECT_EQ(root.read("/sys/class/leds/led-user/brightness"), "255");
  ASSERT_TRUE(SystemIO::WriteLED("/sys/class/leds/led-user", 0, led));
  // The shorter text replaces the old one whole: no digit of 255 is left behind the 0.
  EXPECT_EQ(root.read("/sys/class/leds/led-user/brightness"), "0");
}

TEST_F(SystemIOTest, GpioLinesAndResetButton) {
  auto chip = korva::sim::FakeGpioChip::install("/dev/gpiochip7", 16);
  chip->set_input(8, true);  // released (active low)
  KorvaIO::ValueResponse<bool> level;
  ASSERT_TRUE(SystemIO::ReadResetButton(level)) << level.message;
  EXPECT_TRUE(level.value);
  chip->set_input(8, false);
  ASSERT_TRUE(SystemIO::ReadGPIOPin(7, 8, level));
  EXPECT_FALSE(level.value);

  KorvaIO::VoidResponse w;
  ASSERT_TRUE(SystemIO::WriteGPIOPin(7, 3, true, w)) << w.message;
  EXPECT_TRUE(chip->value(3));
  ASSERT_TRUE(SystemIO::WriteGPIOPin(7, 3, false, w));
  EXPECT_FALSE(chip->value(3));
  // Each call has to give back its line handle before it returns, since a line that is still held
  // is busy for the next request.
  EXPECT_EQ(chip->open_handles(), 0u);

  struct Case {
    // The ioctl that is made to fail; the flag after it picks a write or a read as the call that
    // reaches it.
    unsigned long request;
    bool write;
    const char* message;
  } cases[] = {
      {GPIO_GET_LINEHANDLE_IOCTL, false, "Failed to issue GPIO_GET_LINEHANDLE_IOCTL! Errorx1 code 16"},
      {GPIOHANDLE_GET_LINE_VALUES_IOCTL, false, "Failed to issue GPIOHANDLE_GET_LINE_VALUES_IOCTL! Errorx2 code 16"},
      {GPIOHANDLE_SET_LINE_VALUES_IOCTL, true, "Failed to issue GPIOHANDLE_SET_LINE_VALUES_IOCTL! Error code 16"},
  };
  for (const auto& c : cases) {
    // EBUSY is 16 on Linux, the code at the end of the expected messages.
    chip->set_fault(c.request, EBUSY);
    KorvaIO::VoidResponse vr;
    const bool ok = c.write ? SystemIO::WriteGPIOPin(7, 3, true, vr) : SystemIO::ReadGPIOPin(7, 3, level);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.write ? vr.message : level.message, c.message);
    // Lifted before the next case: a line handle request that kept failing would end the later
    // calls before they reach their own ioctl.
    chip->set_fault(c.request, 0);
    // The second and third faults strike after the line handle was granted, so those error paths
    // have two descriptors to close, the handle and the chip.
    EXPECT_EQ(korva::hostio::fake::open_count(), 0u) << "descriptors left open";
  }
  EXPECT_FALSE(SystemIO::ReadGPIOPin(6, 0, level));
  // Chip 6 was not installed, so opening it fails with 2, which is ENOENT.
  EXPECT_EQ(level.message, "Failed to open /dev/gpiochip6(check permissions)! Error code 2");
}

TEST(SystemIOSmoke, RealProc) {
  korva::sim::BoardRoot root;
  root.symlink("/proc", "/proc");
  SystemIO io;
  auto cfg = KorvaIO::SYS::SystemIO_Config::Default();
  cfg.cpu_period_ms = 50;
  KorvaIO::VoidResponse r;
  ASSERT_TRUE(io.Init(cfg, r)) << r.message;
  // A load needs two samples, and this leaves time for about four periods of 50 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  KorvaIO::ValueResponse<float> f;
  ASSERT_TRUE(io.ReadCPULoad(f)) << f.message;
  EXPECT_GE(f.value, 0.0f);
  EXPECT_LE(f.value, 100.0f);
  KorvaIO::MapResponse<std::string, float> per_cpu;
  ASSERT_TRUE(io.ReadCPULoad(per_cpu));
  // "cpu" is a prefix of labels such as cpu0 and therefore sorts first. This relies on the map
  // being ordered by key.
  EXPECT_EQ(per_cpu.value.begin()->first, "cpu");
  ASSERT_TRUE(io.ReadRAMUsage(f)) << f.message;
  EXPECT_GT(f.value, 0.0f);
  KorvaIO::ArrayResponse<unsigned long long, 2> net;
  ASSERT_TRUE(io.ReadNetworkDeviceParameter("lo", KorvaIO::SYS::RXbytes, net)) << net.message;
  EXPECT_EQ(net.value[1], 0u);
}
