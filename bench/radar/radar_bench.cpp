// The radar driver's reader and decoders per frame, and the radar program on the simulated
// radar reporting 20 frames a second: CPU share and memory beside a bare Fast DDS participant
// (./korva bench).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/radar60.hpp>
#include <korva_ros2_testing/domain.hpp>

#include "RadarIO.hpp"
#include "program_counters.hpp"

namespace {

// One presence and one vital-sign frame through a pipe, as the device loop reads them.
void ReadAndDecodePair(benchmark::State& state) {
  int p[2];
  if (pipe(p) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  BreathHeart60GHz radar("/dev/null");
  radar.fd = p[0];
  std::vector<unsigned char> pair = korva::sim::radarFrame(0x80, 0x05, {0x01, 0x2C, 0x81, 0x2C, 0x00, 0x50});
  const auto heart = korva::sim::radarFrame(0x85, 0x05, {120, 180, 200, 150, 90});
  pair.insert(pair.end(), heart.begin(), heart.end());
  for (auto _ : state) {
    if (write(p[1], pair.data(), pair.size()) != static_cast<ssize_t>(pair.size())) break;
    radar.HumanExisFunc();
    benchmark::DoNotOptimize(radar.x);
    radar.BreathHeart();
    benchmark::DoNotOptimize(radar.heart_wave[4]);
  }
  state.SetItemsProcessed(state.iterations() * 2);  // frames
  close(p[1]);
}
BENCHMARK(ReadAndDecodePair);

void RadarProgram(benchmark::State& state) {
  korva::sim::BoardRoot board;
  std::filesystem::copy(KORVA_CONFIG_TREE, board.dir(), std::filesystem::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nradar\n");
  board.symlink("/proc", "/proc");
  board.mkdir("/opt/korva/log");
  korva::sim::Radar60Options options;
  options.frames_per_second = 20;
  options.script = korva::sim::radarDemoScript();
  korva::sim::Radar60Sim sim(options);
  sim.port().linkInto(board.dir(), "/dev/ttySTM1");
  sim.start();
  for (auto _ : state) {
    korva::sim::Program program({KORVA_RADAR_PROGRAM});
    if (!program.waitFor("NUV Radar Ready", std::chrono::seconds(10)) || !sim.waitForFrame(0x84, 0x0F, 5000)) {
      state.SkipWithError("program did not start");
      break;
    }
    korva::bench::countProgramCost(state, program.pid());
  }
}
BENCHMARK(RadarProgram)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
