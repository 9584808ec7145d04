#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <korva/sim/board_root.hpp>

#include "SYS/NetworkLoad.hpp"
#include "SYS/SystemIO.hpp"

using KorvaIO::SYS::networkLoad;

namespace {

const char* kHead =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

std::string Line(const char* name, unsigned long long rx, unsigned long long tx) {
  return std::string(name) + " " + std::to_string(rx) + " 2 0 0 0 0 0 0 " + std::to_string(tx) +
         " 3 0 0 0 0 0 0\n";
}

}  // namespace

TEST(NetworkLoad, CountersAndRatesFromTwoSnapshots) {
  const auto first = std::chrono::steady_clock::now();
  korva::sim::BoardRoot root;
  root.write("/proc/net/dev", std::string(kHead) + Line("  eth0:", 100, 200) + Line("    lo:", 5, 5) +
                                  Line("wlan-0.1:", 7, 7));
  const auto devices = networkLoad::scanNetworkDevices("/proc/net/dev");
  EXPECT_EQ(devices, (std::list<std::string>{"eth0", "lo", "wlan01"}));

  networkLoad eth("/proc/net/dev", "eth0");
  EXPECT_EQ(eth.getParamSinceStartup("RXbytes"), 100u);
  EXPECT_EQ(eth.getParamSinceStartup("TXbytes"), 200u);
  EXPECT_EQ(eth.getParamSinceStartup("TXpackets"), 3u);
  EXPECT_EQ(eth.getParamPerSecond("RXbytes"), 0u);  // first sample is also the previous one
  EXPECT_THROW(
      try { eth.getParamSinceStartup("rxbytes"); } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid designator: rxbytes");
        throw;
      },
      std::runtime_error);

  // Within a second a timed read is served from the stored samples.
  root.write("/proc/net/dev", std::string(kHead) + Line("eth0:", 2100, 1200) + Line("lo:", 5, 5));
  EXPECT_EQ(eth.getParamSinceStartup("RXbytes"), 100u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(eth.getParamSinceStartup("RXbytes"), 2100u);
  // 2000 bytes over the time between the two reads: at least 1.1 s, at most what passed here
  // (a loaded machine may hold the test up anywhere in between).
  const auto rate = eth.getParamPerSecond("RXbytes");
  const double longest = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  EXPECT_GE(rate + 1, static_cast<unsigned long long>(2000 / longest));
  EXPECT_LE(rate, 2000u);
  // An interface gone from the table has no counters now: not its last ones.
  EXPECT_THROW(networkLoad("/proc/net/dev", "wlan01").getParamSinceStartup("RXbytes"), std::out_of_range);
  EXPECT_THROW(networkLoad("/proc/net/dev", "eth9").getParamSinceStartup("RXbytes"), std::out_of_range);
}

// A table that cannot be read whole (a word not wholly a number, or no table at all) gives no
// counters and no rates, also from the samples kept, until a whole one is read again.
TEST(NetworkLoad, UnreadableTableGivesNoCounters) {
  korva::sim::BoardRoot root;
  root.write("/proc/net/dev", std::string(kHead) + Line("eth0:", 100, 200));
  networkLoad::scanNetworkDevices("/proc/net/dev");
  networkLoad eth("/proc/net/dev", "eth0");
  EXPECT_EQ(eth.getParamSinceStartup("RXbytes"), 100u);
  const char* const bad[] = {"eth1: 1 x 3\n", "eth1: 12abc 3\n", "eth1: 99999999999999999999999 3\n", nullptr};
  for (const char* line : bad) {
    SCOPED_TRACE(line ? line : "no table");
    if (line) root.write("/proc/net/dev", std::string(kHead) + Line("eth0:", 500, 200) + line);
    else root.remove("/proc/net/dev");
    EXPECT_ANY_THROW(networkLoad::scanNetworkDevices("/proc/net/dev"));
    EXPECT_THROW(eth.getParamSinceStartup("RXbytes"), std::runtime_error);
    EXPECT_THROW(eth.getParamPerSecond("RXbytes"), std::runtime_error);
  }
  // Nor do an empty table and one of headings only: a system has at least its loopback.
  for (const std::string& table : {std::string(), std::string(kHead)}) {
    SCOPED_TRACE("table of " + std::to_string(table.size()) + " bytes");
    root.write("/proc/net/dev", table);
    EXPECT_ANY_THROW(networkLoad::scanNetworkDevices("/proc/net/dev"));
    EXPECT_THROW(eth.getParamPerSecond("RXbytes"), std::runtime_error);
  }
  root.write("/proc/net/dev", std::string(kHead) + Line("eth0:", 700, 200));
  networkLoad::scanNetworkDevices("/proc/net/dev");
  EXPECT_EQ(eth.getParamSinceStartup("RXbytes"), 700u);
}

// A counter that went back (the interface was made again, or a 32-bit counter wrapped) gives no
// rate for that period, not 0; the next period has one again.
TEST(NetworkLoad, CounterGoingBackGivesNoRate) {
  korva::sim::BoardRoot root;
  root.write("/proc/net/dev", std::string(kHead) + Line("eth0:", 5000, 200));
  networkLoad::scanNetworkDevices("/proc/net/dev");
  networkLoad eth("/proc/net/dev", "eth0");
  root.write("/proc/net/dev", std::string(kHead) + Line("eth0:", 100, 200));
  networkLoad::scanNetworkDevices("/proc/net/dev");  // a forced read shifts the samples at once
  EXPECT_THROW(eth.getParamPerSecond("RXbytes"), std::runtime_error);
  EXPECT_EQ(eth.getParamPerSecond("TXbytes"), 0u);  // no traffic
  networkLoad::scanNetworkDevices("/proc/net/dev");
  EXPECT_EQ(eth.getParamPerSecond("RXbytes"), 0u);
}

TEST(NetworkLoad, Formatters) {
  struct Case {
    unsigned long long n;
    const char* bytes;
    const char* bits;
  } cases[] = {
      {0, "0Byte", "0Bit"},
      {128, "128Byte", "1024Bit"},
      {129, "129Byte", "1.01kBit"},
      {1024, "1024Byte", "8.00kBit"},
      {1025, "1.00kByte", "8.01kBit"},
      {1536, "1.50kByte", "12.00kBit"},
      {2047, "2.00kByte", "15.99kBit"},
      {1024ull * 1024 * 3 + 1024 * 512, "3.50mByte", "28.00mBit"},
      {1024ull * 1024 * 1024 * 5, "5.00gByte", "40.00gBit"},
      // Rounds up into the next whole unit; the bits come close to 2^64.
      {(1ull << 61) - 1, "2147483648.00gByte", "17179869184.00gBit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkLoad::getBytesString(c.n), c.bytes) << c.n;
    EXPECT_EQ(networkLoad::getBitsString(c.n), c.bits) << c.n;
  }
  EXPECT_EQ(networkLoad::getBytesPerSeceondString(0), "0Byte/s");
  EXPECT_EQ(networkLoad::getBitsPerSeceondString(1536), "12.00kBit/s");
  for (const auto& [p, name] : KorvaIO::SYS::NetworkParameterStringMap) {
    EXPECT_EQ(networkLoad::mapEnumToString(static_cast<networkLoad::networkParam>(p)), name);
  }
  EXPECT_EQ(KorvaIO::SYS::NetworkParameterStringMap.size(), 16u);
}
