// The GIM drive of the servo2 board on the peer socket the board simulator's can kind connects
// the program's CAN socket to. Requests come with identifier 1, replies go out with identifier 0.
// Serves until killed.
//   sim_gim_drive --root DIR [--socket /sim/gim.sock] [--angle RAD] [--fault N] [--result N]
//                 [--late MS] [--foreign] [--silent] [--unanswered-angles N]
// --angle: the output shaft angle at start; --fault: the fault byte of every 0xB2 reply;
// --result: the result code of every reply (0xA2 and 0xB2 data[2] and data[1], 0xB4 data[2]);
// --late: each reply that many ms after its request; --foreign: each reply preceded by a copy
// from identifier 5; --silent: no replies at all; --unanswered-angles: the first N angle
// requests (0xB4) get no reply, as when the bus fails for a moment.
// The drive runs its own speed loop: while started in velocity mode (0x94 selected) the shaft
// turns at the last set-point, in rad/s.
// Prints "listening <path>" once it serves, then one line per frame received:
// "rx <id>: <8 data bytes in hex>".
//
// A drive answers from its own processor within the 50 ms its program waits, however busy the
// machine that simulates it. Here one processor of a loaded virtual machine can stop for 100 ms
// and more (no interrupt, no switch), and a thread woken onto it waits as long whatever its
// priority. So every thread waits for frames ("lane0", "lane1", ...), each on its own share of
// the processors at SCHED_FIFO where allowed, and whichever runs first answers; the log is
// written by a thread of its own ("log"), so a reader that is slow to empty the pipe never
// holds a reply back.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korva/sim/can_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

int usage() {
  std::cerr << "usage: sim_gim_drive --root DIR [--socket /sim/gim.sock] [--angle RAD] [--fault N] [--result N]"
               " [--late MS] [--foreign] [--silent] [--unanswered-angles N]\n";
  return 2;
}

struct Options {
  std::string root, socket = "/sim/gim.sock";
  float angle = 0.0f;
  int fault = 0, result = 0, late_ms = 0, unanswered_angles = 0;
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
  int unanswered_angles = 0;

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
        if (unanswered_angles > 0) {
          --unanswered_angles;
          return false;
        }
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

void nameAndRaise(const std::string& name) {
  pthread_setname_np(pthread_self(), name.c_str());
  sched_param sp{};
  sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);  // refused without the privilege: best effort
}

// Lines written in the order they were put, by the thread that runs write().
class Log {
 public:
  void put(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    unannounced_ = true;
  }
  // Outside the bus's locks: waking the writer is a system call, and any one may stall.
  void wake() {
    if (unannounced_.exchange(false)) ready_.notify_one();
  }
  // Until g_stop, then what is left.
  void write() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !lines_.empty() || g_stop; });
      std::deque<std::string> out;
      out.swap(lines_);
      lock.unlock();
      for (const auto& line : out) std::cout << line << '\n';
      std::cout.flush();
      lock.lock();
      if (g_stop && lines_.empty()) return;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  std::atomic<bool> unannounced_{false};
};

// The drive on its bus: what every lane does under one lock.
class Bus {
 public:
  Bus(const Options& o, korva::sim::CanPeerServer& server, Log& log) : o_(o), server_(server), log_(log) {
    drive_.angle = o.angle;
    drive_.unanswered_angles = o.unanswered_angles;
  }

  void serve() {
    while (!g_stop) {
      server_.poll(waitMs(), [&](const struct can_frame& f) { take(f); });
      sendDue();
      log_.wake();
    }
  }

 private:
  int waitMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty()) return 10;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending_.front().due - Clock::now());
    return std::clamp<int>(static_cast<int>(left.count()), 0, 10);
  }

  void take(const struct can_frame& f) {
    char line[64];
    std::snprintf(line, sizeof line, "rx %u: %02X %02X %02X %02X %02X %02X %02X %02X", f.can_id, f.data[0], f.data[1],
                  f.data[2], f.data[3], f.data[4], f.data[5], f.data[6], f.data[7]);
    std::lock_guard<std::mutex> lock(mutex_);
    log_.put(line);
    turn(Clock::now());
    if (f.can_id != 1 || f.can_dlc != 8) return;
    struct can_frame reply;
    if (!drive_.answer(f, o_, reply) || o_.silent) return;
    const auto due = Clock::now() + std::chrono::milliseconds(o_.late_ms);
    if (o_.foreign) {
      struct can_frame copy = reply;
      copy.can_id = 5;
      pending_.push_back({due, copy});
    }
    pending_.push_back({due, reply});
    sendDueLocked();
  }

  void sendDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    turn(Clock::now());
    sendDueLocked();
  }

  void sendDueLocked() {
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
      server_.send(pending_.front().frame);
      pending_.pop_front();
    }
  }

  // The speed loop up to now.
  void turn(Clock::time_point now) {
    if (drive_.started && drive_.mode == 1) drive_.angle += drive_.speed * std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

  struct Pending {
    Clock::time_point due;
    struct can_frame frame;
  };
  const Options& o_;
  korva::sim::CanPeerServer& server_;
  Log& log_;
  std::mutex mutex_;
  Drive drive_;
  std::deque<Pending> pending_;
  Clock::time_point last_ = Clock::now();
};

// The processors this process may use, dealt out in turn to at most four lanes: two lanes never
// wait on the same processor.
std::vector<cpu_set_t> laneProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
  }
  if (cpus.empty()) return {allowed};  // unknown: one lane, left where it is
  std::vector<cpu_set_t> lanes(std::min<size_t>(cpus.size(), 4));
  for (auto& l : lanes) CPU_ZERO(&l);
  for (size_t i = 0; i < cpus.size(); ++i) CPU_SET(cpus[i], &lanes[i % lanes.size()]);
  return lanes;
}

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
      else if (a == "--unanswered-angles") o.unanswered_angles = std::stoi(v);
      else return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (o.root.empty()) return usage();
  const std::filesystem::path path(o.root + o.socket);
  std::filesystem::create_directories(path.parent_path());

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  korva::sim::CanPeerServer server(path.string());
  Log log;
  Bus bus(o, server, log);
  const auto processors = laneProcessors();
  std::vector<std::thread> lanes;
  std::mutex up_mutex;
  std::condition_variable up_changed;
  size_t up = 0;
  for (size_t i = 0; i < processors.size(); ++i) {
    lanes.emplace_back([&, i] {
      if (CPU_COUNT(&processors[i]) > 0) pthread_setaffinity_np(pthread_self(), sizeof processors[i], &processors[i]);
      nameAndRaise("lane" + std::to_string(i));
      {
        std::lock_guard<std::mutex> lock(up_mutex);
        ++up;
      }
      up_changed.notify_all();
      bus.serve();
    });
  }
  nameAndRaise("log");
  {
    std::unique_lock<std::mutex> lock(up_mutex);
    up_changed.wait(lock, [&] { return up == lanes.size(); });
  }
  std::cout << "listening " << server.path() << std::endl;
  log.write();
  for (auto& l : lanes) l.join();
  return 0;
}
