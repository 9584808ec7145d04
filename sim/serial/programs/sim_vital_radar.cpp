// Serves a simulated vital-signs radar ("SYTC" frames) on a pseudo-terminal until killed.
//   sim_vital_radar [--root DIR] [--port /dev/ttySTM0] [--rate FRAMES_PER_S] [--nobody]
// Without --nobody a person walks up, sits down and breathes with a heartbeat, again and again.
#include <string>

#include "korva/sim/sim_program.hpp"
#include "korva/sim/vital_radar.hpp"

int main(int argc, char** argv)
{
  korva::sim::VitalRadarOptions opt;
  opt.script = korva::sim::vitalRadarDemoScript();
  korva::sim::SimArgs args{"", "/dev/ttySTM0"};
  using V = const std::string&;
  if (!korva::sim::parseSimArgs(argc, argv,
                                "usage: sim_vital_radar [--root DIR] [--port PATH] [--rate FRAMES_PER_S] [--nobody]\n",
                                args,
                                {{"--nobody", false, [&](V) { opt.script.clear(); }},
                                 {"--rate", true, [&](V v) { opt.frames_per_second = std::stod(v); }}}))
    return 2;
  korva::sim::VitalRadarSim sim(opt);
  return korva::sim::serveUntilStopped(sim, args);
}
