// Serves a simulated RCWL-1005 ranger on a pseudo-terminal until killed.
//   sim_ultrasonic [--root DIR] [--port /dev/ttySTM1] [--distance MM] [--period MS] [--noise P]
//                  [--sweep MS [--near MM]]
// --sweep moves an object from --distance to --near and back once every MS.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "korva/sim/ultrasonic.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv)
{
  korva::sim::UltrasonicOptions opt;
  std::string root, port = "/dev/ttySTM1";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "usage: sim_ultrasonic [--root DIR] [--port PATH] [--distance MM] [--period MS] [--noise P] "
                   "[--sweep MS [--near MM]]\n";
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--root") root = v;
    else if (a == "--port") port = v;
    else if (a == "--distance") opt.distance_mm = static_cast<unsigned int>(std::stoul(v));
    else if (a == "--period") opt.period_ms = std::stoi(v);
    else if (a == "--sweep") opt.sweep_period_ms = std::stoi(v);
    else if (a == "--near") opt.near_mm = static_cast<unsigned int>(std::stoul(v));
    else if (a == "--noise") opt.bad_checksum = opt.noise = opt.split = std::stod(v);
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  korva::sim::UltrasonicSim sim(opt);
  std::cout << sim.slavePath() << std::endl;
  if (!root.empty()) std::cout << sim.port().linkInto(root, port) << std::endl;
  sim.start();
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.stop();
  return 0;
}
