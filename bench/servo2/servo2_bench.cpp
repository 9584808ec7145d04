// servo2_bench: the servo2 node's real control and connection threads on the fake CAN bus, with
// a drive that answers every request at once (its thread under SCHED_FIFO where allowed, as the
// drive's own processor would be). Position mode, torque off, the joint at rest: each pass is a
// fault query, an angle read and the 10 ms sleep. Reported: passes per second and the pass
// period p50/p99/p99.9/max (time between the drive's receipt of successive fault queries), with
// the loop under SCHED_FIFO and normal scheduling, idle and with every core loaded. Then one
// request/reply exchange (fault query, angle read) through the fake socket.
// The program's memory beside a bare Fast DDS participant: footprint_bench --types servo2.
//   servo2_bench [--seconds N]
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_can.hpp>
#include <spdlog/spdlog.h>

#include "SRV2Node.hpp"
#include "servo_bench_common.hpp"

using namespace korva::bench;
using korva::servo2::GimFrame;
using namespace std::chrono_literals;

namespace {

// The drive's end of every socket opened on the bus: each request answered as it arrives; the
// receipt of each fault query (one per control pass) time-stamped.
class PromptDrive {
 public:
  explicit PromptDrive(korva::sim::FakeCanBus& bus) : stamps(2000000), bus_(bus), thread_([this] { run(); }) {}
  ~PromptDrive() {
    stop_ = true;
    thread_.join();
  }
  pthread_t handle() { return thread_.native_handle(); }

  std::vector<long> stamps;
  std::atomic<std::size_t> count{0};

 private:
  void run() {
    std::vector<pollfd> fds;
    for (std::size_t next = 0; !stop_;) {
      const int fd = bus_.peer(next, 0ms);
      if (fd >= 0) {
        fds.push_back({fd, POLLIN, 0});
        ++next;
      }
      if (fds.empty()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (::poll(fds.data(), fds.size(), 2) <= 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
        GimFrame r;
        if (::read(p.fd, &r, sizeof r) != sizeof r) {
          p.fd = -1;  // closed by the program: poll skips it from now on
          continue;
        }
        GimFrame a;
        a.id = 0;
        a.len = 8;
        a.data[0] = r.data[0];
        switch (r.data[0]) {
          case 0xA2:
            a.data[1] = r.data[1];
            a.data[3] = 0x03;
            a.data[4] = 0xE8;
            break;
          case 0xB2: {
            const std::size_t i = count.fetch_add(1);
            if (i < stamps.size()) stamps[i] = nowNs();
            break;
          }
          case 0xB4: a.data[1] = 0x13; break;  // angle 0.0
          default: continue;                   // commands have no reply
        }
        (void)!::write(p.fd, &a, sizeof a);  // a lost reply is the bench's to see
      }
    }
  }

  korva::sim::FakeCanBus& bus_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = benchSeconds(argc, argv, 3);
  if (!claimLoopbackDomain()) return 1;

  korva::sim::BoardRoot board;
  layServoBoard(board, "servo2");

  korva::sim::FakeCanBus bus;
  PromptDrive drive(bus);
  const bool drive_fifo = setScheduling(drive.handle(), true, 1);

  rclcpp::init(0, nullptr);
  std::printf("servo2_bench: setting up the node and starting the drive (about 3 s)...\n");
  std::fflush(stdout);
  auto node = std::make_unique<Servo2Node>("/opt/korva/config/current/", "nuv_srv2");
  // The supply is on (no executor runs the ADC timer here); the start-up skips its pauses.
  node->drive_pauses = false;
  node->voltage_system = 24.0;
  for (auto end = Clock::now() + 10s; Servo2Node::logic_state != 1 && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  if (Servo2Node::logic_state != 1) {
    std::fprintf(stderr, "the drive did not start up\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const pthread_t rt = node->rt_thread.native_handle();

  std::printf("drive thread: %s\n", drive_fifo ? "SCHED_FIFO" : "normal scheduling (SCHED_FIFO refused here)");
  std::printf("\n%-6s %-6s %10s %8s %8s %9s %9s\n", "sched", "load", "passes/s", "p50 us", "p99 us", "p99.9 us",
              "max us");
  struct Row {
    bool fifo, loaded;
  } rows[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const auto& row : rows) {
    if (!setScheduling(rt, row.fifo) && row.fifo) {
      std::printf("%-6s (SCHED_FIFO refused here)\n", "FIFO");
      continue;
    }
    std::vector<pid_t> load;
    if (row.loaded) load = loadEveryCore();
    std::this_thread::sleep_for(200ms);
    const unsigned passes_before = node->loop_count;
    drive.count = 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::size_t n = std::min(drive.count.load(), drive.stamps.size());
    const unsigned passes = node->loop_count - passes_before;
    endLoad(load);
    std::vector<long> periods;
    for (std::size_t i = 1; i < n; ++i) periods.push_back(drive.stamps[i] - drive.stamps[i - 1]);
    std::printf("%-6s %-6s %10.1f %8.1f %8.1f %9.1f %9.1f\n", row.fifo ? "FIFO" : "normal",
                row.loaded ? "cores" : "idle", static_cast<double>(passes) / seconds, percentileUs(periods, 0.5),
                percentileUs(periods, 0.99), percentileUs(periods, 0.999), percentileUs(periods, 1.0));
    std::fflush(stdout);
  }
  std::printf("goal: p99 under 11000 us under SCHED_FIFO, idle\n");
  node.reset();

  // One exchange on its own: the drive's lock, the drain, the write and the wait for the reply.
  std::ostringstream quiet;
  korva::servo2::GimDrive gim([](const std::string& e) { std::fprintf(stderr, "%s\n", e.c_str()); }, &quiet,
                              [](std::chrono::milliseconds) {});
  if (!gim.gmInitCan()) {
    std::fprintf(stderr, "no CAN socket\n");
    return 1;
  }
  std::printf("\n%-14s %8s %8s %8s\n", "exchange", "p50 us", "p99 us", "max us");
  for (int i = 0; i < 20; ++i) (void)gim.gmGetFault();  // the drive takes up the new socket
  for (const char* what : {"fault query", "angle read"}) {
    std::vector<long> took;
    for (int i = 0; i < 2000; ++i) {
      const long start = nowNs();
      if (what[0] == 'f') {
        (void)gim.gmGetFault();
      } else {
        (void)gim.gmGetOutputShaftAngle();
      }
      took.push_back(nowNs() - start);
    }
    std::printf("%-14s %8.1f %8.1f %8.1f\n", what, percentileUs(took, 0.5), percentileUs(took, 0.99),
                percentileUs(took, 1.0));
  }
  gim.gmCloseCan();
  rclcpp::shutdown();
  korva::hostio::fake::clear();
  return 0;
}
