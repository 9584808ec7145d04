// Serves a simulated RCWL-1005 ranger on a pseudo-terminal until killed.
//   sim_ultrasonic [--root DIR] [--port /dev/ttySTM1] [--distance MM] [--period MS] [--noise P]
//                  [--sweep MS [--near MM]]
// --sweep moves an object from --distance to --near and back once every MS.
#include <string>

#include "korva/sim/sim_program.hpp"
#include "korva/sim/ultrasonic.hpp"

int main(int argc, char** argv)
{
  korva::sim::UltrasonicOptions opt;
  korva::sim::SimArgs args{"", "/dev/ttySTM1"};
  using V = const std::string&;
  if (!korva::sim::parseSimArgs(
          argc, argv,
          "usage: sim_ultrasonic [--root DIR] [--port PATH] [--distance MM] [--period MS] [--noise P] "
          "[--sweep MS [--near MM]]\n",
          args,
          {{"--distance", true, [&](V v) { opt.distance_mm = static_cast<unsigned int>(std::stoul(v)); }},
           {"--period", true, [&](V v) { opt.period_ms = std::stoi(v); }},
           {"--sweep", true, [&](V v) { opt.sweep_period_ms = std::stoi(v); }},
           {"--near", true, [&](V v) { opt.near_mm = static_cast<unsigned int>(std::stoul(v)); }},
           {"--noise", true, [&](V v) { opt.bad_checksum = opt.noise = opt.split = std::stod(v); }}}))
    return 2;
  korva::sim::UltrasonicSim sim(opt);
  return korva::sim::serveUntilStopped(sim, args);
}
