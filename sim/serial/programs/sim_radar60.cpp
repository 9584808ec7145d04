// Serves a simulated 60 GHz vital-signs radar on a pseudo-terminal until killed.
//   sim_radar60 [--root DIR] [--port /dev/ttySTM1] [--rate FRAMES_PER_S] [--nobody] [--noise P] [--damage P] [--seed N]
// Without --nobody a person walks in, sits down and breathes with a heartbeat. --noise P damages
// each frame in every way with probability P; --damage P only cuts frames short and flips bits.
#include <string>

#include "korva/sim/radar60.hpp"
#include "korva/sim/sim_program.hpp"

int main(int argc, char** argv)
{
  korva::sim::Radar60Options opt;
  opt.script = korva::sim::radarDemoScript();
  korva::sim::SimArgs args{"", "/dev/ttySTM1"};
  using V = const std::string&;
  if (!korva::sim::parseSimArgs(
          argc, argv,
          "usage: sim_radar60 [--root DIR] [--port PATH] [--rate FRAMES_PER_S] [--nobody] [--noise P] [--damage P] [--seed N]\n",
          args,
          {{"--nobody", false, [&](V) { opt.script.clear(); }},
           {"--rate", true, [&](V v) { opt.frames_per_second = std::stod(v); }},
           {"--noise", true,
            [&](V v) { opt.noise.data_0x43 = opt.noise.bad_sum = opt.noise.truncated = opt.noise.garbage = std::stod(v); }},
           {"--damage", true, [&](V v) { opt.noise.truncated = opt.noise.flipped = std::stod(v); }},
           {"--seed", true, [&](V v) { opt.noise.seed = static_cast<uint32_t>(std::stoul(v)); }}}))
    return 2;
  korva::sim::Radar60Sim sim(opt);
  return korva::sim::serveUntilStopped(sim, args);
}
