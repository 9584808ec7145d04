// Serves a simulated vital-signs radar ("SYTC" frames) on a pseudo-terminal until killed.
//   sim_vital_radar [--root DIR] [--port /dev/ttySTM0] [--rate FRAMES_PER_S] [--nobody]
// Without --nobody a person walks up, sits down and breathes with a heartbeat, again and again.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "korva/sim/vital_radar.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv)
{
  korva::sim::VitalRadarOptions opt;
  opt.script = korva::sim::vitalRadarDemoScript();
  std::string root, port = "/dev/ttySTM0";
  const char* usage = "usage: sim_vital_radar [--root DIR] [--port PATH] [--rate FRAMES_PER_S] [--nobody]\n";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--nobody") {
      opt.script.clear();
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << usage;
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--root") root = v;
    else if (a == "--port") port = v;
    else if (a == "--rate") opt.frames_per_second = std::stod(v);
    else {
      std::cerr << usage;
      return 2;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  korva::sim::VitalRadarSim sim(opt);
  std::cout << sim.slavePath() << std::endl;
  if (!root.empty()) std::cout << sim.port().linkInto(root, port) << std::endl;
  sim.start();
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.stop();
  return 0;
}
