// Serves a simulated 60 GHz vital-signs radar on a pseudo-terminal until killed.
//   sim_radar60 [--root DIR] [--port /dev/ttySTM1] [--rate FRAMES_PER_S] [--nobody] [--noise P] [--seed N]
// Without --nobody a person walks in, sits down and breathes with a heartbeat.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "korva/sim/radar60.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv)
{
  korva::sim::Radar60Options opt;
  opt.script = korva::sim::radarDemoScript();
  std::string root, port = "/dev/ttySTM1";
  const char* usage = "usage: sim_radar60 [--root DIR] [--port PATH] [--rate FRAMES_PER_S] [--nobody] [--noise P] [--seed N]\n";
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
    else if (a == "--noise") opt.noise.data_0x43 = opt.noise.bad_sum = opt.noise.truncated = opt.noise.garbage = std::stod(v);
    else if (a == "--seed") opt.noise.seed = static_cast<uint32_t>(std::stoul(v));
    else {
      std::cerr << usage;
      return 2;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  korva::sim::Radar60Sim sim(opt);
  std::cout << sim.slavePath() << std::endl;
  if (!root.empty()) std::cout << sim.port().linkInto(root, port) << std::endl;
  sim.start();
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.stop();
  return 0;
}
