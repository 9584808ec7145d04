// Status push at 25 Hz with 1, 10 and 50 browsers connected, and the command round trip of
// reply mode. The server runs in a child process so its CPU time is measured alone.
//
//   BM_BridgePush/N: the bridge as the programs run it (N clients counted, the newest pushed to)
//   BM_HubFanout/N:  the same frame to every one of N clients at 25 Hz: the hub's cost per client
//   BM_ReplyRoundTrip: one manager command and its reply, client to client
#include "KorvaWebBridge.hpp"
#include "Main.pb.h"

#include <WsTestClient.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <future>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webhub::testing::WsTestClient;

namespace {

// Time between the go and stop bytes; at 25 Hz about 100 frames fall into it.
constexpr auto kWindow = 4s;

DeviceServoStatus sampleStatus() {
  DeviceServoStatus s;
  s.set_joint_position(1.25f);
  s.set_joint_velocity(-0.5f);
  s.set_joint_effort(0.1f);
  s.set_joint_adc_0(3.3f);
  s.set_joint_adc_1(1.65f);
  s.set_mode(2);
  s.set_torque_enable(1);
  s.set_pd_mode(0);
  return s;
}

// User plus system time of the calling process with all its threads. The clients live in the
// parent, so a call in the child leaves their cost out.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A failed or short transfer ends the calling process at once, parent or child. The messages are a
// port, one byte or a double, small enough for a pipe to take whole.
void writeAll(int fd, const void* p, std::size_t n) {
  if (write(fd, p, n) != static_cast<ssize_t>(n)) _exit(3);
}
void readAll(int fd, void* p, std::size_t n) {
  if (read(fd, p, n) != static_cast<ssize_t>(n)) _exit(3);
}

// Hub that sends one status frame to every connection every 40 ms, the bridge's way.
void runFanout(std::atomic<bool>& stop, std::promise<std::uint16_t>& port) {
  webhub::Hub hub;
  // Has no lock: the pusher thread never touches it directly but posts its sends to the hub.
  std::vector<webhub::WebSocket> conns;
  hub.onConnection([&](webhub::WebSocket ws, const webhub::UpgradeRequest&) { conns.push_back(ws); });
  hub.onDisconnection([&](webhub::WebSocket ws, int, const std::string&) {
    conns.erase(std::remove(conns.begin(), conns.end(), ws), conns.end());
  });
  hub.listen("0.0.0.0", 0);
  // Releases serve, which waits for this before it can report the port; port 0 above lets the
  // system pick a free one.
  port.set_value(hub.port());
  std::thread pusher([&] {
    while (!stop) {
      // Encoded once per tick and shared by all connections. The posted lambda holds its own
      // reference, so the frame outlives this pass of the loop.
      auto frame = std::make_shared<const std::string>(KorvaWebEncode(sampleStatus()));
      hub.post([&, frame] {
        for (auto& ws : conns) ws.send(frame, webhub::OpCode::BINARY, true);
      });
      // The sleep follows the work, so the period is 40 ms plus the encoding and posting, and the
      // rate stays a little under 25 Hz.
      std::this_thread::sleep_for(40ms);
    }
    // Closing the hub once stop is set is what lets run return and the join after it happen.
    hub.close();
  });
  hub.run();
  pusher.join();
}

// Child: serve, report the port, then the CPU seconds spent between "go" and "stop".
[[noreturn]] void serve(bool fanout, int to_parent, int from_parent) {
  std::atomic<bool> stop{false};
  std::uint16_t port = 0;
  std::unique_ptr<KorvaWebBridge> bridge;
  std::thread fan;
  if (fanout) {
    std::promise<std::uint16_t> bound;
    auto bound_port = bound.get_future();
    fan = std::thread([&] { runFanout(stop, bound); });
    port = bound_port.get();
  } else {
    KorvaWebBridgeConfig c;
    c.port = 0;
    c.display_name = "Servo";
    c.connection_name = "servo";
    c.push_rate = 25;
    c.first_push_delay_ms = 0;
    bridge = std::make_unique<KorvaWebBridge>(c, stop);
    bridge->setStatus<DeviceServoStatus>(sampleStatus);
    bridge->start();
    port = bridge->boundPort();
  }
  writeAll(to_parent, &port, sizeof port);
  char go;
  // Only the arrival of the byte counts, not its value. The parent sends it after its clients have
  // connected, which keeps the handshakes out of the CPU figure.
  readAll(from_parent, &go, 1);
  const double t0 = cpuSeconds();
  readAll(from_parent, &go, 1);
  const double used = cpuSeconds() - t0;
  // Sent before the shutdown, so tearing the server down is not measured.
  writeAll(to_parent, &used, sizeof used);
  stop = true;
  if (bridge) bridge->shutdown();
  if (fan.joinable()) fan.join();
  // Skips the exit handlers and the buffered output inherited from the parent at the fork, which
  // would otherwise run or print twice.
  _exit(0);
}

struct Intervals {
  double rate_hz = 0, mean_ms = 0, stddev_ms = 0, max_dev_ms = 0;
};

// The rate is the count of arrivals over the whole window; the other fields come from the gaps and
// stay 0 below three arrivals. Deviations are taken from the mean gap, not from the nominal 40 ms:
// arrivals at 0, 40 and 90 ms give gaps of 40 and 50, a mean of 45, and 5 for both deviations.
Intervals measure(const std::vector<Clock::time_point>& at, Clock::time_point from, Clock::time_point to) {
  std::vector<Clock::time_point> in;
  for (auto t : at)
    if (t >= from && t <= to) in.push_back(t);
  Intervals r;
  r.rate_hz = in.size() / std::chrono::duration<double>(to - from).count();
  if (in.size() < 3) return r;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < in.size(); ++i) gaps.push_back(std::chrono::duration<double, std::milli>(in[i] - in[i - 1]).count());
  r.mean_ms = std::accumulate(gaps.begin(), gaps.end(), 0.0) / gaps.size();
  double var = 0;
  for (double g : gaps) {
    var += (g - r.mean_ms) * (g - r.mean_ms);
    r.max_dev_ms = std::max(r.max_dev_ms, std::fabs(g - r.mean_ms));
  }
  r.stddev_ms = std::sqrt(var / gaps.size());
  return r;
}

void pushBench(benchmark::State& state, bool fanout) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return state.SkipWithError("pipe");
    const pid_t child = fork();
    // serve never returns, so the child cannot run on into the benchmark loop. The fork comes
    // before this pass creates its clients.
    if (child == 0) serve(fanout, up[1], down[0]);
    std::uint16_t port = 0;
    readAll(up[0], &port, sizeof port);

    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<WsTestClient>());
      clients.back()->keepPayloads(false);
      if (!clients.back()->connect(port)) return state.SkipWithError("connect");
    }
    std::this_thread::sleep_for(300ms);  // settle
    const auto from = Clock::now();
    writeAll(down[1], "g", 1);
    std::this_thread::sleep_for(kWindow);
    writeAll(down[1], "s", 1);
    const auto to = Clock::now();
    double cpu = 0;
    readAll(up[0], &cpu, sizeof cpu);

    // The bridge pushes to the newest client only; the fan-out to all.
    Intervals worst;
    // Starts above any real rate so that the first client replaces it.
    worst.rate_hz = 1e9;
    double received = 0;
    for (int i = fanout ? 0 : n - 1; i < n; ++i) {
      const auto r = measure(clients[i]->arrivals(), from, to);
      received += r.rate_hz;
      if (r.rate_hz < worst.rate_hz) worst.rate_hz = r.rate_hz;
      // Each field keeps its own worst value, so the reported figures may come from different
      // clients.
      worst.mean_ms = std::max(worst.mean_ms, r.mean_ms);
      worst.stddev_ms = std::max(worst.stddev_ms, r.stddev_ms);
      worst.max_dev_ms = std::max(worst.max_dev_ms, r.max_dev_ms);
    }
    clients.clear();
    waitpid(child, nullptr, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);

    const double window = std::chrono::duration<double>(to - from).count();
    state.SetIterationTime(window);
    state.counters["server_cpu_pct"] = 100.0 * cpu / window;
    // 0.2 CPU seconds in a 4 s window are 5 percent, or 0.1 for each of 50 clients. The bridge's
    // figure is also divided by all clients, though only one is pushed to.
    state.counters["cpu_pct_per_client"] = 100.0 * cpu / window / n;
    state.counters["rate_hz_min"] = worst.rate_hz;
    state.counters["frames_per_s_total"] = received;
    state.counters["period_ms"] = worst.mean_ms;
    state.counters["jitter_sd_ms"] = worst.stddev_ms;
    state.counters["jitter_max_ms"] = worst.max_dev_ms;
  }
}

void BM_BridgePush(benchmark::State& state) { pushBench(state, false); }
void BM_HubFanout(benchmark::State& state) { pushBench(state, true); }

void BM_ReplyRoundTrip(benchmark::State& state) {
  std::atomic<bool> stop{false};
  KorvaWebBridgeConfig c;
  c.port = 0;
  c.display_name = "Manager";
  c.connection_name = "manager";
  c.mode = KorvaWebMode::Reply;
  KorvaWebBridge bridge(c, stop);
  bridge.setRequestProcessor<DeviceManagerCommand, DeviceManagerStatus>([](DeviceManagerCommand cmd) {
    DeviceManagerStatus s;
    s.set_command_reply(cmd.command());
    s.set_device_nuv_version("3.4.0");
    s.set_network_ip("192.0.2.10");
    return s;
  });
  bridge.start();
  WsTestClient client;
  if (!client.connect(bridge.boundPort())) return state.SkipWithError("connect");
  DeviceManagerCommand cmd;
  cmd.set_command("getStatus");
  // Encoded once outside the loop, so the round trip does not include encoding the command.
  const std::string frame = KorvaWebEncode(cmd);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    client.send(frame);
    // The next command goes out only after this reply, so one request is in flight at a time.
    if (!client.next(1000ms)) return state.SkipWithError("no reply");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // With 3000 sorted samples this is index 2970, and the median above is index 1500.
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  client.close();
  stop = true;
  bridge.shutdown();
}

}  // namespace

// One iteration is a whole window with its own server process; the time reported is the one set by
// SetIterationTime.
BENCHMARK(BM_BridgePush)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HubFanout)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// Wall time, as the loop mostly waits for replies and CPU time would leave that out.
BENCHMARK(BM_ReplyRoundTrip)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
