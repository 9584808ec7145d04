/*
 * Tests the readers of memory and system figures against files in a BoardRoot. memoryLoad computes
 * the usage from the total and the available memory and serves repeated calls from its last read
 * for 100 ms, so the first test depends on when each call is made. The linuxUtil checks give
 * temperature and uptime parsing both good and malformed texts, and look up processes by name. The
 * last test links the real /proc for thread counts and checks the guards against a bad process id
 * or device address.
 */
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <korva/sim/board_root.hpp>

#include "SYS/MemoryLoad.hpp"

using KorvaIO::SYS::linuxUtil;
using KorvaIO::SYS::memoryLoad;

TEST(MemoryLoad, UsageAndCache) {
  korva::sim::BoardRoot root;
  root.write("/proc/meminfo", "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     250 kB\n");
  root.write("/proc/self/status", "Name:\tx\nVmSize:\t   4242 kB\nThreads:\t3\n");
  memoryLoad mem("/proc/meminfo", "/proc/self/status", "/proc/self/");
  // 1000 kB in total less 250 kB available. Going by MemFree instead would give 900.
  EXPECT_EQ(mem.getCurrentMemUsageInKB(), 750u);
  EXPECT_FLOAT_EQ(mem.getCurrentMemUsageInPercent(), 75.0f);
  EXPECT_EQ(mem.getMemoryUsageByThisProcess(), 4242u);

  // Within 100 ms the file is not read again.
  root.write("/proc/meminfo", "MemTotal:        3000 kB\nMemAvailable:     1000 kB\n");
  EXPECT_EQ(mem.getTotalMemoryInKB(), 1000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // (3000 - 1000) / 3000 is 66.666... percent. The comparison allows just a few units in the last
  // place, so the result has to be rounded to two decimals.
  EXPECT_FLOAT_EQ(mem.getCurrentMemUsageInPercent(), 66.67f);

  // Files that are not the kernel's give failed reads, not a usage.
  // A missing key is no 0, and a count is the whole field.
  for (const std::string& bad : {std::string("MemTotal: 1000 kB\nMemAvailable: 1001 kB\n"),
                                 "MemTotal: 1000 kB\nMemAvailable: 250 kB\n" + std::string(1 << 20, ' '),
                                 std::string("MemTotal: 1000 kB\nMemFree: 100 kB\n"),
                                 std::string("MemFree: 100 kB\nMemAvailable: 250 kB\n"),
                                 std::string("MemTotal: 1000junk kB\nMemAvailable: 250 kB\n"),
                                 std::string("MemTotal: 1000 kB\nMemAvailable: -250 kB\n"),
                                 std::string("MemTotal: 99999999999999999999999 kB\nMemAvailable: 250 kB\n")}) {
    root.write("/proc/meminfo", bad);
    // A new object for each text, so that no earlier read within the 100 ms can answer.
    memoryLoad odd("/proc/meminfo", "/proc/self/status", "/proc/self/");
    // The text is cut to 40 characters for the message because one of them carries a mebibyte of
    // spaces.
    EXPECT_FALSE(odd.parseMemoryFile()) << bad.substr(0, 40);
    EXPECT_THROW(odd.getCurrentMemUsageInPercent(), std::runtime_error);
    // The getters differ after a failed read: the percentage throws, while the amount in kB is 0.
    EXPECT_EQ(odd.getCurrentMemUsageInKB(), 0u);
  }

  memoryLoad never("/proc/none", "/proc/none", "/proc/");
  EXPECT_FALSE(never.parseMemoryFile());
  EXPECT_THROW(never.getCurrentMemUsageInPercent(), std::runtime_error);
  EXPECT_EQ(memoryLoad::parseProcessMemoryFile("/proc/none"), 0u);
}

TEST(LinuxUtil, FixtureFiles) {
  korva::sim::BoardRoot root;
  root.write("/proc/uptime", "12345.67 54321.00\n");
  root.write("/proc/version", "Linux version 5.15.0 (builder)\nsecond\n");
  root.write("/sys/class/net/eth0/address", "02:00:00:aa:bb:cc\n");
  root.write("/sys/class/thermal/thermal_zone0/temp", "-1500\n");
  // The explicit length keeps the NUL after each argument, where a plain literal would end at the
  // first: 12 + 1 + 6 + 1 = 20 characters.
  root.write("/proc/42/cmdline", std::string("/usr/bin/foo\0--flag\0", 20));
  root.write("/proc/43/cmdline", std::string("bar\0", 4));
  root.mkdir("/proc/self");

  EXPECT_EQ(linuxUtil::getSysUpTime(), 12345u);
  EXPECT_EQ(linuxUtil::getOsVersionString(), "Linux version 5.15.0 (builder)");
  EXPECT_EQ(linuxUtil::getOSVersion_Signature(), "");
  EXPECT_EQ(linuxUtil::getIFaceMacAddress("eth0"), "02:00:00:aa:bb:cc");
  EXPECT_EQ(linuxUtil::getIFaceMacAddress("eth9"), "");
  EXPECT_EQ(linuxUtil::getTemperature("thermal_zone0"), -1500);
  // A missing zone throws, where a missing interface gives an empty string: a negative reading is
  // valid here, so -1 could not stand for a failure.
  EXPECT_THROW(linuxUtil::getTemperature("thermal_zone9"), std::invalid_argument);
  // Only a whole line that is a temperature is one.
  for (const char* bad : {"48250junk\n", "", "\n", "48.25\n", " \n", "-\n", "-300000\n", "99999999999999999999\n"}) {
    root.write("/sys/class/thermal/thermal_zone1/temp", bad);
    EXPECT_THROW(linuxUtil::getTemperature("thermal_zone1"), std::invalid_argument) << bad;
  }
  // The whole seconds of an uptime whose first field is a number of seconds, nothing else.
  const struct {
    const char* text;
    bool ok;
    unsigned long long seconds;
  } uptimes[] = {
      {"12345.67 54321.00\n", true, 12345}, {"59\n", true, 59}, {"0.00 0.00", true, 0},
      {"1e30 1e30\n", false, 0},            {"12345x.67 1.00\n", false, 0}, {"-5.00 1.00\n", false, 0},
      {"12345. 1.00\n", false, 0},          {"", false, 0},                  {"99999999999999999999.00 1\n", false, 0},
      {"9223372036854775808.00 1\n", false, 0},
  };
  // The last text is 2^63, one more than a signed 64-bit number holds. It is refused although
  // unsigned long long could store it.
  for (const auto& u : uptimes) {
    // Starts at 7, so the 0.00 case passes only if parseUpTime really stores its 0.
    unsigned long long seconds = 7;
    EXPECT_EQ(linuxUtil::parseUpTime(u.text, seconds), u.ok) << u.text;
    if (u.ok) {
      EXPECT_EQ(seconds, u.seconds) << u.text;
    }
  }
  // The folder part of the command is left out of the match: /usr/bin/foo is found as foo.
  EXPECT_EQ(linuxUtil::getProcIdByName("foo"), 42);
  EXPECT_EQ(linuxUtil::getProcIdByName("bar"), 43);
  EXPECT_EQ(linuxUtil::getProcIdByName("baz"), -1);

  const auto none = linuxUtil::getFreeDiskSpace("/does/not/exist");
  EXPECT_EQ(none[0] + none[1] + none[2], 0u);
  const auto here = linuxUtil::getFreeDiskSpace("/");
  EXPECT_GT(here[0], 0u);
  EXPECT_EQ(here[2], here[0] - here[1]);
}

TEST(LinuxUtil, ProcessesAndGuards) {
  korva::sim::BoardRoot root;
  root.symlink("/proc", "/proc");
  EXPECT_GT(linuxUtil::getNumOfThreadsByThisProcess(), 0u);
  EXPECT_EQ(linuxUtil::getNumOfThreadsByPID(getpid()), linuxUtil::getNumOfThreadsByThisProcess());
  try {
    // -1 is also what getProcIdByName gives for no match. Passed on to kill() it would signal
    // every process the caller may signal, so the guard has to throw first.
    linuxUtil::killProcessById(-1, "svc");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Nothing to Kill, no Process svc PID -1");
  }
  // An address that would be read as an option starts nothing.
  EXPECT_FALSE(linuxUtil::isDeviceOnline("-f"));
  EXPECT_FALSE(linuxUtil::isDeviceOnline(""));
}
