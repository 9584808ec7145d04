// The parameter manager seen from other processes: an outside set through the parameter
// services, and a writer killed in the middle of saving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "framework_test_support.hpp"
#include "korva_common.hpp"
#include <korva/sim/program.hpp>
#include <korva/sim/wait.hpp>

using framework_test::BoardRoot;
using namespace std::chrono_literals;

namespace {

const std::string kParams = "/opt/korva/config/current/servo/launch_param_system.yaml";
const char* const kFixture =
    "p1:\n  name: speed\n  description: d\n  type: int\n  value: 5\n  min: 0\n  max: 120\n"
    "p2:\n  name: label\n  description: d\n  type: string\n  value: a\n  options: a|b\n"
    "p3:\n  name: gain\n  description: d\n  type: double\n  value: 0.5\n  min: 0\n  max: 1\n";

// Starts the helper with the given arguments; its standard output comes back on a pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  explicit Child(const std::vector<std::string>& args) {
    std::vector<char*> argv;  // built before fork: the child only execs
    argv.push_back(const_cast<char*>(KORVA_PARAM_TOOL));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  // The first line that starts with prefix, or "" at the end of the output.
  std::string lineStartingWith(const std::string& prefix) {
    for (std::string l = line(); !l.empty(); l = line()) {
      if (l.compare(0, prefix.size(), prefix) == 0) return l;
    }
    return "";
  }
  std::string line() {
    char buf[512];
    if (fgets(buf, sizeof buf, out) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(out);
    return status;
  }
};

}  // namespace

TEST(FrameworkProcess, OutsideSetThroughParameterServices) {
  BoardRoot board;
  board.write(kParams, kFixture);
  auto node = std::make_shared<rclcpp::Node>("korva_outside_target");
  auto log = std::make_shared<KorvaCommon::KorvaLogManager>(node, "/opt/korva/log/outside.txt");
  KorvaCommon::KorvaParameterManager pm(node, log, kParams);
  std::atomic<int> reloads{0};
  pm.reload_callback = [&] { ++reloads; };
  ASSERT_TRUE(pm.loadParams());

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::thread spin([&] { executor.spin(); });

  struct Case {
    const char *value, *reply, *file_value;
  } cases[] = {
      {"77", "ok", "77"},
      {"500", "refused: ", "77"},  // outside the range: rclcpp's own reason
  };
  for (const auto& c : cases) {
    Child child({"set", "korva_outside_target", "speed", c.value});
    const std::string reply = child.lineStartingWith(c.reply);
    child.wait();
    EXPECT_EQ(reply.compare(0, std::string(c.reply).size(), c.reply), 0) << reply;
    EXPECT_EQ(YAML::Load(board.read(kParams))["p1"]["value"].Scalar(), c.file_value);
  }
  EXPECT_EQ(node->get_parameter("speed").as_int(), 77);

  // The ros2 tool reads ".nan" as a double, as ros2cli does; the record refuses it.
  for (const char* value : {".nan"}) {
    std::string out;
    // A fresh tool may not have discovered the node yet on a loaded machine.
    const auto end = std::chrono::steady_clock::now() + korva::sim::scaled(20s);
    while (std::chrono::steady_clock::now() < end && (out.empty() || out.find("Node not found") != std::string::npos)) {
      korva::sim::Program tool({KORVA_ROS2_TOOL, "param", "set", "/korva_outside_target", "gain", value});
      // Refused, as ros2cli reports it: on stderr, with status 0.
      EXPECT_EQ(korva::sim::exitCode(tool.wait(20s)), 0) << tool.output();
      out = tool.output();
    }
    EXPECT_NE(out.find("Setting parameter failed: Invalid parameter. Check the min/max range. [ECODE: 5]"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(node->get_parameter("gain").as_double(), 0.5);
  EXPECT_EQ(YAML::Load(board.read(kParams))["p3"]["value"].Scalar(), "0.5");
  EXPECT_TRUE(korva::sim::waitUntil([&] { return reloads >= 1; }, 2s));  // the accepted set's

  executor.cancel();
  spin.join();
}

TEST(FrameworkProcess, KilledWriterLeavesLoadableFile) {
  BoardRoot board;
  board.write(kParams, kFixture);
  std::mt19937 rng(42);
  for (int round = 0; round < 8; ++round) {
    Child child({"loop", kParams});
    if (child.lineStartingWith("ready") != "ready") {
      kill(child.pid, SIGKILL);
      child.wait();
      FAIL() << "helper did not start";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    kill(child.pid, SIGKILL);
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));

    const YAML::Node tree = YAML::Load(board.read(kParams));
    const int speed = tree["p1"]["value"].as<int>();
    EXPECT_TRUE(speed == 5 || speed == 10 || speed == 20) << speed;
    EXPECT_EQ(tree["p2"]["options"].as<std::string>(), "a|b");
  }

  // The next start clears temporaries of writes that were cut short.
  board.write("/opt/korva/config/current/servo/.launch_param_system.yaml.korva-Ab12Zx", "p1: {name: spee");
  board.write("/opt/korva/config/current/servo/launch_param_system.yaml.keep", "user file");
  auto node = std::make_shared<rclcpp::Node>("korva_after_crash");
  auto log = std::make_shared<KorvaCommon::KorvaLogManager>(node, "/opt/korva/log/after_crash.txt");
  KorvaCommon::KorvaParameterManager pm(node, log, kParams);
  ASSERT_TRUE(pm.loadParams());
  std::vector<std::string> files;
  for (const auto& e : framework_test::fs::directory_iterator(board.path("/opt/korva/config/current/servo"))) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"launch_param_system.yaml", "launch_param_system.yaml.keep"}));
}
