// Parse cost per sentence, and the CPU share of a receiver read loop at 10 Hz output.
#include <time.h>

#include <chrono>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "GNSS/GNSS.hpp"
#include "korva/sim/board_root.hpp"
#include "korva/sim/nmea_receiver.hpp"

namespace {

// Fills in the device-control methods with stubs that return false, so that a parser can be
// created with no receiver behind it; the benchmark calls nothing but parseNMEA on it.
class Engine : public NMEA_GNSS {
 public:
  Engine() : NMEA_GNSS(-1) {}
  bool startLogger() override { return false; }
  bool stopLogger() override { return false; }
  bool readLoggerStatus() override { return false; }
  bool standby() override { return false; }
  bool wakeup() override { return false; }
};

// The benchmark's argument is an index into this table, so the DenseRange below has to change with
// the number of entries.
const char* const kSentences[] = {
    "$GPGGA,123519.25,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*6E\r\n",
    "$GPRMC,081836.00,A,3352.1234,S,15112.5678,W,0.50,54.7,191194,,,A*5A\r\n",
    "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n",
    "$GPGLL,4916.45,N,12311.12,W,225444,A*31\r\n",
    "$IIMWV,045.0,R,12.5,N,A*0A\r\n",
    "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48\r\n",  // bad checksum
};

void BM_ParseSentence(benchmark::State& state)
{
  Engine e;
  const char* s = kSentences[state.range(0)];
  char line[NMEA_GNSS::kLineSize];
  const std::size_t n = std::strlen(s) + 1;
  bool accepted = false;
  for (auto _ : state) {
    // parseNMEA gets a writable buffer, so each pass starts from a fresh copy, terminating null
    // included. The copy is part of the measured time.
    std::memcpy(line, s, n);
    accepted = e.parseNMEA(line);
    benchmark::DoNotOptimize(accepted);
  }
  // The label is the first six characters, such as "$GPGGA". Entries 0 and 5 share it, and the
  // suffix from the last pass tells them apart.
  state.SetLabel(std::string(s, 6) + (accepted ? "" : " (rejected)"));
}
BENCHMARK(BM_ParseSentence)->DenseRange(0, 5);

double threadCpuSeconds()
{
  // Counts the calling thread alone, so work done on other threads stays out of the CPU share. 2 s
  // and 500000000 ns give 2.5.
  timespec t {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The receiver streams at 10 Hz; the loop reads RMC and GGA as the GNSS program does.
void BM_ReceiverReadLoop10Hz(benchmark::State& state)
{
  korva::sim::BoardRoot root;
  korva::sim::NmeaReceiverOptions o;
  o.protocol = korva::sim::NmeaProtocol::MTK;
  korva::sim::NmeaReceiverSim sim(o);
  sim.port().linkInto(root.dir(), "/dev/ttySTM1");
  sim.start();
  KorvaIO::GNSS::Factory f;
  auto gnss = f.Create(KorvaIO::GNSS::Devices::MTK33x9);
  auto cfg = KorvaIO::GNSS::MTK33x9::DefaultConfig();
  cfg.updateRateHz = 10;
  cfg.waitLimit = 50;
  KorvaIO::VoidResponse r;
  // Argument 1 turns on all sentences although the loop still reads just RMC and GGA, so the two
  // runs show what the additional sentences cost.
  const auto formats = state.range(0) ? KorvaIO::GNSS::Formats::ALL
                                      : (KorvaIO::GNSS::Formats::GGA | KorvaIO::GNSS::Formats::RMC);
  if (!gnss->Init(cfg, r) || !gnss->SetReadFormat(formats, r)) {
    state.SkipWithError(r.message.c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int reads = 0, failures = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = threadCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    const auto end = w0 + std::chrono::seconds(3);
    // The time is checked between pairs of reads, so a waiting read can run past the 3 s; the
    // shares therefore divide by the measured wall time. 0.03 s of CPU in 3 s is 1 %.
    while (std::chrono::steady_clock::now() < end) {
      KorvaIO::ValueResponse<KorvaIO::GNSS::Formats::RMCMessage> rmc;
      KorvaIO::ValueResponse<KorvaIO::GNSS::Formats::GGAMessage> gga;
      gnss->ReadRMC(rmc) ? ++reads : ++failures;
      gnss->ReadGGA(gga) ? ++reads : ++failures;
    }
    cpu += threadCpuSeconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
  state.counters["reads_per_s"] = reads / wall;
  state.counters["failures"] = failures;
  state.SetLabel(state.range(0) ? "all sentences" : "GGA+RMC");
}
// Each iteration already lasts about 3 s, so the count is fixed at one.
BENCHMARK(BM_ReceiverReadLoop10Hz)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
