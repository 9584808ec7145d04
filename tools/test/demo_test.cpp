// The demo script on a build folder of its own (the real build's programs linked in), and the
// stubs' unit runner it starts programs with.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <korva/sim/program.hpp>
#include <korva/sim/wait.hpp>

using namespace std::chrono_literals;
using korva::sim::exitCode;
using korva::sim::Program;
namespace fs = std::filesystem;

namespace {

const std::string kDemo = std::string(KORVA_SOURCE_DIR) + "/tools/demo.sh";
const std::string kStub = std::string(KORVA_SOURCE_DIR) + "/sim/stubs/bin/systemctl";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines(const std::string& text, char separator = '\n') {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(separator, at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Processes whose environment puts them on the board root (everything the demo starts does).
std::set<int> onBoard(const fs::path& board) {
  const std::string wanted = "KORVA_ROOT=" + board.string();
  std::set<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& variable : lines(readFile(entry.path() / "environ"), '\0')) {
      if (variable == wanted) pids.insert(std::stoi(name));
    }
  }
  return pids;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A build folder whose programs are the real build's; its boards and logs are its own.
class DemoFolder : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The demo preloads the board simulator into sanitized programs: after the runtime, as
    // boardCommand does.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
#endif
    build_ = fs::temp_directory_path() / ("korva_demo_test_" + std::to_string(getpid()));
    fs::create_directories(build_);
    for (const char* dir : {"bin", "lib", "share"}) {
      fs::create_directory_symlink(fs::path(KORVA_BUILD_DIR) / dir, build_ / dir);
    }
  }
  void TearDown() override {
    // Whatever a failed case left running goes, so that it holds no port for the next test.
    std::vector<fs::path> roots{build_ / "root"};
    if (fs::exists(build_ / "board")) {
      for (const auto& entry : fs::directory_iterator(build_ / "board")) roots.push_back(entry.path());
    }
    for (const auto& root : roots) {
      for (int pid : onBoard(root)) kill(pid, SIGKILL);
    }
    fs::remove_all(build_);
  }

  fs::path build_;
};

}  // namespace

// A second demo, of the same type or another, is refused while the first runs and leaves its
// board alone; Ctrl-C on the first then stops every program it started.
TEST_F(DemoFolder, SecondDemoRefusedAndCtrlCStopsEverything) {
  Program first({kDemo, build_.string(), "w4k"});
  ASSERT_TRUE(first.waitFor("Ctrl-C stops the demo.", 90s)) << first.output();
  const fs::path board = build_ / "board" / "w4k";
  // The banner comes once the programs serve their browser ports.
  for (const char* log : {"korva-nuv-manager", "korva-nuv-system", "korva-nuv-w4k"}) {
    EXPECT_NE(readFile(build_ / "demo-logs" / "w4k" / (std::string(log) + ".log")).find(" GUI Ready: "),
              std::string::npos)
        << log;
  }
  // Standby stops the board's program: its call comes after the commands that talk to it.
  const std::string banner = first.output();
  const size_t standby = banner.find("std_srvs/srv/SetBool '{data: true}'");
  ASSERT_NE(standby, std::string::npos) << banner;
  EXPECT_GT(standby, banner.find(" topic list")) << banner;
  const auto running = onBoard(board);
  ASSERT_FALSE(running.empty());

  for (const char* type : {"w4k", "sonar"}) {
    Program second({kDemo, build_.string(), type});
    EXPECT_EQ(exitCode(second.wait(20s)), 1) << second.output();
    EXPECT_NE(second.output().find("korva demo: a demo board is already running (type w4k, pid " +
                                   std::to_string(first.pid()) + ", board " + board.string() + ")"),
              std::string::npos)
        << second.output();
    EXPECT_FALSE(fs::exists(build_ / "board" / "sonar"));
  }
  EXPECT_TRUE(fs::exists(board / "sim" / "run" / "korva-nuv-w4k.service.pid"));
  EXPECT_EQ(onBoard(board), running);

  kill(-first.pid(), SIGINT);  // as the terminal sends it to the foreground group
  EXPECT_EQ(exitCode(first.wait(30s)), 130) << first.output();
  EXPECT_TRUE(eventually([&] { return onBoard(board).empty(); }, 10s));

  // Help and a wrong type need neither a build nor a board.
  Program help({kDemo, (build_ / "none").string(), "--help"});
  EXPECT_EQ(exitCode(help.wait(10s)), 0);
  EXPECT_NE(help.output().find("servo servo2 sonar w4k zrw"), std::string::npos) << help.output();
  Program wrong({kDemo, (build_ / "none").string(), "toaster", "--validate"});
  EXPECT_EQ(exitCode(wrong.wait(10s)), 2);
  EXPECT_NE(wrong.output().find("unknown board type 'toaster'"), std::string::npos) << wrong.output();
  EXPECT_FALSE(fs::exists(build_ / "none"));
}

// A demo killed outright leaves its programs running, holding the board's ports: the next start
// names each with its pid, stops it and then starts its own.
TEST_F(DemoFolder, NextStartStopsWhatAKilledDemoLeft) {
  const fs::path board = build_ / "board" / "w4k";
  {
    Program killed({kDemo, build_.string(), "w4k"});
    ASSERT_TRUE(killed.waitFor("Ctrl-C stops the demo.", 90s)) << killed.output();
    killed.signal(SIGKILL);
    killed.wait(10s);
  }
  const auto left = onBoard(board);
  ASSERT_FALSE(left.empty());
  Program next({kDemo, build_.string(), "w4k"});
  ASSERT_TRUE(next.waitFor("Ctrl-C stops the demo.", 90s)) << next.output();
  for (int pid : left) {
    EXPECT_NE(next.output().find(" (pid " + std::to_string(pid) + "), left over from an earlier demo"),
              std::string::npos)
        << pid << "\n" << next.output();
  }
  EXPECT_NE(next.output().find("korva demo: stopping korva_nuv_manager (pid "), std::string::npos) << next.output();
  for (int pid : left) EXPECT_EQ(onBoard(board).count(pid), 0u) << pid;
  kill(-next.pid(), SIGINT);
  EXPECT_EQ(exitCode(next.wait(60s)), 130) << next.output();
  EXPECT_TRUE(onBoard(board).empty());
}

// Ctrl-C at any moment of a demo's start or stop, once or twice in a row, leaves no program of
// the board running, and the next demo starts cleanly. KORVA_DEMO_CTRL_C_ROUNDS sets the rounds
// (the long form: KORVA_DEMO_CTRL_C_ROUNDS=20 ctest -R DemoCtrlC --timeout 3600).
class DemoCtrlC : public DemoFolder, public ::testing::WithParamInterface<const char*> {};

TEST_P(DemoCtrlC, LeavesNothingRunning) {
  const std::string type = GetParam();
  const fs::path board = build_ / "board" / type;
  const char* rounds_env = std::getenv("KORVA_DEMO_CTRL_C_ROUNDS");
  // A board's start and stop take seconds each: fewer rounds where the sanitizers slow them.
  const int rounds = rounds_env ? std::atoi(rounds_env) : korva::sim::kTimeScale > 1 ? 2 : 4;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  // As the terminal sends it: to the demo's whole foreground group.
  auto ctrlC = [](Program& demo) { kill(-demo.pid(), SIGINT); };
  auto stopped = [&](Program& demo, const std::string& when) {
    const int status = demo.wait(60s);
    ASSERT_NE(status, -1) << when << ": still running\n" << demo.output();
    EXPECT_TRUE(exitCode(status) == 130 || (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT))
        << when << ": status " << status << "\n" << demo.output();
    EXPECT_EQ(demo.output().find("left over"), std::string::npos) << when << "\n" << demo.output();
    const auto left = onBoard(board);
    EXPECT_TRUE(left.empty()) << when << ": " << left.size() << " left, first pid " << *left.begin();
  };
  auto fullStart = [&](const std::string& when) {
    Program demo({kDemo, build_.string(), type});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(demo.waitFor("Ctrl-C stops the demo.", 60s)) << when << "\n" << demo.output();
    const auto took = std::chrono::steady_clock::now() - begin;
    ctrlC(demo);
    stopped(demo, when);
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
  };

  const auto banner = fullStart("first start");
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    // Anywhere in the start, a little past the banner included; every other round a second
    // Ctrl-C follows while the demo stops.
    const auto first = std::uniform_int_distribution<long>(0, banner.count() * 5 / 4)(random);
    const bool twice = round % 2 == 1;
    const auto second = std::uniform_int_distribution<long>(0, 3000)(random);
    const std::string when = "round " + std::to_string(round) + ": Ctrl-C at " + std::to_string(first) +
                             " ms" + (twice ? " and " + std::to_string(second) + " ms later" : "");
    Program demo({kDemo, build_.string(), type});
    std::this_thread::sleep_for(std::chrono::milliseconds(first));
    ctrlC(demo);
    if (twice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(second));
      ctrlC(demo);
    }
    stopped(demo, when);
  }
  fullStart("after the rounds");
}

INSTANTIATE_TEST_SUITE_P(Boards, DemoCtrlC, ::testing::Values("camera", "imu"));

// The word after `label` in text ("" when there is none).
static std::string wordAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  return text.substr(from, text.find_first_of(" ,\n)", from) - from);
}

// A banner promises what the board does when it comes: the camera's names the rate this machine
// gives (its frequency is the pause after each frame, so frames come slower), and the IMU's comes
// once /ahrs flows, so that a command right after it acts on a ready IMU.
class DemoBanner : public DemoFolder, public ::testing::WithParamInterface<const char*> {};

TEST_P(DemoBanner, SaysWhatTheBoardGivesWhenItComes) {
  const std::string type = GetParam();
  Program demo({kDemo, build_.string(), type});
  ASSERT_TRUE(demo.waitFor("Ctrl-C stops the demo.", 90s)) << demo.output();
  const auto banner_at = std::chrono::steady_clock::now();
  const std::string banner = demo.output();
  const std::string domain = wordAfter(banner, "export ROS_LOCALHOST_ONLY=1 ROS_DOMAIN_ID=");
  ASSERT_FALSE(domain.empty()) << banner;
  auto ros2 = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "ROS_LOCALHOST_ONLY=1", "ROS_DOMAIN_ID=" + domain,
                               std::string(KORVA_BUILD_DIR) + "/bin/ros2"});
    return std::make_unique<Program>(args);
  };
  if (type == "imu") {
    const std::string ahrs = wordAfter(banner, "orientation ");
    ASSERT_NE(ahrs.find("/ahrs"), std::string::npos) << banner;
    auto echo = ros2({"topic", "echo", ahrs, "--once"});
    const int status = echo->wait(30s);
    // The tool's own discovery takes a moment; the IMU's set-up and zeroing take 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - banner_at, 6s * korva::sim::kTimeScale);
    EXPECT_EQ(exitCode(status), 0) << echo->output();
    EXPECT_NE(echo->output().find("orientation"), std::string::npos) << echo->output();
  } else {
    const std::string topic = wordAfter(banner, "image topics ");
    const std::string said = wordAfter(banner, "JPEG, about ");
    ASSERT_FALSE(said.empty()) << banner;
    ASSERT_EQ(said.find_first_not_of("0123456789"), std::string::npos) << said;
    auto hz = ros2({"topic", "hz", topic});
    auto rates = [&] { return lines(hz->output()).size(); };
    // One "average rate" block a second, of two lines: the last of five seconds.
    ASSERT_TRUE(eventually([&] { return rates() >= 10; }, 30s)) << hz->output();
    hz->signal(SIGINT);
    hz->wait(10s);
    const std::string last = hz->output().substr(hz->output().rfind("average rate: "));
    const double measured = std::stod(wordAfter(last, "average rate: "));
    // "About": the banner's five seconds and these are apart, and a machine running other work
    // beside the demo gives the camera more or less time in each (12 and 17 Hz were seen).
    EXPECT_NEAR(std::stod(said), measured, std::max(3.0, measured * 0.5)) << banner << hz->output();
  }
  kill(-demo.pid(), SIGINT);
  EXPECT_EQ(exitCode(demo.wait(60s)), 130) << demo.output();
}

INSTANTIATE_TEST_SUITE_P(Boards, DemoBanner, ::testing::Values("camera", "imu"));

// A unit that restarts itself through systemctl (a program switching its mode) comes back as a
// new process; the call does not end with the old one.
TEST_F(DemoFolder, UnitRestartingItselfComesBack) {
  const fs::path root = build_ / "root";
  fs::create_directories(root / "sim" / "units");
  const fs::path unit = root / "sim" / "units" / "self.service";
  {
    std::ofstream script(unit);
    script << "#!/bin/sh\n"
              "echo $$ >>\"$KORVA_ROOT/starts\"\n"
              "if [ ! -f \"$KORVA_ROOT/restarted\" ]; then\n"
              "  : >\"$KORVA_ROOT/restarted\"\n"
              "  systemctl restart self.service\n"
              "fi\n"
              "exec sleep 600\n";
  }
  fs::permissions(unit, fs::perms::owner_all);
  setenv("KORVA_ROOT", root.c_str(), 1);
  setenv("PATH", (std::string(KORVA_SOURCE_DIR) + "/sim/stubs/bin:" + getenv("PATH")).c_str(), 1);
  Program start({kStub, "start", "self.service"});
  ASSERT_EQ(exitCode(start.wait(10s)), 0);

  auto starts = [&] { return lines(readFile(root / "starts")); };
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }, 10s)) << readFile(root / "starts");
  ASSERT_TRUE(eventually([&] { return onBoard(root).size() == 1; }, 10s));
  // The one left is the second start, and the pid file names it.
  EXPECT_EQ(std::to_string(*onBoard(root).begin()), starts()[1]);
  EXPECT_EQ(lines(readFile(root / "sim" / "run" / "self.service.pid")), std::vector<std::string>{starts()[1]});

  Program stop({kStub, "stop", "self.service"});
  ASSERT_EQ(exitCode(stop.wait(10s)), 0);
  EXPECT_TRUE(eventually([&] { return onBoard(root).empty(); }, 10s));
  EXPECT_EQ(starts().size(), 2u);
}
