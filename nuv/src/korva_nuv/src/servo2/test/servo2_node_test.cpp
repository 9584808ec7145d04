// The servo2 node on a fixture board with a scripted drive on the fake CAN bus; its threads are
// not started, so each test steps the connection cycle, the loop and the timers itself.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_can.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>

#include "Main.pb.h"
#include "SRV2Node.hpp"
#include "gim_peer.hpp"
#include "korva_realtime.hpp"

using gim_test::Drive;
using gim_test::GimFrame;
using gim_test::reply;
using Trigger = std_srvs::srv::Trigger;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

std::vector<uint8_t> le(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return {uint8_t(b), uint8_t(b >> 8), uint8_t(b >> 16), uint8_t(b >> 24)};
}

// A drive with a fault byte, a shaft angle and optional silence.
struct DriveModel {
  std::atomic<int> fault{0};
  std::atomic<float> angle{0.5f};
  std::atomic<bool> silent{false};
  // Hangs up once the start-up's gain reads are answered: the START after them cannot be sent.
  std::atomic<bool> hang_up_after_gains{false};
  std::mutex mutex;
  std::vector<GimFrame> seen;
  std::vector<GimFrame> answer(const GimFrame& r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(r);
    }
    if (silent) return {};
    switch (r.data[0]) {
      case 0xA2: return {reply({0xA2, r.data[1], 0, 0x03, 0xE8})};
      case 0xB2: return {reply({0xB2, 0, static_cast<uint8_t>(fault.load())})};
      case 0xB4: {
        auto a = le(angle);
        return {reply({0xB4, 0x13, 0, 0, a[0], a[1], a[2], a[3]})};
      }
      default: return {};
    }
  }
};

class Servo2Board : public ::testing::Test {
 protected:
  static constexpr const char* kCurrent = "/opt/korva/config/current/";
  static constexpr const char* kLaunch = "/opt/korva/config/current/servo2/launch_config_servo2.yaml";

  void SetUp() override {
    std::filesystem::copy(KORVA_CONFIG_TREE, board.dir(), std::filesystem::copy_options::recursive);
    board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nservo2\n");
    board.write("/proc/cpuinfo", "Serial\t\t: 00000000c0ffee42\n");
    board.mkdir("/opt/korva/log");
    for (int i = 0; i < korva_servo::kAdcChannels; ++i) board.write(korva_servo::adcPath(i), "0\n");
    old_path_ = getenv("PATH");
    setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + old_path_).c_str(), 1);
    Servo2Node::logic_state = 0;
    Servo2Node::fault_code = 0;
    Servo2Node::first_time_set_torque = false;
    Servo2Node::torque_mode = kTorqueOff;
    Servo2Node::ready = false;
  }

  void TearDown() override {
    node.reset();
    watching = false;
    watcher.join();
    peer.reset();
    spdlog::drop("korva_logger");
    korva::hostio::fake::clear();
    setenv("PATH", old_path_.c_str(), 1);
  }

  void setMode(int mode) {
    std::string text = board.read(kLaunch);
    const auto at = text.find("  mode: ") + 2;
    text.replace(at, text.find('\n', at) - at, "mode: " + std::to_string(mode));
    board.write(kLaunch, text);
  }

  Servo2Node& make(bool threads = false) {
    node = std::make_unique<Servo2Node>(kCurrent, "nuv_srv2", threads);
    node->drive_pauses = false;
    return *node;
  }

  void cycle(double volts) {
    node->voltage_system = volts;
    node->connectionCycle();
  }

  // The command bytes the drive has seen since the last call, once n of them arrived.
  std::vector<uint8_t> commands(size_t n = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<uint8_t> out;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(model.mutex);
        if (model.seen.size() >= n || std::chrono::steady_clock::now() > deadline) {
          for (const auto& f : model.seen) out.push_back(f.data[0]);
          last_frames = std::move(model.seen);
          model.seen.clear();
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  float lastVelocity() {
    for (auto it = last_frames.rbegin(); it != last_frames.rend(); ++it) {
      if (it->data[0] == 0x94 && it->data[5] == 10) {
        float v;
        std::memcpy(&v, &it->data[1], 4);
        return v;
      }
    }
    return NAN;
  }

  std::pair<bool, std::string> call(void (Servo2Node::*service)(const std::shared_ptr<Trigger::Request>,
                                                                std::shared_ptr<Trigger::Response>)) {
    auto response = std::make_shared<Trigger::Response>();
    (node.get()->*service)(std::make_shared<Trigger::Request>(), response);
    return {response->success, response->message};
  }

  // Start-up with a powered drive: state 1.
  Servo2Node& running(int mode = 2) {
    setMode(mode);
    make();
    cycle(24.0);
    EXPECT_EQ(Servo2Node::logic_state, 1);
    commands(13);  // the start-up: gains, then START on a zero set-point twice
    node->loopStart();
    return *node;
  }

  korva::sim::BoardRoot board;
  DriveModel model;
  korva::sim::FakeCanBus bus;
  // Every socket the node opens gets a drive end of its own; the model outlives them.
  std::atomic<bool> watching{true};
  std::unique_ptr<Drive> peer;
  std::thread watcher{[this] {
    for (size_t n = 0; watching;) {
      const int fd = bus.peer(n, std::chrono::milliseconds(20));
      if (fd < 0) continue;
      ++n;
      const int mine = ::dup(fd);
      peer = std::make_unique<Drive>(mine, [this, mine](const GimFrame& r, int index, int&) {
        auto out = model.answer(r);
        if (index == 4 && model.hang_up_after_gains.exchange(false)) {
          // Deaf before the last reply goes out, so the START that follows it always fails.
          ::shutdown(mine, SHUT_RD);
          for (const auto& f : out) (void)::write(mine, &f, sizeof f);
          return std::vector<GimFrame>{};
        }
        return out;
      });
    }
  }};
  std::vector<GimFrame> last_frames;
  std::unique_ptr<Servo2Node> node;
  std::string old_path_;
};

}  // namespace

TEST_F(Servo2Board, ControllerFilesAndTimerPeriods) {
  const std::string dir = "/opt/korva/config/current/servo2/";
  std::filesystem::copy(board.path(dir + "1"), board.path(dir + "2"), std::filesystem::copy_options::recursive);
  YAML::Node params = YAML::Load(board.read(dir + "2/launch_param_servo2.yaml"));
  params["p1"]["value"] = 3;  // publish_frequency
  board.write(dir + "2/launch_param_servo2.yaml", YAML::Dump(params));
  // The drive has its own supply: pd never picks the controller folder.
  const struct {
    bool pd;
    int profile;
    const char* folder;
    std::chrono::microseconds publish_period;
  } cases[] = {{false, 1, "1/12v/", std::chrono::microseconds(10000)},
               {true, 2, "2/12v/", std::chrono::microseconds(333333)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    YAML::Node launch = YAML::Load(board.read(kLaunch));
    launch["node"]["pd"] = c.pd;
    launch["node"]["profile"] = c.profile;
    board.write(kLaunch, YAML::Dump(launch));
    node.reset();
    spdlog::drop("korva_logger");
    make();
    EXPECT_EQ(node->launch_param_path, dir + std::to_string(c.profile) + "/launch_param_servo2.yaml");
    EXPECT_EQ(node->position_params_path, dir + c.folder + "launch_param_plugin_position_control.yaml");
    EXPECT_EQ(node->velocity_params_path, dir + c.folder + "launch_param_plugin_velocity_control.yaml");
    ASSERT_TRUE(node->publish_timer);
    EXPECT_EQ(node->publish_timer->get_period(), c.publish_period);
  }
  // A rate below 1 keeps the timer as it was.
  const auto timer = node->publish_timer;
  node->publish_frequency = 0;
  node->ReCreateDynamicTimers();
  EXPECT_EQ(node->publish_timer, timer);
}

TEST_F(Servo2Board, ConnectionStates) {
  make();
  cycle(10.0);  // exactly 10 V is no power
  EXPECT_EQ(Servo2Node::logic_state, 0);
  EXPECT_EQ(node->gim.socketFd(), -1);

  cycle(24.0);
  EXPECT_EQ(Servo2Node::logic_state, 1);
  EXPECT_FLOAT_EQ(node->zero_offset, 0.5f);
  // Gains, then each START on a zero set-point: START, mode select, STOP, zero angle, STOP, START.
  EXPECT_EQ(commands(13), (std::vector<uint8_t>{0xA2, 0xA2, 0xA2, 0xA2, 0xA2, 0x94, 0x91, 0x94, 0x92, 0xB4, 0x92,
                                                0x94, 0x91}));

  node->loopStart();
  model.fault = 7;
  node->loopPass();
  EXPECT_EQ(Servo2Node::fault_code, 7);
  EXPECT_TRUE(Servo2Node::ready);
  commands(4);  // the pass goes on: fault query, torque, angle, output
  node->loopPass();  // a faulted drive gets nothing more
  EXPECT_EQ(commands(), std::vector<uint8_t>{});
  cycle(24.0);
  EXPECT_EQ(Servo2Node::logic_state, 2);
  EXPECT_EQ(commands(1), std::vector<uint8_t>{0x92});  // stopped
  EXPECT_GE(node->gim.socketFd(), 0);  // and the link kept, so every later stop reaches the drive
  cycle(24.0);
  EXPECT_EQ(Servo2Node::logic_state, 2);
  EXPECT_EQ(commands(), std::vector<uint8_t>{});

  cycle(0.0);  // supply gone: start over
  EXPECT_EQ(Servo2Node::logic_state, 0);
  EXPECT_EQ(Servo2Node::fault_code, 0);
  EXPECT_FALSE(Servo2Node::first_time_set_torque);

  model.fault = 0;
  model.silent = true;  // a drive that never answers: 255, then state 2
  cycle(24.0);
  EXPECT_EQ(Servo2Node::logic_state, 1);
  EXPECT_FLOAT_EQ(node->zero_offset, 0.5f);  // the zero of the first start-up holds for the run
  node->loopPass();
  EXPECT_EQ(Servo2Node::fault_code, 255);
  cycle(24.0);
  EXPECT_EQ(Servo2Node::logic_state, 2);
}

TEST_F(Servo2Board, FailedStartKeepsItsFaultThroughTheNextStartUp) {
  make();
  model.hang_up_after_gains = true;
  cycle(24.0);
  EXPECT_EQ(Servo2Node::logic_state, 0);
  EXPECT_EQ(Servo2Node::fault_code, 100);
  EXPECT_EQ(commands(5), (std::vector<uint8_t>{0xA2, 0xA2, 0xA2, 0xA2, 0xA2}));

  cycle(24.0);  // a new link starts up, and the fault it carries ends it
  EXPECT_EQ(Servo2Node::logic_state, 1);
  EXPECT_EQ(commands(13).size(), 13u);
  cycle(24.0);
  EXPECT_EQ(Servo2Node::logic_state, 2);
  EXPECT_EQ(Servo2Node::fault_code, 100);
  EXPECT_EQ(commands(1), std::vector<uint8_t>{0x92});
}

TEST_F(Servo2Board, PositionLoopClampsAndSendsOnChange) {
  // A stiff controller so the output saturates.
  const std::string file = "/opt/korva/config/current/servo2/1/12v/launch_param_plugin_position_control.yaml";
  std::string text = board.read(file);
  text.replace(text.find("value: 2.0"), 10, "value: 100.0");
  const std::string pwm = "value: 1.0\n  min: 0.0\n  max: 1.0";
  text.replace(text.find(pwm, text.find("name: pwm_max")), pwm.size(), "value: 200.0\n  min: 0.0\n  max: 1000.0");
  board.write(file, text);
  running(2);
  model.angle = 0.5f;  // the zero offset: position 0

  auto goal = std::make_shared<std_msgs::msg::Float32>();
  goal->data = 4.0f;
  node->callbackJGoalPosition(goal);  // not ready yet: dropped
  EXPECT_FLOAT_EQ(node->goal, 0.0f);

  node->loopPass();
  EXPECT_TRUE(Servo2Node::ready);
  // The torque choice once after start-up (off: STOP), fault query, angle, the first output.
  EXPECT_EQ(commands(4), (std::vector<uint8_t>{0xB2, 0x92, 0xB4, 0x94}));

  node->callbackJGoalPosition(goal);
  EXPECT_FLOAT_EQ(node->goal, 4.0f);
  node->loopPass();
  EXPECT_FLOAT_EQ(node->goal, 3.14f);  // π, then the controller's limit
  EXPECT_EQ(commands(3), (std::vector<uint8_t>{0xB2, 0xB4, 0x94}));
  EXPECT_FLOAT_EQ(lastVelocity(), 75.0f);
  node->loopPass();  // the same output: nothing sent
  EXPECT_EQ(commands(2), (std::vector<uint8_t>{0xB2, 0xB4}));

  goal->data = -3.0f;
  node->callbackJGoalPosition(goal);
  node->loopPass();
  commands(3);
  EXPECT_FLOAT_EQ(lastVelocity(), -75.0f);

  // An angle that cannot be read holds the joint instead of steering blind.
  model.silent = true;
  node->loopPass();
  model.silent = false;
  commands(3);
  EXPECT_FLOAT_EQ(lastVelocity(), 0.0f);
  EXPECT_EQ(Servo2Node::fault_code, 255);  // and the silent fault query faults the drive
}

TEST_F(Servo2Board, VelocityGoalSentOnceWithinLimits) {
  Servo2Node::torque_mode = kTorqueOn;
  running(3);
  Servo2Node::ready = true;
  auto goal = std::make_shared<std_msgs::msg::Float32>();
  const float limit = node->velocity_controller->getLimitMax();
  goal->data = limit + 25.0f;
  node->callbackJGoalVelocity(goal);
  node->loopPass();
  EXPECT_EQ(commands(4), (std::vector<uint8_t>{0xB2, 0x91, 0xB4, 0x94}));  // torque on: START
  EXPECT_FLOAT_EQ(lastVelocity(), limit);
  node->loopPass();
  EXPECT_EQ(commands(2), (std::vector<uint8_t>{0xB2, 0xB4}));
  Servo2Node::torque_mode = kTorqueOff;  // a change is one frame
  node->loopPass();
  EXPECT_EQ(commands(3), (std::vector<uint8_t>{0xB2, 0x92, 0xB4}));
}

TEST_F(Servo2Board, NonFiniteGoalsAreRefusedAndNeverFramed) {
  const struct {
    int mode;
    const char* leaf;
    float value;
  } cases[] = {{2, "/goal/position", NAN}, {4, "/goal/position", INFINITY}, {3, "/goal/velocity", -INFINITY},
               {5, "/goal/velocity", NAN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Servo2Node::torque_mode = kTorqueOff;
    running(c.mode);
    Servo2Node::ready = true;
    node->loopPass();
    commands(4);  // the first pass: fault query, torque, angle, output
    auto goal = std::make_shared<std_msgs::msg::Float32>();
    goal->data = c.value;
    const std::size_t buffered = node->jitter_buffer ? node->jitter_buffer->size() : 0;
    const float before = node->goal;
    if (c.mode == 2 || c.mode == 4) {
      node->callbackJGoalPosition(goal);
    } else {
      node->callbackJGoalVelocity(goal);
    }
    EXPECT_EQ(node->goal, before);
    EXPECT_EQ(Servo2Node::torque_mode, kTorqueOff);  // the wheel rule never sees it
    EXPECT_EQ(node->jitter_buffer ? node->jitter_buffer->size() : 0, buffered);
    EXPECT_NE(board.read("/opt/korva/log/nuv_srv2.txt")
                  .find("Refused goal " + std::to_string(c.value) + " from /korva/servo2/id001" + c.leaf +
                        ": not a finite number"),
              std::string::npos);
    node->loopPass();
    EXPECT_EQ(commands(2), (std::vector<uint8_t>{0xB2, 0xB4}));  // nothing new to send
    node.reset();
    EXPECT_EQ(commands(1), std::vector<uint8_t>{0x92});  // the node's stop on its way out
    spdlog::drop("korva_logger");
    Servo2Node::logic_state = 0;
    Servo2Node::first_time_set_torque = false;
  }
}

// The drive starts every start-up at velocity 0.0: the goal that stood before the supply went
// is sent again, and the drive was stopped before its link closed.
TEST_F(Servo2Board, StartUpAfterSupplyLossSendsTheStandingGoalAgain) {
  Servo2Node::torque_mode = kTorqueOn;
  running(3);
  Servo2Node::ready = true;
  auto goal = std::make_shared<std_msgs::msg::Float32>();
  goal->data = 2.0f;
  node->callbackJGoalVelocity(goal);
  node->loopPass();
  EXPECT_EQ(commands(4), (std::vector<uint8_t>{0xB2, 0x91, 0xB4, 0x94}));
  EXPECT_FLOAT_EQ(lastVelocity(), 2.0f);
  node->loopPass();
  EXPECT_EQ(commands(2), (std::vector<uint8_t>{0xB2, 0xB4}));

  cycle(0.0);
  EXPECT_EQ(commands(1), std::vector<uint8_t>{0x92});
  EXPECT_EQ(node->gim.socketFd(), -1);
  cycle(24.0);
  ASSERT_EQ(Servo2Node::logic_state, 1);
  EXPECT_EQ(commands(12).size(), 12u);  // the zero is not read again
  node->loopPass();
  EXPECT_EQ(commands(4), (std::vector<uint8_t>{0xB2, 0x91, 0xB4, 0x94}));
  EXPECT_FLOAT_EQ(lastVelocity(), 2.0f);
}

TEST_F(Servo2Board, TrajectoryThreadPlaysGoalsEvery20ms) {
  setMode(4);
  make(true);  // the drive stays unpowered: only the trajectory thread does anything here
  ASSERT_TRUE(node->trajectory_thread.joinable());
  Servo2Node::ready = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<float> goals;
  for (int i = 1; i <= 10; ++i) goals.push_back(0.1f * static_cast<float>(i));
  std::vector<float> seen;
  std::vector<korva::sim::Clock::time_point> at;
  // Sent and watched at the trajectory thread's own priority, so a busy machine does not split
  // the burst, and watched from the burst on: a watch started after it may miss the first goals.
  // A late look can still miss one goal or shift one change: the pace is the median gap between
  // the changes seen, and every change seen must be the next goal. It watches until the last goal
  // has come (one generous bound), then five periods more: the last goal is held.
  std::thread watch([&] {
    korva::realtime::raiseCurrentThread();
    float last = node->goal;
    auto goal = std::make_shared<std_msgs::msg::Float32>();
    for (float g : goals) {
      goal->data = g;
      node->callbackJGoalPosition(goal);
    }
    const auto bound = korva::sim::Clock::now() + korva::sim::scaled(std::chrono::seconds(30));
    auto end = bound;
    while (korva::sim::Clock::now() < end) {
      const float g = node->goal;
      if (g != last) {
        seen.push_back(g);
        at.push_back(korva::sim::Clock::now());
        if (g == goals.back()) end = std::min(bound, at.back() + std::chrono::milliseconds(100));
      }
      last = g;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  watch.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), goals.back()) << "the last goal is held";
  // One goal at a time in their order: a burst does not jump the queue.
  EXPECT_EQ(korva::sim::outOfTurn(seen, goals), "");
  ASSERT_GE(seen.size(), 5u) << "most changes are seen";
  const auto gap = korva::sim::medianGap(at);
  EXPECT_GT(gap, std::chrono::milliseconds(10));
  EXPECT_LT(gap, korva::sim::scaled(std::chrono::milliseconds(50)));
}

TEST_F(Servo2Board, TrajectoryGoalsReachTheDriveThroughTheBuffer) {
  running(4);
  ASSERT_TRUE(node->jitter_buffer);
  ASSERT_TRUE(node->position_controller);
  EXPECT_FALSE(node->velocity_controller);
  EXPECT_TRUE(node->goal_position_subscription);
  EXPECT_FALSE(node->goal_velocity_subscription);
  model.angle = 0.5f;  // the zero offset: position 0
  auto goal = std::make_shared<std_msgs::msg::Float32>();
  // Feeds the buffer to the goal as the running program does, until the goal reads want.
  auto play = [&](float want) {
    node->stop_threads = false;
    std::thread t([this] { Servo2Node::mainRTTrajectoryLoop(node.get()); });
    EXPECT_TRUE(korva::sim::waitUntil([&] { return node->goal == want; }, std::chrono::milliseconds(500)));
    node->stop_threads = true;
    t.join();
  };

  goal->data = 0.5f;
  node->callbackJGoalPosition(goal);  // the drive is not in control yet: dropped
  EXPECT_EQ(node->jitter_buffer->size(), 1u);
  node->loopPass();
  EXPECT_EQ(commands(4), (std::vector<uint8_t>{0xB2, 0x92, 0xB4, 0x94}));
  EXPECT_FLOAT_EQ(lastVelocity(), 0.0f);  // the buffer's initial goal is where the joint is

  struct Step {
    const char* what;
    float sent;         // the topic goal, or the browser's drive value
    bool browser;
    float played;       // what the trajectory thread makes the goal
    float controlled;   // the goal the controller gets
    float velocity;     // what reaches the drive (Kp 2, output limit 1)
    size_t buffered;    // goals in the buffer before the player takes one
  } steps[] = {
      // The first goal replaces the buffer's initial one, which was never a goal.
      {"goal ahead", 0.2f, false, 0.2f, 0.2f, 0.4f, 1u},
      {"beyond the limit", 4.0f, false, 4.0f, 3.14f, 1.0f, 2u},
      {"browser, far end", -100.0f, true, -3.14f, -3.14f, -1.0f, 2u},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.browser) {
      DeviceServoCommand c;
      c.set_command("WEB");
      c.set_command_value(static_cast<uint64_t>(static_cast<int64_t>(s.sent)));
      const float before = node->goal;
      node->onWebCommand(c);
      EXPECT_EQ(node->goal, before);  // the browser goes through the buffer too
    } else {
      goal->data = s.sent;
      node->callbackJGoalPosition(goal);
    }
    EXPECT_EQ(node->jitter_buffer->size(), s.buffered);
    play(s.played);
    EXPECT_EQ(node->jitter_buffer->size(), 1u);
    node->loopPass();
    EXPECT_FLOAT_EQ(node->goal_msg->data, s.controlled);
    EXPECT_EQ(commands(3), (std::vector<uint8_t>{0xB2, 0xB4, 0x94}));
    EXPECT_NEAR(lastVelocity(), s.velocity, 1e-4);
  }

  // Under browser control the topic is ignored.
  goal->data = 1.0f;
  node->callbackJGoalPosition(goal);
  EXPECT_EQ(node->jitter_buffer->size(), 1u);
}

// A torque-off that comes while the loop frames the torque choice: its STOP is the last torque
// frame the drive gets, never the loop's START of the choice before it.
TEST_F(Servo2Board, TorqueOffWhileTheLoopSendsTheChoiceEndsStopped) {
  Servo2Node::torque_mode = kTorqueOn;
  running(2);
  bool once = true;
  node->gim.lock_hook = [&] {
    if (!once) return;
    once = false;
    EXPECT_TRUE(call(&Servo2Node::doTorqueDisable).first);
  };
  node->loopPass();
  node->gim.lock_hook = nullptr;
  std::vector<uint8_t> torque_frames;
  for (uint8_t c : commands(5)) {
    if (c == 0x91 || c == 0x92) torque_frames.push_back(c);
  }
  ASSERT_FALSE(torque_frames.empty());
  EXPECT_EQ(torque_frames.back(), 0x92);
  EXPECT_EQ(Servo2Node::torque_mode, kTorqueOff);
}

TEST_F(Servo2Board, ServicesBrowserWordsAndAdc) {
  setMode(1);  // runs as position mode
  make();
  EXPECT_EQ(node->mode, 2);
  EXPECT_TRUE(node->position_controller);

  // No drive link: the STOP of torque disable cannot go out, and the caller hears it.
  auto r = call(&Servo2Node::doTorqueDisable);
  EXPECT_FALSE(r.first);
  EXPECT_NE(r.second.find("Failed to send STOP frame"), std::string::npos);
  r = call(&Servo2Node::doTorqueEnable);
  EXPECT_EQ(r, std::make_pair(true, std::string("Servo set torque ON, Done")));
  EXPECT_EQ(Servo2Node::torque_mode, kTorqueOn);
  r = call(&Servo2Node::doZero);
  EXPECT_EQ(r, std::make_pair(false, std::string()));

  struct Word {
    const char* word;
    int64_t value;
    float goal;
    int torque;
  } words[] = {{"TorqueOFF", 0, 0.0f, kTorqueOff}, {"TorqueON", 0, 0.0f, kTorqueOn},
               {"WEB", 4294967296 + 100, 0.0f, kTorqueOn},  // no 32-bit number: refused, not 100
               {"WEB", 100, 3.14f, kTorqueOn},    {"WEB", -100, -3.14f, kTorqueOn},
               {"WEB", 0, 0.0f, kTorqueOn},       {"bogus", 0, 0.0f, kTorqueOn}};
  for (const auto& w : words) {
    SCOPED_TRACE(w.word);
    DeviceServoCommand c;
    c.set_command(w.word);
    c.set_command_value(static_cast<uint64_t>(w.value));
    node->onWebCommand(c);
    EXPECT_NEAR(node->goal, w.goal, 1e-6);
    EXPECT_EQ(Servo2Node::torque_mode, w.torque);
  }
  EXPECT_TRUE(node->web_control);
  node->WebGUITimerCallback();  // nobody connected: the browser lets go
  EXPECT_FALSE(node->web_control);

  board.write(korva_servo::adcPath(0), "20528\n");
  node->HWADCTimerCallback();
  EXPECT_DOUBLE_EQ(node->adc[0], 2.5);
  EXPECT_DOUBLE_EQ(node->voltage_system, 2.5);
}

TEST_F(Servo2Board, WheelGoalsSwitchTheTorque) {
  setMode(5);
  make();
  Servo2Node::ready = true;
  // A zero goal frees the wheel, any other drives it; the browser maps -100..100 onto ±10.
  const struct {
    bool browser;
    float sent;
    float goal;
    int torque;
  } steps[] = {{false, 2.5f, 2.5f, kTorqueOn}, {false, 0.0f, 0.0f, kTorqueOff},
               {true, 50.0f, 5.0f, kTorqueOn},  {true, 0.0f, 0.0f, kTorqueOff},
               {false, 3.0f, 0.0f, kTorqueOff}};  // under browser control the topic is ignored
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sent);
    if (s.browser) {
      DeviceServoCommand c;
      c.set_command("WEB");
      c.set_command_value(static_cast<uint64_t>(static_cast<int64_t>(s.sent)));
      node->onWebCommand(c);
    } else {
      auto goal = std::make_shared<std_msgs::msg::Float32>();
      goal->data = s.sent;
      node->callbackJGoalVelocity(goal);
    }
    EXPECT_NEAR(node->goal, s.goal, 1e-6);
    EXPECT_EQ(Servo2Node::torque_mode, s.torque);
  }
}

TEST_F(Servo2Board, PublishersCarryJointStateAndTelemetry) {
  // Each channel its own count, so a channel in the wrong place shows. The supply channels 0, 1
  // and 4 read 24, 12 and 5 V; the others 0.1 V per channel number plus one. One ADC tick
  // weighs a reading 0.25.
  for (int i = 0; i < korva_servo::kAdcChannels; ++i) {
    const int raw = i == 0 ? 49267 : i == 1 ? 24634 : i == 4 ? 10264 : 1300 * (i + 1);
    board.write(korva_servo::adcPath(i), std::to_string(raw) + "\n");
  }
  running(2);
  model.angle = 4.5f;  // 4.0 past the zero offset: published as 4.0 - 2π
  node->loopPass();
  commands(4);
  // A goal far from where the first pass held the joint.
  auto far = std::make_shared<std_msgs::msg::Float32>();
  far->data = 0.0f;
  node->callbackJGoalPosition(far);
  node->loopPass();
  commands(3);
  node->HWADCTimerCallback();
  node->loop_count = 97;
  node->FixedTimerCallback();

  using Array = std_msgs::msg::Float32MultiArray;
  using korva::sim::TopicListener;
  korva::sim::ListenerNode listener{"servo2_node_test_listener"};
  const std::string leaf = "/korva/servo2/id001/joint/";
  TopicListener<sensor_msgs::msg::JointState> state{listener, leaf + "state", rclcpp::QoS(10)};
  TopicListener<Array> current{listener, leaf + "current", rclcpp::QoS(10)};
  TopicListener<Array> voltage{listener, leaf + "voltage", rclcpp::QoS(10)};
  TopicListener<Array> control_loop{listener, leaf + "control_loop", rclcpp::QoS(10)};
  TopicListener<Array> bemf{listener, leaf + "bemf", rclcpp::QoS(10)};
  ASSERT_TRUE(korva::sim::waitUntil(
      [&] {
        return node->joint_state_publisher->get_subscription_count() > 0 &&
               node->current_publisher->get_subscription_count() > 0 &&
               node->voltage_publisher->get_subscription_count() > 0 &&
               node->control_loop_publisher->get_subscription_count() > 0 &&
               node->bemf_publisher->get_subscription_count() > 0;
      },
      std::chrono::seconds(10)));
  const auto sent = std::chrono::system_clock::now();
  node->ROSPublishTimerCallback();

  ASSERT_TRUE(state.waitCount(1, std::chrono::seconds(5)));
  const auto js = *state.last();
  EXPECT_EQ(js.name, std::vector<std::string>{"id001"});
  ASSERT_EQ(js.position.size(), 1u);
  EXPECT_NEAR(js.position[0], 4.0 - Servo2Node::kTwoPi, 1e-5);
  EXPECT_EQ(js.velocity, std::vector<double>{0.0});
  // The controller's last command, here at its output limit.
  EXPECT_EQ(js.effort, std::vector<double>{1.0});
  const auto stamp = std::chrono::nanoseconds(int64_t{js.header.stamp.sec} * 1000000000 + js.header.stamp.nanosec);
  EXPECT_LT(std::chrono::abs(sent.time_since_epoch() - stamp), std::chrono::seconds(2));
  EXPECT_EQ(js.header.frame_id, "");

  const struct {
    TopicListener<Array>* topic;
    const char* label;
    std::vector<float> data;
  } arrays[] = {
      // average: a tenth of the currents' mean on the first tick
      {&current, "average, current_1, current_2, current_3, current_4", {0.035625f, 0.375f, 0.5f, 0.25f, 0.3f}},
      {&voltage, "voltage_system, voltage_vcc, voltage_out", {6.0f, 3.0f, 1.2f}},  // 1.25 cut to 1.2
      {&control_loop, "control_loop", {97.0f}},
      {&bemf, "BEMF1A, BEMF1B, BEMF2A, BEMF2B, BEMF3A, BEMF3B, BEMF4A, BEMF4B ",
       {0.4f, 0.475f, 0.1f, 0.2f, 0.15f, 0.275f, 0.325f, 0.35f}},
  };
  for (const auto& a : arrays) {
    SCOPED_TRACE(a.label);
    ASSERT_TRUE(a.topic->waitCount(1, std::chrono::seconds(5)));
    const Array m = *a.topic->last();
    ASSERT_EQ(m.layout.dim.size(), 1u);
    EXPECT_EQ(m.layout.dim[0].label, a.label);
    EXPECT_EQ(m.layout.dim[0].size, a.data.size());
    EXPECT_EQ(m.layout.dim[0].stride, 1u);
    EXPECT_EQ(m.layout.data_offset, 0u);
    ASSERT_EQ(m.data.size(), a.data.size());
    for (size_t i = 0; i < a.data.size(); ++i) EXPECT_NEAR(m.data[i], a.data[i], 1e-6) << i;
  }
}

TEST_F(Servo2Board, SetModeEditsOnlyTheRunningModeAndRestarts) {
  make();
  auto restarts = [&] {
    const std::string log = board.exists("/stub-calls.log") ? board.read("/stub-calls.log") : "";
    int n = 0;
    const std::string call = "systemctl restart korva-nuv-servo2.service";
    for (auto at = log.find(call); at != std::string::npos; at = log.find(call, at + 1)) ++n;
    return n;
  };
  struct Case {
    int file, requested, file_after, restarts;
  } cases[] = {
      {2, 3, 3, 1},  // the file holds the running mode: edited, then the restart
      {1, 3, 1, 2},  // a launch mode of 1 runs as 2: the file keeps it, the unit still restarts
      {2, 9, 2, 2},  // no such mode: nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    setMode(c.file);
    const int before = restarts();
    node->setMode(2, c.requested);
    EXPECT_EQ(YAML::Load(board.read(kLaunch))["node"]["mode"].as<int>(), c.file_after);
    // The browser's loop is not held for the second before the restart: the executor runs it.
    EXPECT_EQ(restarts(), before);
    EXPECT_TRUE(korva::sim::waitUntil(
        [&] {
          rclcpp::spin_some(node->node);
          return restarts() == c.restarts;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(node->mode_restart_timer->is_canceled());  // none left pending
  }
  // From the browser, a mode field beyond any int is refused, not cut to its low bits (3).
  setMode(2);
  const std::string before = board.read(kLaunch);
  DeviceServoCommand c;
  c.set_command("setMode");
  c.mutable_new_status()->set_mode(4294967299ull);
  node->onWebCommand(c);
  EXPECT_EQ(board.read(kLaunch), before);
  EXPECT_EQ(restarts(), 2);
}
