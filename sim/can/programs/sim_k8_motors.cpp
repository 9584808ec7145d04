// Four CAN motors (identifiers 1 to 4) for the CAN motor drive program, on the peer socket the
// board simulator's can kind connects the program's CAN socket to. Serves until killed.
//   sim_k8_motors --root DIR [--socket /sim/can0.sock] [--report MS]
// Prints "listening <path>", then one line per frame received:
//   "frame <id> <8 data bytes in hex>", and "start <id>" / "speed <id> <value>" for what a motor
//   took (a speed before START is recorded but does not move the motor),
// and every --report ms (default 1000; 0 for never) the four speeds and integrated positions.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <chrono>

#include "korva/sim/can_peer.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct Motor {
  bool started = false;
  float speed = 0;
  double position = 0;  // speed integrated over seconds
};

int usage() {
  std::cerr << "usage: sim_k8_motors --root DIR [--socket /sim/can0.sock] [--report MS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, socket = "/sim/can0.sock";
  int report_ms = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--root") root = v;
    else if (a == "--socket") socket = v;
    else if (a == "--report") report_ms = std::stoi(v);
    else return usage();
  }
  if (root.empty()) return usage();
  const std::filesystem::path path = std::filesystem::path(root + socket);
  std::filesystem::create_directories(path.parent_path());

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  korva::sim::CanPeerServer server(path.string());
  std::cout << "listening " << server.path() << std::endl;

  Motor motors[4];
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now(), next_report = last + std::chrono::milliseconds(report_ms);
  while (!g_stop) {
    server.poll(50, [&](const struct can_frame& f) {
      char line[64];
      std::snprintf(line, sizeof line, "frame %u %02X %02X %02X %02X %02X %02X %02X %02X", f.can_id, f.data[0],
                    f.data[1], f.data[2], f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]);
      std::cout << line << "\n";
      if (f.can_id < 1 || f.can_id > 4 || f.can_dlc != 8) return;
      Motor& m = motors[f.can_id - 1];
      if (f.data[0] == 0x91) {
        m.started = true;
        std::cout << "start " << f.can_id << "\n";
      } else if (f.data[0] == 0x94) {
        float speed;
        std::memcpy(&speed, &f.data[1], sizeof speed);
        std::cout << "speed " << f.can_id << " " << speed << "\n";
        m.speed = speed;
      }
      std::cout.flush();
    });
    const auto now = Clock::now();
    const double dt = std::chrono::duration<double>(now - last).count();
    last = now;
    for (Motor& m : motors) {
      if (m.started) m.position += m.speed * dt;
    }
    if (report_ms > 0 && now >= next_report) {
      next_report = now + std::chrono::milliseconds(report_ms);
      std::cout << "motors";
      for (int i = 0; i < 4; ++i) {
        std::cout << "  " << i + 1 << (motors[i].started ? "" : " (not started)") << ": speed " << motors[i].speed
                  << " position " << motors[i].position;
      }
      std::cout << std::endl;
    }
  }
  return 0;
}
