// Board health as the system program reads it each cycle: CPU load (three forms), memory,
// temperature, disk space and the RX/TX byte counters of one interface.
//
// BM_BoardHealth: the steady cycle (memory cached for 100 ms, "/proc/net/dev" re-read at most
// once per second). BM_BoardHealthFresh: the cycle when both caches have expired (meminfo
// read, interface table parsed). Both over a board root whose "/proc/net/dev" lists the given
// number of interfaces; BM_BoardHealthRealProc uses this machine's "/proc" and "/sys".
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include <korva/sim/board_root.hpp>

#include "SYS/SystemIO.hpp"

using KorvaIO::SYS::SystemIO;

namespace {

void WriteFixture(korva::sim::BoardRoot& root, int interfaces) {
  std::string stat = "cpu  4705 356 584 3699 23 0 23 0 0 0\n";
  for (int c = 0; c < 4; ++c) stat += "cpu" + std::to_string(c) + " 1176 89 146 924 5 0 5 0 0 0\n";
  stat += "intr 1 2 3\nctxt 42\nbtime 1700000000\n";
  root.write("/proc/stat", stat);
  root.write("/proc/meminfo",
             "MemTotal:         492700 kB\nMemFree:          212000 kB\nMemAvailable:     301500 kB\n"
             "Buffers:           12000 kB\nCached:            81000 kB\nSwapCached:            0 kB\n"
             "Active:            99000 kB\nInactive:          88000 kB\n");
  root.write("/sys/class/thermal/thermal_zone0/temp", "48312\n");
  std::string net =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (int i = 0; i < interfaces; ++i) {
    const std::string name = i == 0 ? "eth0" : "veth" + std::to_string(i);
    net += "  " + name + ": 123456789 98765 0 0 0 0 0 12 987654321 87654 0 0 0 0 0 0\n";
  }
  root.write("/proc/net/dev", net);
}

bool ReadHealth(SystemIO& io) {
  KorvaIO::ValueResponse<float> cpu, ram, temp;
  KorvaIO::MapResponse<std::string, float> per_cpu;
  KorvaIO::MapResponse<std::string, std::vector<float>> detailed;
  KorvaIO::ArrayResponse<unsigned long long, 3> disk;
  KorvaIO::ArrayResponse<unsigned long long, 2> rx, tx;
  bool ok = io.ReadCPULoad(cpu) & io.ReadCPULoad(per_cpu) & io.ReadCPULoad(detailed);
  ok &= io.ReadRAMUsage(ram) & io.ReadCPUTemperature(temp) & io.ReadDiskSpace(disk);
  ok &= io.ReadNetworkDeviceParameter("eth0", KorvaIO::SYS::RXbytes, rx);
  ok &= io.ReadNetworkDeviceParameter("eth0", KorvaIO::SYS::TXbytes, tx);
  benchmark::DoNotOptimize(ok);
  return ok;
}

// The sampler takes its first sample at Init and then sleeps for the (long) period; the second
// sample, with the counters advanced, is taken by hand so the loads exist.
void InitIO(SystemIO& io, korva::sim::BoardRoot* fixture) {
  auto cfg = KorvaIO::SYS::SystemIO_Config::Default();
  cfg.pin_settings.adc_files.clear();
  cfg.cpu_period_ms = 600000;
  KorvaIO::VoidResponse r;
  io.Init(cfg, r);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (fixture) {
    std::string stat = fixture->read("/proc/stat");
    stat.replace(0, 9, "cpu  4805");
    fixture->write("/proc/stat", stat);
  }
  KorvaIO::SYS::SystemIO_Resources::getInstance().cpu_reader.SampleOnce();
}

void BM_BoardHealth(benchmark::State& state) {
  korva::sim::BoardRoot root;
  WriteFixture(root, static_cast<int>(state.range(0)));
  SystemIO io;
  InitIO(io, &root);
  for (auto _ : state) {
    if (!ReadHealth(io)) state.SkipWithError("a reading failed");
  }
}

void BM_BoardHealthFresh(benchmark::State& state) {
  korva::sim::BoardRoot root;
  WriteFixture(root, static_cast<int>(state.range(0)));
  SystemIO io;
  InitIO(io, &root);
  for (auto _ : state) {
    // What expires between two cycles of the program: the memory cache and the interface table.
    auto& res = KorvaIO::SYS::SystemIO_Resources::getInstance();
    res.memory = KorvaIO::SYS::memoryLoad("/proc/meminfo", "/proc/self/status", "/proc/self/");
    KorvaIO::SYS::networkLoad::networkParser::getNetworkParser()->parse("/proc/net/dev", false);
    if (!ReadHealth(io)) state.SkipWithError("a reading failed");
  }
}

void BM_BoardHealthRealProc(benchmark::State& state) {
  korva::sim::BoardRoot root;
  root.symlink("/proc", "/proc");
  root.symlink("/sys", "/sys");
  SystemIO io;
  InitIO(io, nullptr);
  KorvaIO::ValueResponse<std::vector<std::string>> devices;
  io.ReadNetworkDevices(devices);
  const std::string dev = devices.value.empty() ? "lo" : devices.value.front();
  for (auto _ : state) {
    auto& res = KorvaIO::SYS::SystemIO_Resources::getInstance();
    res.memory = KorvaIO::SYS::memoryLoad("/proc/meminfo", "/proc/self/status", "/proc/self/");
    KorvaIO::SYS::networkLoad::networkParser::getNetworkParser()->parse("/proc/net/dev", false);
    KorvaIO::ValueResponse<float> cpu, ram, temp;
    KorvaIO::ArrayResponse<unsigned long long, 3> disk;
    KorvaIO::ArrayResponse<unsigned long long, 2> rx;
    io.ReadCPULoad(cpu);
    io.ReadRAMUsage(ram);
    io.ReadCPUTemperature(temp);  // this machine may have no thermal zone
    io.ReadDiskSpace(disk);
    io.ReadNetworkDeviceParameter(dev, KorvaIO::SYS::RXbytes, rx);
    benchmark::DoNotOptimize(rx.value);
  }
}

}  // namespace

BENCHMARK(BM_BoardHealth)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoardHealthFresh)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoardHealthRealProc)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
