// The GIM drive of the servo2 board on the peer socket the board simulator's can kind connects
// the program's CAN socket to. Requests come with identifier 1, replies go out with identifier 0.
// Serves until killed.
//   sim_gim_drive --root DIR [--socket /sim/gim.sock] [--angle RAD] [--fault N] [--result N]
//                 [--late MS] [--foreign] [--silent]
// --angle: the output shaft angle at start; --fault: the fault byte of every 0xB2 reply;
// --result: the result code of every reply (0xA2 and 0xB2 data[2] and data[1], 0xB4 data[2]);
// --late: each reply that many ms after its request; --foreign: each reply preceded by a copy
// from identifier 5; --silent: no replies at all.
// The drive runs its own speed loop: while started in velocity mode (0x94 selected) the shaft
// turns at the last set-point, in rad/s.
// Prints "listening <path>", then one line per frame received: "rx <id>: <8 data bytes in hex>".
// Runs at SCHED_FIFO where allowed: a drive answers from its own processor, within the 50 ms its
// program waits, however busy the machine that simulates it.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <string>

#include "korva/sim/can_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int usage() {
  std::cerr << "usage: sim_gim_drive --root DIR [--socket /sim/gim.sock] [--angle RAD] [--fault N] [--result N]"
               " [--late MS] [--foreign] [--silent]\n";
  return 2;
}

struct Options {
  std::string root, socket = "/sim/gim.sock";
  float angle = 0.0f;
  int fault = 0, result = 0, late_ms = 0;
  bool foreign = false, silent = false;
};

// The runtime gains the drive reports, in thousandths.
uint16_t gain(uint8_t id) {
  switch (id) {
    case 0x02: return 1000;
    case 0x03: return 100;
    case 0x04: return 2000;
    case 0x05: return 10;
    case 0x06: return 50;
    default: return 0;
  }
}

struct Drive {
  bool started = false;
  int mode = 0;
  float speed = 0.0f;
  double angle = 0.0;

  // The reply to a request, if it has one.
  bool answer(const struct can_frame& r, const Options& o, struct can_frame& out) {
    std::memset(&out, 0, sizeof out);
    out.can_id = 0;
    out.can_dlc = 8;
    out.data[0] = r.data[0];
    switch (r.data[0]) {
      case 0x91: started = true; return false;
      case 0x92: started = false; return false;
      case 0x93:
      case 0x94:
      case 0x95:
        mode = r.data[0] - 0x93;
        if (r.data[0] == 0x94 && r.data[5] == 10) std::memcpy(&speed, &r.data[1], sizeof speed);
        return false;
      case 0xA2: {
        const uint16_t raw = gain(r.data[1]);
        out.data[1] = r.data[1];
        out.data[2] = static_cast<uint8_t>(o.result);
        out.data[3] = static_cast<uint8_t>(raw >> 8);
        out.data[4] = static_cast<uint8_t>(raw);
        return true;
      }
      case 0xB2:
        out.data[1] = static_cast<uint8_t>(o.result);
        out.data[2] = static_cast<uint8_t>(o.fault);
        return true;
      case 0xB4: {
        out.data[1] = r.data[1];
        out.data[2] = static_cast<uint8_t>(o.result);
        const float a = static_cast<float>(angle);
        std::memcpy(&out.data[4], &a, sizeof a);
        return true;
      }
      default: return false;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--foreign") {
      o.foreign = true;
      continue;
    }
    if (a == "--silent") {
      o.silent = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    try {
      if (a == "--root") o.root = v;
      else if (a == "--socket") o.socket = v;
      else if (a == "--angle") o.angle = std::stof(v);
      else if (a == "--fault") o.fault = std::stoi(v);
      else if (a == "--result") o.result = std::stoi(v);
      else if (a == "--late") o.late_ms = std::stoi(v);
      else return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (o.root.empty()) return usage();
  sched_param sp{};
  sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // refused without the privilege: best effort
  const std::filesystem::path path(o.root + o.socket);
  std::filesystem::create_directories(path.parent_path());

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  korva::sim::CanPeerServer server(path.string());
  std::cout << "listening " << server.path() << std::endl;

  Drive drive;
  drive.angle = o.angle;
  struct Pending {
    Clock::time_point due;
    struct can_frame frame;
  };
  std::deque<Pending> pending;
  auto last = Clock::now();
  while (!g_stop) {
    int wait_ms = 10;
    if (!pending.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now());
      wait_ms = std::max(0, std::min<int>(wait_ms, static_cast<int>(left.count())));
    }
    server.poll(wait_ms, [&](const struct can_frame& f) {
      char line[64];
      std::snprintf(line, sizeof line, "rx %u: %02X %02X %02X %02X %02X %02X %02X %02X", f.can_id, f.data[0], f.data[1],
                    f.data[2], f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]);
      std::cout << line << std::endl;
      if (f.can_id != 1 || f.can_dlc != 8) return;
      struct can_frame reply;
      if (!drive.answer(f, o, reply) || o.silent) return;
      const auto due = Clock::now() + std::chrono::milliseconds(o.late_ms);
      if (o.foreign) {
        struct can_frame copy = reply;
        copy.can_id = 5;
        pending.push_back({due, copy});
      }
      pending.push_back({due, reply});
    });
    const auto now = Clock::now();
    while (!pending.empty() && pending.front().due <= now) {
      server.send(pending.front().frame);
      pending.pop_front();
    }
    if (drive.started && drive.mode == 1) drive.angle += drive.speed * std::chrono::duration<double>(now - last).count();
    last = now;
  }
  return 0;
}
