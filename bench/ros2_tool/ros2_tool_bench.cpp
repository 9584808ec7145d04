// Wall time of the ros2 tool's one-shot verbs, each a fresh process as a user runs it, against
// a node in another process: start, discovery, the call, exit. An argument names another ros2
// binary to time (an older build, to compare).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <korva/sim/program.hpp>
#include <korva_ros2_testing/domain.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_srvs/srv/trigger.hpp>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Trigger = std_srvs::srv::Trigger;

namespace
{

void serve()
{
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_target");
  node->declare_parameter("rate", 10);
  auto service = node->create_service<Trigger>(
    "/bench_trigger", [](std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> r) {
      r->success = true;
    });
  rclcpp::spin(node);
  rclcpp::shutdown();
}

// Median and fastest seconds of `runs` runs (the fastest shows the fixed cost on a loaded
// machine); negative when a run failed (its output is printed).
std::pair<double, double> time_verb(const std::string & ros2, const std::vector<std::string> & verb,
  int expected_code, int runs)
{
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> args{ros2};
    args.insert(args.end(), verb.begin(), verb.end());
    const auto t0 = Clock::now();
    korva::sim::Program tool(args);
    const int status = tool.wait(30s);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (korva::sim::exitCode(status) != expected_code) {
      std::fprintf(stderr, "failed (%d): %s\n", status, tool.output().c_str());
      return {-1, -1};
    }
  }
  std::sort(seconds.begin(), seconds.end());
  return {seconds[seconds.size() / 2], seconds.front()};
}

}  // namespace

int main(int argc, char ** argv)
{
  const std::string ros2 = argc > 1 ? argv[1] : KORVA_ROS2_TOOL;
  if (korva_ros2_testing::claim_domain() < 0) {
    std::fprintf(stderr, "no free DDS domain\n");
    return 1;
  }
  const pid_t server = fork();
  if (server == 0) {
    serve();
    _exit(0);
  }
  std::this_thread::sleep_for(500ms);  // the node is up before the first run

  struct Verb
  {
    const char * label;
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Verb> verbs = {
    {"service call", {"service", "call", "/bench_trigger", "std_srvs/srv/Trigger"}, 0},
    {"param get", {"param", "get", "/bench_target", "rate"}, 0},
    {"param set", {"param", "set", "/bench_target", "rate", "5"}, 0},
    {"param list", {"param", "list", "/bench_target"}, 0},
    {"param describe", {"param", "describe", "/bench_target", "rate"}, 0},
    {"param get (no such node)", {"param", "get", "/nobody", "rate"}, 1},
    {"node list", {"node", "list"}, 0},
    {"node info", {"node", "info", "/bench_target"}, 0},
    {"topic list", {"topic", "list"}, 0},
    {"service list", {"service", "list"}, 0},
  };
  const int runs = 5;
  std::printf("ros2 tool, one-shot verbs: wall time of %d runs (s)\n", runs);
  std::printf("  %-26s %6s %6s\n", "", "median", "min");
  for (const auto & v : verbs) {
    const auto t = time_verb(ros2, v.args, v.code, runs);
    std::printf("  %-26s %6.3f %6.3f\n", v.label, t.first, t.second);
    std::fflush(stdout);
  }
  kill(server, SIGINT);
  waitpid(server, nullptr, 0);
  return 0;
}
