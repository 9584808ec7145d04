// The GNSS program on the simulated receiver: its CPU share with the receiver sending at 1 Hz
// and at 10 Hz, and its memory beside a bare Fast DDS participant (./korva bench).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <korva/sim/board_root.hpp>
#include <korva/sim/nmea_receiver.hpp>
#include <korva/sim/program.hpp>
#include <korva_ros2_testing/domain.hpp>

#include "program_counters.hpp"

namespace {

void ZRWProgram(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  korva::sim::BoardRoot board;
  std::filesystem::copy(KORVA_CONFIG_TREE, board.dir(), std::filesystem::copy_options::recursive);
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  korva::sim::NmeaReceiverOptions options;
  options.hold_rate_hz = rate;
  options.legs = {{3600, 3.9, 90.0, 0.0}};
  korva::sim::NmeaReceiverSim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  for (auto _ : state) {
    korva::sim::Program program({KORVA_ZRW_PROGRAM});
    if (!program.waitFor("Fixed!...", std::chrono::seconds(20))) {
      state.SkipWithError("no fix");
      break;
    }
    korva::bench::countProgramCost(state, program.pid());
  }
}
BENCHMARK(ZRWProgram)->ArgName("receiver_hz")->Arg(1)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (korva_ros2_testing::claim_domain() < 0) {
    std::fprintf(stderr, "no free ROS domain id\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
