// Serves a simulated GNSS receiver on a pseudo-terminal until killed.
//   sim_nmea_receiver [--protocol erinome|mtk] [--root DIR] [--port /dev/ttySTM1] [--baud N]
//                     [--talker GP] [--lat DEG] [--lon DEG] [--speed KNOTS] [--course DEG]
//                     [--fix-after S] [--marine] [--hold-rate HZ] [--noise P] [--seed N]
#include <string>

#include "korva/sim/nmea_receiver.hpp"
#include "korva/sim/sim_program.hpp"

int main(int argc, char** argv)
{
  korva::sim::NmeaReceiverOptions opt;
  korva::sim::SimArgs args{"", "/dev/ttySTM1"};
  double speed = 0, course = 0;
  using V = const std::string&;
  if (!korva::sim::parseSimArgs(
          argc, argv,
          "usage: sim_nmea_receiver [--protocol erinome|mtk] [--root DIR] [--port PATH] [--baud N]"
          " [--talker GP] [--lat DEG] [--lon DEG] [--speed KNOTS] [--course DEG] [--fix-after S]"
          " [--marine] [--hold-rate HZ] [--noise P] [--seed N]\n",
          args,
          {{"--protocol", true,
            [&](V v) { opt.protocol = v == "mtk" ? korva::sim::NmeaProtocol::MTK : korva::sim::NmeaProtocol::SiRF; }},
           {"--baud", true, [&](V v) { opt.baud = static_cast<unsigned int>(std::stoul(v)); }},
           {"--talker", true, [&](V v) { opt.talker = v; }},
           {"--lat", true, [&](V v) { opt.start_lat = std::stod(v); }},
           {"--lon", true, [&](V v) { opt.start_lon = std::stod(v); }},
           {"--speed", true, [&](V v) { speed = std::stod(v); }},
           {"--course", true, [&](V v) { course = std::stod(v); }},
           {"--fix-after", true, [&](V v) { opt.initial_fix_s = std::stod(v); }},
           {"--marine", false, [&](V) { opt.marine = true; }},
           {"--hold-rate", true, [&](V v) { opt.hold_rate_hz = std::stoi(v); }},
           {"--noise", true,
            [&](V v) {
              double p = std::stod(v);
              opt.noise.bad_checksum = opt.noise.truncated = opt.noise.garbage = opt.noise.split = p;
            }},
           {"--seed", true, [&](V v) { opt.noise.seed = static_cast<uint32_t>(std::stoul(v)); }}}))
    return 2;
  if (speed > 0) opt.legs.push_back({1e9, speed, course, 0});
  korva::sim::NmeaReceiverSim sim(opt);
  return korva::sim::serveUntilStopped(sim, args);
}
