// The manager program on a scratch board root with the recording stubs: exec-to-ready time of
// its start sequence, STATUS round trips, one LOG reply of about 20 MiB (time and the program's
// peak memory), then idle memory and CPU beside a bare Fast DDS participant in the same run.
//   manager_bench [--idle-seconds N]
// Runs itself in a network namespace of its own (the browser port 5400 is fixed).
#include <signal.h>
#include <unistd.h>

#include <WsTestClient.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/program.hpp>

#include "Main.pb.h"
#include "korva_ros2_testing/domain.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using korva::sim::Program;
namespace fs = std::filesystem;

// Takes the first line that begins with key and converts what follows it. The key has to carry its
// colon: "VmRSS:" on a line "VmRSS:   5120 kB" gives 5120, as atol skips the blanks and stops at
// the unit. A process that is gone or a key that is absent gives 0.
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// Sums user and system time in clock ticks. The command name stands in parentheses and may itself
// hold blanks or a ')', so counting starts after the last ')': the first word there is field 3,
// and fields 14 and 15 are utime and stime. An unreadable file gives 0.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atol(field.c_str());
    if (i == 15) break;
  }
  return ticks;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string command(const std::string& word) {
  DeviceManagerCommand c;
  c.set_command(word);
  return c.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = KORVA_BUILD_DIR;
  // The variable marks the second pass. The first pass sets it and runs this program again through
  // the namespace helper; without the mark each pass would start another one. execv returns just
  // when it fails, so perror and exit code 1 belong to that case.
  if (getenv("KORVA_MANAGER_BENCH_NETNS") == nullptr) {
    setenv("KORVA_MANAGER_BENCH_NETNS", "1", 1);
    const std::string netns = build + "/bin/korva_test_netns";
    std::vector<char*> args = {const_cast<char*>(netns.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(netns.c_str(), args.data());
    std::perror("korva_test_netns");
    return 1;
  }
  int idle_seconds = 10;
  for (int i = 1; i < argc; ++i) {
    // At least 1, because idle_seconds divides the CPU figures below; a word that is no number
    // also ends up as 1.
    if (std::strcmp(argv[i], "--idle-seconds") == 0 && i + 1 < argc) idle_seconds = std::max(1, std::atoi(argv[++i]));
  }
  if (korva_ros2_testing::claim_domain() < 0) {
    std::fprintf(stderr, "no free ROS domain id\n");
    return 1;
  }
  setenv("ROS_LOCALHOST_ONLY", "1", 1);

  korva::sim::BoardRoot board;
  fs::copy(std::string(KORVA_SOURCE_DIR) + "/config", board.dir(), fs::copy_options::recursive);
  board.symlink("/proc", "/proc");
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV42\nservo\n");
  board.write("/etc/ntp.conf", "server 192.168.7.200 iburst\n");
  board.mkdir("/opt/korva/log");
  // About 20 MiB of log lines in the two files LOG returns besides the manager's own.
  const std::string line(99, 'x');
  // 100000 lines of 100 bytes, newline included, are 10000000 bytes a file, so the two files come
  // to about 19.1 MiB.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += line + "\n";
  board.write("/opt/korva/log/nuv_srv.txt", text);
  board.write("/opt/korva/log/nuv_srv.1.txt", text);
  setenv("PATH", (std::string(KORVA_SOURCE_DIR) + "/sim/stubs/bin:" + getenv("PATH")).c_str(), 1);
  setenv("KORVA_STUB_LOG", board.path("/calls.log").c_str(), 1);

  const auto t0 = Clock::now();
  Program manager({build + "/bin/korva_nuv_manager"});
  if (!manager.waitFor("NUV Manager Ready", 30s)) {
    std::fprintf(stderr, "manager did not start:\n%s\n", manager.output().c_str());
    return 1;
  }
  const double start_ms = ms(Clock::now() - t0);

  webhub::testing::WsTestClient client;
  client.maxMessage(64 << 20);
  if (!client.connect(5400)) {
    std::fprintf(stderr, "no connection to port 5400\n");
    return 1;
  }
  std::vector<double> trips;
  // One request at a time. A reply that stays away for 5 s ends the loop early, and trips then
  // holds fewer than 500 times; the printed count shows it.
  for (int i = 0; i < 500; ++i) {
    const auto s = Clock::now();
    client.send(command("STATUS"));
    if (!client.next(5s)) break;
    trips.push_back(ms(Clock::now() - s));
  }
  std::sort(trips.begin(), trips.end());

  // Idle: the manager after its start sequence and the round trips, beside a bare participant.
  Program bare({build + "/bin/bare_participant"});
  bare.waitFor("ready", 10s);
  std::this_thread::sleep_for(2s);
  // Both starting counts are read before the one sleep, so the two programs share a window. At 100
  // ticks a second, 5 ticks over 10 s give 100 * 5 / 100 / 10 = 0.5 %.
  const long m0 = cpuTicks(manager.pid()), b0 = cpuTicks(bare.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long hz = sysconf(_SC_CLK_TCK);
  const double m_cpu = 100.0 * (cpuTicks(manager.pid()) - m0) / hz / idle_seconds;
  const double b_cpu = 100.0 * (cpuTicks(bare.pid()) - b0) / hz / idle_seconds;
  // Read before LOG is sent, since a reply of that size can raise the manager's resident memory.
  const double m_rss = statusKb(manager.pid(), "VmRSS:") / 1024.0;
  const double b_rss = statusKb(bare.pid(), "VmRSS:") / 1024.0;

  const long rss_before_kb = statusKb(manager.pid(), "VmRSS:");
  const auto l0 = Clock::now();
  client.send(command("LOG"));
  auto log = client.next(60s);
  const double log_ms = ms(Clock::now() - l0);
  const double log_mib = log ? log->data.size() / 1048576.0 : 0.0;
  // VmHWM is the highest resident size since the process started, so this peak covers the start
  // sequence as well as the LOG reply.
  const long peak_kb = statusKb(manager.pid(), "VmHWM:");
  client.close();

  // An index into the sorted times, held to the last element: with 500 trips, 0.5 takes element
  // 250 and 0.99 element 495. Without trips the result is -1.
  auto pct = [&](double p) { return trips.empty() ? -1.0 : trips[std::min(trips.size() - 1, size_t(p * trips.size()))]; };
  std::printf("manager start sequence (exec to ready, stubs)   %8.1f ms\n", start_ms);
  std::printf("STATUS round trip (%zu)   median %6.3f ms   p99 %6.3f ms   max %6.3f ms\n", trips.size(), pct(0.5),
              pct(0.99), trips.empty() ? -1.0 : trips.back());
  std::printf("LOG reply %.1f MiB in %.1f ms; manager RSS %.1f MiB before, peak %.1f MiB\n", log_mib, log_ms,
              rss_before_kb / 1024.0, peak_kb / 1024.0);
  std::printf("idle over %d s: manager RSS %.1f MiB, CPU %.2f %%; bare participant RSS %.1f MiB, CPU %.2f %%\n",
              idle_seconds, m_rss, m_cpu, b_rss, b_cpu);
  std::printf("manager idle RSS - bare participant: %.1f MiB (goal: within 8 MiB) %s\n", m_rss - b_rss,
              m_rss - b_rss <= 8.0 ? "ok" : "OVER");
  manager.signal(SIGINT);
  manager.wait(10s);
  bare.signal(SIGTERM);
  bare.wait(5s);
  return 0;
}
