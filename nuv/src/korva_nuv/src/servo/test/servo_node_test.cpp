// The servo node on a fixture board, its control threads stopped so each test steps the loop,
// the timers and the commands itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <sstream>
#include <thread>

#include <korva/sim/ros_up.hpp>
#include <korva/sim/wait.hpp>

#include "Main.pb.h"
#include "korva_realtime.hpp"
#include "servo_test_board.hpp"

using namespace std::chrono_literals;
using servo_test::ServoBoard;
using Trigger = std_srvs::srv::Trigger;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

struct Launch {
  int mode = 2;
  bool pd = true;
  int profile = 1;
  int safety_12v = 300;
  int safety_5v = 700;
  double pwm_max = 0.95;
  bool motors = true;
};

std::string launchYaml(const Launch& l) {
  std::ostringstream s;
  s << "# test board\nnode:\n  mode: " << l.mode << "\n  pd: " << (l.pd ? "true" : "false") << "\n  profile: " << l.profile
    << "\n";
  for (const char* section : {"servo_12v", "servo_5v"}) {
    s << section << ":\n  safety_interval: " << (section[6] == '1' ? l.safety_12v : l.safety_5v)
      << "\n  sensor:\n    hw_path: /dev/i2c-0\n  motors:";
    if (!l.motors) {
      s << " []\n";
      continue;
    }
    s << "\n";
    for (const auto& m : servo_test::kMotors) {
      s << "    - {pwm_chip_id: " << m[0] << ", pwm_a_id: " << m[1] << ", pwm_b_id: " << m[2] << ", pwm_max: " << l.pwm_max
        << ", calibration_coefficients: [1.0, 0.0]}\n";
    }
  }
  return s.str();
}

std_msgs::msg::Float32::SharedPtr msg(float v) {
  auto m = std::make_shared<std_msgs::msg::Float32>();
  m->data = v;
  return m;
}

DeviceServoCommand command(const std::string& word, int64_t value = 0, uint64_t new_mode = 0) {
  DeviceServoCommand c;
  c.set_command(word);
  c.set_command_value(static_cast<uint64_t>(value));
  if (new_mode) c.mutable_new_status()->set_mode(new_mode);
  return c;
}

std::pair<bool, std::string> call(ServoNode& n, void (ServoNode::*service)(const std::shared_ptr<Trigger::Request>,
                                                                           std::shared_ptr<Trigger::Response>)) {
  auto response = std::make_shared<Trigger::Response>();
  (n.*service)(std::make_shared<Trigger::Request>(), response);
  return {response->success, response->message};
}

// Replaces a controller file's entries by name: {"limit_min", "1"}.
void setControllerValues(korva::sim::BoardRoot& board, const std::string& file,
                         const std::vector<std::pair<std::string, std::string>>& values) {
  YAML::Node tree = YAML::Load(board.read(file));
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    for (const auto& v : values) {
      if (it->second["name"].as<std::string>() == v.first) it->second["value"] = v.second;
    }
  }
  YAML::Emitter out;
  out << tree;
  board.write(file, out.c_str());
}

const std::string kPosition12 = "/opt/korva/config/current/servo/1/12v/launch_param_plugin_position_control.yaml";
const std::string kVelocity12 = "/opt/korva/config/current/servo/1/12v/launch_param_plugin_velocity_control.yaml";

}  // namespace

TEST_F(ServoBoard, ConstructionChoices) {
  // Profile 2: a parameter folder of its own, with a publish rate of 3.
  std::filesystem::copy(board.path("/opt/korva/config/current/servo/1"), board.path("/opt/korva/config/current/servo/2"),
                        std::filesystem::copy_options::recursive);
  {
    YAML::Node p = YAML::Load(board.read("/opt/korva/config/current/servo/2/launch_param_servo.yaml"));
    p["p1"]["value"] = 3;
    YAML::Emitter out;
    out << p;
    board.write("/opt/korva/config/current/servo/2/launch_param_servo.yaml", out.c_str());
  }
  const struct {
    const char* name;
    Launch launch;
    std::string controller_dir;
    int safety_interval;
    int publish_frequency;
    std::vector<std::string> lines;
  } cases[] = {
      {"12 V board", {}, "1/12v/", 300, 100, {"PD Motor: 1", "M0: PWM max 19000", "Total Motor Count 4", "c_mode: 2"}},
      {"5 V board", {2, false}, "1/5v/", 700, 100, {"PD Motor: 0", "Safety interval 700"}},
      {"profile 2", {2, true, 2}, "2/12v/", 300, 3, {"profile param path: /opt/korva/config/current/servo/2/launch_param_servo.yaml", "c_profile: 2"}},
      {"pwm_max 0.5", {2, true, 1, 300, 700, 0.5}, "1/12v/", 300, 100, {"M0: PWM period 20000", "M3: PWM max 10000"}},
      {"no motors", {2, true, 1, 300, 700, 0.95, false}, "1/12v/", 300, 100, {"Total Motor Count 0"}},
      {"invalid mode", {6}, "1/12v/", 300, 100, {"c_mode: 6"}},
  };
  for (const auto& c : cases) {
    board.write(kLaunch, launchYaml(c.launch));
    testing::internal::CaptureStdout();
    make();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(node->position_params_path,
              "/opt/korva/config/current/servo/" + c.controller_dir + "launch_param_plugin_position_control.yaml")
        << c.name;
    EXPECT_EQ(node->safety_interval, c.safety_interval) << c.name;
    EXPECT_EQ(node->publish_frequency, c.publish_frequency) << c.name;
    for (const auto& line : c.lines) EXPECT_NE(out.find(line + "\n"), std::string::npos) << c.name << ": " << line;
    EXPECT_EQ(node->topic_prefix, "/korva/servo/id001") << c.name;
    const bool invalid = c.launch.mode == 6;
    EXPECT_EQ(node->position_controller == nullptr, invalid) << c.name;
    EXPECT_EQ(node->goal_position_subscription == nullptr, invalid) << c.name;
    EXPECT_EQ(log().find("Mode: Invalid Mode") != std::string::npos, invalid) << c.name;
    EXPECT_NE(log().find("NUV Servo Ready. NUV Version [Silent / Timer / Break / Real-Time]: 3.4.0"), std::string::npos);
    destroy();
  }

  // Failures end construction with the reason.
  board.write(kLaunch, launchYaml({}));
  const struct {
    const char* name;
    std::function<void()> breakIt;
    const char* reason;
  } failures[] = {
      {"equal controller limits", [&] { setControllerValues(board, kPosition12, {{"limit_min", "1"}, {"limit_max", "1"}}); },
       "limit_min < this->limit_max"},
      {"no encoder", [&] { bus->detach(0x40); }, "Servo initialization FAILED"},
      {"no PWM period", [&] { board.remove("/sys/class/pwm/pwmchip0/pwm0/period"); }, "pwm_period != -1"},
  };
  for (const auto& f : failures) {
    f.breakIt();
    try {
      make();
      ADD_FAILURE() << f.name << ": constructed";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(f.reason), std::string::npos) << f.name << ": " << e.what();
    }
    destroy();
  }
}

TEST_F(ServoBoard, LoopPassTable) {
  make();
  ServoNode& n = *node;
  // The control thread ran a few passes before it stopped: start over.
  n.goal_hold.rearm();
  n.multi_turn_position = 0;
  const auto t0 = ServoNode::Clock::now();
  const struct {
    const char* name;
    double previous, angle;
    std::chrono::microseconds dt;
    double velocity_before;
    double expect_d;  // multi-turn change
    double expect_velocity;
  } cases[] = {
      // The first pass starts from 0 and sets the goal where the joint is.
      {"first pass at 5.0", 0.0, 5.0, 1000us, 0.0, 5.0 - ServoNode::kTwoPi, 0.1 * (5.0 - ServoNode::kTwoPi) / 0.001},
      {"wrap upwards", 6.2, 0.1, 1000us, 0.0, 0.1832, 18.32},
      {"wrap downwards", 0.1, 6.2, 1000us, 0.0, -0.1832, -18.32},
      {"first angle of 2.0", 0.0, 2.0, 1000000us, 0.0, 2.0, 0.2},
      {"small step", 1.0, 1.001, 1000us, 0.0, 0.001, 0.1},
      {"zero dt keeps velocity", 1.0, 1.1, 0us, 0.7, 0.1, 0.7},
  };
  for (const auto& c : cases) {
    encoder->set_position(ServoBoard::countsFor(c.angle));
    n.previous_position = c.previous;
    n.velocity = c.velocity_before;
    const double before = n.multi_turn_position;
    n.last_loop_time = t0;
    ASSERT_TRUE(n.loopPass(t0 + c.dt)) << c.name;
    // One encoder count is 0.00038 rad.
    EXPECT_NEAR(n.multi_turn_position - before, c.expect_d, 5e-4) << c.name;
    EXPECT_NEAR(n.velocity, c.expect_velocity, std::fabs(c.expect_velocity) * 0.4 + 1e-9) << c.name;
    EXPECT_NEAR(n.position, c.angle, 5e-4) << c.name;
    EXPECT_DOUBLE_EQ(n.loop_dt, std::chrono::duration<double>(c.dt).count()) << c.name;
  }
  // Exact velocity for a known step of 3 counts.
  encoder->set_position(1000);
  n.last_loop_time = t0;
  n.loopPass(t0);
  encoder->set_position(997);
  n.velocity = 0;
  n.last_loop_time = t0;
  n.loopPass(t0 + 1000us);
  EXPECT_NEAR(n.velocity, 0.1 * (ServoBoard::angleOf(997) - ServoBoard::angleOf(1000)) / 0.001, 1e-9);
  EXPECT_NEAR(n.goal, 5.0 - ServoNode::kTwoPi, 5e-4);  // set once, by the first pass only

  // Encoder fault: no step, no count; the first good reading resumes the controller.
  const unsigned count = n.loop_count;
  takeAll();
  bus->set_fault(0x40, EIO);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(n.loopPass(t0 + 2000us));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Magnet angle read failed: "), std::string::npos);
  EXPECT_EQ(n.loop_count, count);
  EXPECT_EQ(commands(), 0u);
  bus->set_fault(0x40, 0);
  n.torque_off = false;
  n.goal = 1.0f;
  encoder->set_position(ServoBoard::countsFor(0.0));
  n.last_loop_time = t0;
  ASSERT_TRUE(n.loopPass(t0 + 1000us));
  EXPECT_EQ(n.loop_count, count + 1);
  EXPECT_GT(n.position_controller->getError(), 0.0f);
  EXPECT_EQ(commands(), 1u);
}

// At rest the velocity filter comes down to an exact zero, never to a subnormal number that
// would put every later pass of the loop on the processor's slow path.
TEST_F(ServoBoard, VelocityAtRestSettlesOnZero) {
  ServoNode& n = make();
  encoder->set_position(1000);
  auto t = ServoNode::Clock::now();
  n.last_loop_time = t;
  ASSERT_TRUE(n.loopPass(t += 100us));  // the joint's angle as the previous one
  n.velocity = 1.0;
  for (int i = 0; i < 8000 && n.velocity != 0.0; ++i) {
    ASSERT_TRUE(n.loopPass(t += 100us));
    ASSERT_NE(std::fpclassify(n.velocity.load()), FP_SUBNORMAL) << "pass " << i << ": " << n.velocity;
  }
  EXPECT_EQ(n.velocity, 0.0);
}

TEST_F(ServoBoard, SendMotorWritesOnceAndRetries) {
  board.write(kLaunch, launchYaml({1}));
  ServoNode& n = make();
  n.torque_off = false;
  n.sendMotor(0.3f);
  n.sendMotor(0.3f);
  auto w = motor0();
  EXPECT_EQ(w.first, std::vector<std::string>{"5700"});  // 0.3 of 19000 ns
  EXPECT_EQ(w.second, std::vector<std::string>{"0"});

  duty[dutyPath(0, 2)]->setFail(true);
  testing::internal::CaptureStderr();
  n.sendMotor(-0.5f);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Servo write FAILED: "), std::string::npos);
  EXPECT_FLOAT_EQ(n.last_command, 0.3f);
  duty[dutyPath(0, 2)]->setFail(false);
  n.sendMotor(-0.5f);
  w = motor0();
  EXPECT_EQ(w.first.back(), "0");
  EXPECT_EQ(w.second.back(), "9500");
  EXPECT_FLOAT_EQ(n.last_command, -0.5f);

  // The PWM topic: an unchanged value writes nothing but still counts as seen.
  n.pwm_seen = false;
  n.PWMCallback(msg(-0.5f));
  EXPECT_TRUE(n.pwm_seen);
  EXPECT_EQ(commands(), 0u);
  n.PWMCallback(msg(0.25f));
  EXPECT_EQ(motor0().first, std::vector<std::string>{"4750"});
}

// The loop retries a failing write every cycle: the failure is written once, then counted,
// and its end is written once. On a slow machine the writes can outlast a counting period: its
// count lines are allowed, a second first line is not.
TEST_F(ServoBoard, RepeatedWriteFailuresAreWrittenOnce) {
  board.write(kLaunch, launchYaml({1}));
  ServoNode& n = make();
  n.torque_off = false;
  duty[dutyPath(0, 2)]->setFail(true);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i) n.sendMotor(-0.5f);
  duty[dutyPath(0, 2)]->setFail(false);
  n.sendMotor(-0.5f);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t first_lines = 0;  // standard error and the node's logger
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Servo write FAILED: PWMMotor error") != std::string::npos &&
        line.find(" more in the last ") == std::string::npos)
      ++first_lines;
  EXPECT_EQ(first_lines, 2u) << err;
  EXPECT_NE(err.find("Servo write works again after 300 failures\n"), std::string::npos) << err;
}

// Each way of stopping, landing while a loop write waits for the motor lock: the write that
// follows must not bring the torque back.
TEST_F(ServoBoard, StopLandingWhileALoopWriteWaitsHolds) {
  board.write(kLaunch, launchYaml({5}));
  ServoNode& n = make();
  const struct {
    const char* name;
    std::function<void()> stop;
  } stops[] = {
      {"torque-disable service", [&] { call(n, &ServoNode::doTorqueDisable); }},
      {"browser TorqueOFF", [&] { n.onWebCommand(command("TorqueOFF")); }},
      {"overload stop",
       [&] {
         n.overload_count = 10000;
         n.analog.average_current = 100.0;
         n.overloadTimerCallback();
       }},
      {"wheel watchdog", [&] { n.safetyTimerCallback(); }},
      {"signal stop", [&] { n.signalStop(SIGTERM); }},
  };
  static thread_local bool loop_thread = false;
  for (const auto& s : stops) {
    SCOPED_TRACE(s.name);
    n.torque_off = false;
    n.overload_count = 0;
    n.velocity_seen = false;
    n.watchdog_stopped = false;
    n.sendMotor(0.3f);
    ASSERT_EQ(motor0().first, std::vector<std::string>{"5700"});
    std::atomic<bool> parked{false}, release{false};
    n.motor_lock_hook = [&] {
      if (!loop_thread) return;
      parked = true;
      while (!release) std::this_thread::yield();
    };
    std::thread loop([&] {
      loop_thread = true;
      n.sendMotor(0.8f);
    });
    ASSERT_TRUE(korva::sim::waitUntil([&] { return parked.load(); }, 5s));
    testing::internal::CaptureStdout();
    s.stop();
    testing::internal::GetCapturedStdout();
    release = true;
    loop.join();
    n.motor_lock_hook = nullptr;
    EXPECT_TRUE(n.torque_off);
    settle();
    for (auto& d : duty) {
      const auto writes = d.second->take();
      ASSERT_FALSE(writes.empty()) << d.first;
      EXPECT_EQ(writes.back(), "0") << d.first;
    }
  }
}

TEST_F(ServoBoard, SignalStopWritesPastAHeldLockWithoutTheLog) {
  ServoNode& n = make();
  n.torque_off = false;
  n.sendMotor(0.3f);
  takeAll();
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    std::lock_guard<PiMutex> lock(n.motor_mutex);
    held = true;
    while (!done) std::this_thread::yield();
  });
  ASSERT_TRUE(korva::sim::waitUntil([&] { return held.load(); }, 5s));
  testing::internal::CaptureStdout();
  n.signalStop(SIGTERM);
  std::string out = testing::internal::GetCapturedStdout();
  done = true;
  holder.join();
  // The stop takes no drive lock: the zeros went out while the lock was held.
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
  settle();
  for (auto& d : duty) EXPECT_EQ(d.second->take(), (std::vector<std::string>{"0"})) << d.first;

  // A failed write is told on standard output only: a faulted thread may hold the log's lock.
  duty[dutyPath(0, 2)]->setFail(true);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  n.signalStop(SIGTERM);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(out.find("Servo write FAILED: PWMMotor error"), std::string::npos) << out;
  EXPECT_EQ(log().find("PWMMotor error"), std::string::npos) << log();
  EXPECT_EQ(motor0().second, std::vector<std::string>{"0"});  // the other channel still stopped
}

TEST_F(ServoBoard, NonFiniteGoalsAreRefused) {
  const struct {
    int mode;
    const char* leaf;
    float value;
  } cases[] = {
      {1, "/pwm", NAN}, {2, "/goal/position", NAN}, {4, "/goal/position", INFINITY}, {5, "/goal/velocity", NAN},
      {3, "/goal/velocity", -INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    board.write(kLaunch, launchYaml({c.mode}));
    ServoNode& n = make();
    n.goal = 0.25f;
    n.pwm_seen = false;
    const std::size_t buffered = n.jitter_buffer ? n.jitter_buffer->size() : 0;
    if (c.mode == 1) {
      n.PWMCallback(msg(c.value));
    } else if (c.mode == 2 || c.mode == 4) {
      n.callbackJGoalPosition(msg(c.value));
    } else {
      n.callbackJGoalVelocity(msg(c.value));
    }
    EXPECT_EQ(n.goal, 0.25f);
    EXPECT_TRUE(n.torque_off);  // the wheel rule never sees it
    EXPECT_FALSE(n.velocity_seen);
    EXPECT_FALSE(n.pwm_seen);  // the watchdog still stops a PWM input that sends only NaN
    EXPECT_EQ(n.jitter_buffer ? n.jitter_buffer->size() : 0, buffered);
    EXPECT_EQ(commands(), 0u);
    EXPECT_NE(log().find("Refused goal " + std::to_string(c.value) + " from /korva/servo/id001" + c.leaf +
                         ": not a finite number"),
              std::string::npos)
        << log();
    destroy();
  }
}

TEST_F(ServoBoard, OverloadTicks) {
  const struct {
    const char* name;
    int mode;
    double current;
    int trips_on;  // tick that latches
  } cases[] = {
      {"PWM mode defaults", 1, 0.6, 51},
      {"negative current counts", 1, -0.7, 51},
      {"velocity mode, controller interval 1000 ms", 3, 6.0, 101},
  };
  setControllerValues(board, kVelocity12, {{"overload_safety_interval", "1000"}});
  for (const auto& c : cases) {
    board.write(kLaunch, launchYaml({c.mode}));
    ServoNode& n = make();
    n.torque_off = false;
    n.goal = 0.5f;
    n.analog.average_current = c.current;
    for (int tick = 1; tick < c.trips_on; ++tick) n.overloadTimerCallback();
    EXPECT_EQ(n.overload_count, c.trips_on - 1) << c.name;
    EXPECT_FALSE(n.torque_off) << c.name;
    // One tick below the threshold starts the count again.
    n.analog.average_current = 0.0;
    n.overloadTimerCallback();
    EXPECT_EQ(n.overload_count, 0) << c.name;
    n.analog.average_current = c.current;
    for (int tick = 1; tick <= c.trips_on; ++tick) n.overloadTimerCallback();
    EXPECT_EQ(n.overload_count, -1) << c.name;
    EXPECT_TRUE(n.torque_off) << c.name;
    EXPECT_EQ(n.goal, c.mode == 3 ? 0.0f : 0.5f) << c.name;
    EXPECT_NE(log().find("Overload for servo: /korva/servo/id001 " + std::to_string(std::fabs(c.current)) + " " +
                         std::to_string(c.trips_on)),
              std::string::npos)
        << c.name << log();
    // Latched: later ticks keep the torque off, inputs are ignored.
    n.torque_off = false;
    n.overloadTimerCallback();
    EXPECT_TRUE(n.torque_off);
    destroy();
  }
}

TEST_F(ServoBoard, WatchdogTicks) {
  board.write(kLaunch, launchYaml({1}));
  {
    ServoNode& n = make();
    // The test ticks the watchdog itself, from a watch that has not tripped: on a slow machine the
    // watch thread may have ticked once before make() stopped it.
    n.watchdog_stopped = false;
    n.torque_off = false;
    n.sendMotor(0.5f);
    takeAll();
    n.pwm_seen = false;
    n.safetyTimerCallback();  // an interval without a command: one stop
    EXPECT_EQ(motor0().first, std::vector<std::string>{"0"});
    n.safetyTimerCallback();  // further silence: nothing more
    EXPECT_EQ(commands(), 0u);
    n.PWMCallback(msg(0.2f));  // re-arms
    n.safetyTimerCallback();
    EXPECT_FALSE(n.watchdog_stopped);
    takeAll();
    n.safetyTimerCallback();
    EXPECT_EQ(commands(), 1u);
    destroy();
  }
  board.write(kLaunch, launchYaml({5}));
  ServoNode& n = make();
  n.watchdog_stopped = false;
  for (int i = 0; i < 5; ++i) {
    n.callbackJGoalVelocity(msg(0.5f));
    EXPECT_FALSE(n.torque_off);
    n.safetyTimerCallback();
    EXPECT_FALSE(n.watchdog_stopped);
  }
  n.safetyTimerCallback();
  EXPECT_TRUE(n.watchdog_stopped);
  EXPECT_TRUE(n.torque_off);
  EXPECT_EQ(n.goal, 0.0f);
  n.callbackJGoalVelocity(msg(0.0f));
  EXPECT_TRUE(n.torque_off);  // a zero goal releases the wheel
}

TEST_F(ServoBoard, Services) {
  ServoNode& n = make();
  n.service_busy = true;
  EXPECT_EQ(call(n, &ServoNode::doTorqueEnable), std::make_pair(false, std::string("Servo is busy")));
  n.service_busy = false;

  EXPECT_EQ(call(n, &ServoNode::doTorqueEnable), std::make_pair(true, std::string("Servo set torque ON, Done")));
  EXPECT_FALSE(n.torque_off);
  EXPECT_EQ(call(n, &ServoNode::doTorqueDisable), std::make_pair(true, std::string("Servo set torque OFF, Done")));
  EXPECT_TRUE(n.torque_off);
  EXPECT_EQ(motor0().first.back(), "0");

  n.overload_count = -1;
  const auto latched = call(n, &ServoNode::doTorqueEnable);
  EXPECT_FALSE(latched.first);
  EXPECT_NE(latched.second.find("overload"), std::string::npos);
  EXPECT_TRUE(n.torque_off);
  n.overload_count = 0;

  n.multi_turn_position = 7.0;
  encoder->set_position(5000);
  EXPECT_EQ(call(n, &ServoNode::doZero), std::make_pair(true, std::string("Servo set zero position, Done")));
  EXPECT_EQ(n.multi_turn_position, 0.0);
  EXPECT_EQ(encoder->zero(), 5000);
  EXPECT_EQ(board.read("/opt/korva/config/permanent/actuator-zero"), "5000");
  // The next pass sees no motion from the zero change.
  n.last_loop_time = ServoNode::Clock::now();
  n.loopPass(n.last_loop_time + 1ms);
  EXPECT_NEAR(n.multi_turn_position, 0.0, 1e-3);

  bus->set_fault(0x40, EIO);
  n.multi_turn_position = 3.0;
  const auto failed = call(n, &ServoNode::doZero);
  EXPECT_FALSE(failed.first);
  EXPECT_EQ(failed.second.rfind("Servo set zero position, FAILED: ", 0), 0u) << failed.second;
  EXPECT_EQ(n.multi_turn_position, 3.0);
  EXPECT_FALSE(n.service_busy);
}

TEST_F(ServoBoard, TelemetryTable) {
  const struct {
    int mode;
    double position, multi_turn;
    float published;
  } cases[] = {{2, 4.0, 0.0, static_cast<float>(4.0 - ServoNode::kTwoPi)}, {5, 0.7, 7.0, 7.0f}, {1, 3.0, 0.0, 3.0f}};
  for (const auto& c : cases) {
    board.write(kLaunch, launchYaml({c.mode}));
    ServoNode& n = make();
    n.position = c.position;
    n.multi_turn_position = c.multi_turn;
    n.velocity = 1.0;
    n.last_command = c.mode == 1 ? 0.5 : 0.0;
    n.ROSPublishTimerCallback();
    ASSERT_EQ(n.joint_state.position.size(), 1u);
    EXPECT_NEAR(n.joint_state.position[0], c.published, 1e-5) << c.mode;
    EXPECT_EQ(n.joint_state.name, std::vector<std::string>{"id001"});
    EXPECT_EQ(n.joint_state.velocity, std::vector<double>{1.0});
    if (c.mode == 1) {
      EXPECT_NEAR(n.effort, 0.3, 1e-12);
    }
    destroy();
  }

  // ADC tick: raw files to the smoothed channels, the named members and the average current.
  ServoNode& n = make();
  board.write(korva_servo::adcPath(3), "13000\n");
  board.write(korva_servo::adcPath(1), "24634\n");
  for (int ch : {14, 19, 9, 11}) board.write(korva_servo::adcPath(ch), "26000\n");
  n.HWADCTimerCallback();
  n.HWADCTimerCallback();
  EXPECT_DOUBLE_EQ(n.adc[3], 0.4375);
  EXPECT_DOUBLE_EQ(n.analog.bemf[2], 0.4375);  // BEMF2A is channel 3
  EXPECT_DOUBLE_EQ(n.analog.voltage_vcc, 5.2);
  EXPECT_DOUBLE_EQ(n.analog.current[0], 0.875);
  // mean 0.5 then 0.875, each weighted 0.1
  EXPECT_NEAR(n.analog.average_current, 0.05 * 0.9 + 0.0875, 1e-6);
}

TEST_F(ServoBoard, WebCommands) {
  board.write(kLaunch, launchYaml({1}));
  {
    ServoNode& n = make();
    n.torque_off = false;
    n.onWebCommand(command("WEB", 4294967296 + 50));  // no 32-bit number: refused, not 50
    EXPECT_FALSE(n.web_control);
    EXPECT_EQ(commands(), 0u);
    const struct {
      int64_t v;
      const char* a;
      const char* b;
    } drives[] = {{50, "9500", "0"}, {150, "19000", "0"}, {-250, "0", "19000"}};
    for (const auto& d : drives) {
      n.onWebCommand(command("WEB", d.v));
      const auto w = motor0();
      ASSERT_FALSE(w.first.empty()) << d.v;
      EXPECT_EQ(w.first.back(), d.a) << d.v;
      EXPECT_EQ(w.second.back(), d.b) << d.v;
    }
    EXPECT_TRUE(n.web_control);
    n.PWMCallback(msg(0.1f));  // ignored while the browser drives
    EXPECT_EQ(commands(), 0u);
    n.onWebDisconnect(0);  // the last client leaving stops the motors
    EXPECT_EQ(motor0().first, std::vector<std::string>{"1"});
    n.WebGUITimerCallback();  // no client: the browser lets go
    EXPECT_FALSE(n.web_control);

    n.overload_count = -1;
    n.onWebCommand(command("WEB", 50));
    EXPECT_TRUE(n.web_control);
    EXPECT_EQ(commands(), 0u);
    n.onWebCommand(command("TorqueON"));
    EXPECT_EQ(n.overload_count, 0);
    EXPECT_FALSE(n.torque_off);
    n.onWebCommand(command("TorqueOFF"));
    EXPECT_TRUE(n.torque_off);
    destroy();
  }

  setControllerValues(board, kPosition12, {{"limit_min", "-1"}, {"limit_max", "1"}});
  board.write(kLaunch, launchYaml({2}));
  {
    ServoNode& n = make();
    n.onWebCommand(command("WEB", 0));
    EXPECT_EQ(n.goal, 0.0f);
    n.onWebCommand(command("WEB", 100));
    EXPECT_EQ(n.goal, 1.0f);
    n.callbackJGoalPosition(msg(-0.5f));
    EXPECT_EQ(n.goal, 1.0f);  // topic ignored until "ROS"
    n.onWebCommand(command("ROS"));
    n.callbackJGoalPosition(msg(-0.5f));
    EXPECT_EQ(n.goal, -0.5f);

    // The browser's zero keeps the multi-turn position, the next pass included.
    n.multi_turn_position = 4.0;
    n.onWebCommand(command("setZero"));
    n.joinZeroThread();  // the browser's zero runs on a thread of its own
    n.last_loop_time = ServoNode::Clock::now();
    n.loopPass(n.last_loop_time + 1ms);
    EXPECT_NEAR(n.multi_turn_position, 4.0, 1e-3);

    // Mode change: only node.mode changes, then the unit restarts a second later.
    const std::string before = board.read(kLaunch);
    n.onWebCommand(command("setMode", 0, 7));
    EXPECT_EQ(board.read(kLaunch), before);
    const auto start = std::chrono::steady_clock::now();
    n.onWebCommand(command("setMode", 0, 3));
    std::string expected = before;
    expected.replace(expected.find("mode: 2"), 7, "mode: 3");
    EXPECT_EQ(board.read(kLaunch), expected);
    // The browser's loop is not held for the second: the executor restarts the unit.
    const std::string restart = "systemctl restart korva-nuv-servo.service";
    EXPECT_EQ(board.read("/stub-calls.log").find(restart), std::string::npos);
    ASSERT_TRUE(korva::sim::waitUntil(
        [&] {
          rclcpp::spin_some(n.node);
          return board.read("/stub-calls.log").find(restart) != std::string::npos;
        },
        10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    destroy();
  }

  board.write(kLaunch, launchYaml({5}));
  ServoNode& n = make();
  n.torque_off = false;
  n.onWebCommand(command("WEB", 0));  // symmetric limits: the middle is a zero goal
  EXPECT_EQ(n.goal, 0.0f);
  EXPECT_TRUE(n.torque_off);
  EXPECT_TRUE(n.velocity_seen);

  // A mode field beyond any int is refused, not cut to its low bits (4294967298 would be 2).
  const std::string before = board.read(kLaunch);
  const std::string calls = board.read("/stub-calls.log");
  n.onWebCommand(command("setMode", 0, 4294967298ull));
  EXPECT_EQ(board.read(kLaunch), before);
  EXPECT_EQ(board.read("/stub-calls.log"), calls);  // no restart
}

TEST_F(ServoBoard, TrajectoryGoalsPlayedEvery20ms) {
  board.write(kLaunch, launchYaml({4}));
  ServoNode& n = make(false);
  std::this_thread::sleep_for(50ms);
  std::vector<float> goals;
  for (int i = 1; i <= 10; ++i) goals.push_back(0.1f * static_cast<float>(i));
  for (float g : goals) n.callbackJGoalPosition(msg(g));
  // The goal is watched from a thread at the player's own priority, so that a busy machine cannot
  // make the watcher miss changes. A late look can still miss one goal or shift one change: the
  // pace is the median gap between the changes seen, and every change seen must be the next goal.
  std::vector<float> seen;
  std::vector<korva::sim::Clock::time_point> at;
  std::thread watcher;
  const auto started = korva::realtime::startThread(watcher, [&] {
    float last = n.goal;
    const auto end = korva::sim::Clock::now() + korva::sim::scaled(10s);
    while (last != goals.back() && korva::sim::Clock::now() < end) {
      const float g = n.goal;
      if (g != last) {
        seen.push_back(g);
        at.push_back(korva::sim::Clock::now());
      }
      last = g;
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(started.created) << started.describe();
  watcher.join();
  n.stopControlThreads();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), goals.back());
  EXPECT_EQ(korva::sim::outOfTurn(seen, goals), "");
  ASSERT_GE(seen.size(), 5u) << "most changes are seen";
  const auto gap = korva::sim::medianGap(at);
  EXPECT_GT(gap, 12ms);
  EXPECT_LT(gap, 35ms);
}
