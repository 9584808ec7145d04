// Serves a simulated GNSS receiver on a pseudo-terminal until killed.
//   sim_nmea_receiver [--protocol erinome|mtk] [--root DIR] [--port /dev/ttySTM1] [--baud N]
//                     [--talker GP] [--lat DEG] [--lon DEG] [--speed KNOTS] [--course DEG]
//                     [--fix-after S] [--marine] [--hold-rate HZ] [--noise P] [--seed N]
//                     [--speed-steps K1,K2,...] [--rmc-fault NAME --rmc-fault-every N]
// --speed-steps: the speed changes every second through the list, over and over.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "korva/sim/nmea_receiver.hpp"
#include "korva/sim/sim_program.hpp"

int main(int argc, char** argv)
{
  korva::sim::NmeaReceiverOptions opt;
  korva::sim::SimArgs args{"", "/dev/ttySTM1"};
  double speed = 0, course = 0;
  std::vector<double> steps;
  using V = const std::string&;
  if (!korva::sim::parseSimArgs(
          argc, argv,
          "usage: sim_nmea_receiver [--protocol erinome|mtk] [--root DIR] [--port PATH] [--baud N]"
          " [--talker GP] [--lat DEG] [--lon DEG] [--speed KNOTS] [--course DEG] [--fix-after S]"
          " [--marine] [--hold-rate HZ] [--noise P] [--seed N] [--speed-steps K1,K2,...]"
          " [--rmc-fault no_speed|no_speed_course|void_no_speed|no_time|no_date --rmc-fault-every N]\n",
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
           {"--seed", true, [&](V v) { opt.noise.seed = static_cast<uint32_t>(std::stoul(v)); }},
           {"--speed-steps", true,
            [&](V v) {
              for (size_t at = 0; at < v.size();) {
                const size_t comma = std::min(v.find(',', at), v.size());
                steps.push_back(std::stod(v.substr(at, comma - at)));
                at = comma + 1;
              }
            }},
           {"--rmc-fault", true,
            [&](V v) {
              if (!korva::sim::parseRmcFault(v, opt.rmc_fault)) throw std::invalid_argument("--rmc-fault " + v);
            }},
           {"--rmc-fault-every", true, [&](V v) { opt.rmc_fault_every = std::stoi(v); }}}))
    return 2;
  if (!steps.empty()) {
    // A day of one-second legs.
    for (int s = 0; s < 86400; ++s) opt.legs.push_back({1, steps[s % steps.size()], course, 0});
  } else if (speed > 0) {
    opt.legs.push_back({1e9, speed, course, 0});
  }
  korva::sim::NmeaReceiverSim sim(opt);
  return korva::sim::serveUntilStopped(sim, args);
}
