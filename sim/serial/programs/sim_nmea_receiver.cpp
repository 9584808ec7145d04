// Serves a simulated GNSS receiver on a pseudo-terminal until killed.
//   sim_nmea_receiver [--protocol erinome|mtk] [--root DIR] [--port /dev/ttySTM1] [--baud N]
//                     [--talker GP] [--lat DEG] [--lon DEG] [--speed KNOTS] [--course DEG]
//                     [--fix-after S] [--marine] [--hold-rate HZ] [--noise P] [--seed N]
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "korva/sim/nmea_receiver.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv)
{
  korva::sim::NmeaReceiverOptions opt;
  std::string root, port = "/dev/ttySTM1";
  double speed = 0, course = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--protocol") {
      std::string p = value();
      opt.protocol = p == "mtk" ? korva::sim::NmeaProtocol::MTK : korva::sim::NmeaProtocol::SiRF;
    } else if (a == "--root") root = value();
    else if (a == "--port") port = value();
    else if (a == "--baud") opt.baud = static_cast<unsigned int>(std::stoul(value()));
    else if (a == "--talker") opt.talker = value();
    else if (a == "--lat") opt.start_lat = std::stod(value());
    else if (a == "--lon") opt.start_lon = std::stod(value());
    else if (a == "--speed") speed = std::stod(value());
    else if (a == "--course") course = std::stod(value());
    else if (a == "--fix-after") opt.initial_fix_s = std::stod(value());
    else if (a == "--marine") opt.marine = true;
    else if (a == "--hold-rate") opt.hold_rate_hz = std::stoi(value());
    else if (a == "--noise") {
      double p = std::stod(value());
      opt.noise.bad_checksum = opt.noise.truncated = opt.noise.garbage = opt.noise.split = p;
    } else if (a == "--seed") opt.noise.seed = static_cast<uint32_t>(std::stoul(value()));
    else {
      std::cerr << "usage: sim_nmea_receiver [--protocol erinome|mtk] [--root DIR] [--port PATH] [--baud N]"
                   " [--talker GP] [--lat DEG] [--lon DEG] [--speed KNOTS] [--course DEG] [--fix-after S]"
                   " [--marine] [--hold-rate HZ] [--noise P] [--seed N]\n";
      return 2;
    }
  }
  if (speed > 0) opt.legs.push_back({1e9, speed, course, 0});

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  korva::sim::NmeaReceiverSim sim(opt);
  std::cout << sim.slavePath() << std::endl;
  if (!root.empty()) std::cout << sim.port().linkInto(root, port) << std::endl;
  sim.start();
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sim.stop();
  return 0;
}
