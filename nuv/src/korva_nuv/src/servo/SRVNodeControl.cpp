// The real-time joint loop, the trajectory player and the goal and PWM inputs.
#include <time.h>

#include <cmath>
#include <iostream>
#include <mutex>

#include "SRVNode.hpp"

namespace {
constexpr double kVelocityFloor = 1e-9;  // rad/s; one count a second is 3.8e-4
}  // namespace

void* ServoNode::mainRTLoop(void* arg) {
  auto* self = static_cast<ServoNode*>(arg);
  const timespec pause{0, 10000};
  while (!self->stop_threads.load()) {
    if (!self->loopPass(Clock::now())) {
      // The encoder is retried once a second; the watch sets the motors to 0 meanwhile.
      for (int i = 0; i < 100 && !self->stop_threads.load(); ++i) {
        const timespec slice{0, 10000000};
        nanosleep(&slice, nullptr);
      }
      continue;
    }
    nanosleep(&pause, nullptr);
  }
  return nullptr;
}

void* ServoNode::encoderWatchLoop(void* arg) {
  auto* self = static_cast<ServoNode*>(arg);
  // The overload count is in 10 ms ticks: a fixed period, not a pause after each pass.
  constexpr long kTickNs = 10000000;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const std::chrono::milliseconds interval(self->watch_interval_ms);
  auto watchdog = Clock::now() + interval;
  while (!self->stop_threads.load()) {
    const auto now = Clock::now();
    self->encoderSilence(now);
    self->overloadTimerCallback();
    if (now >= watchdog) {
      self->safetyTimerCallback();
      watchdog += interval;
      if (watchdog < now) watchdog = now + interval;
    }
    next.tv_nsec += kTickNs;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return nullptr;
}

void ServoNode::encoderSilence(Clock::time_point now) {
  // PWM mode drives the motors without the encoder.
  if (!(mode == 2 || mode == 3 || mode == 4 || mode == 5)) return;
  const auto silent =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - Clock::time_point(Clock::duration(last_reading.load())));
  if (silent < std::chrono::milliseconds(watch_interval_ms)) return;
  if (!encoder_stopped.exchange(true)) {
    log_manager->ROSERROR("No valid encoder reading for " + std::to_string(silent.count()) +
                          " ms: the motors are set to 0 until readings return");
  }
  writeMotor(0.0f);  // writes only while the motors are not at 0 yet
}

void* ServoNode::mainRTTrajectoryLoop(void* arg) {
  auto* self = static_cast<ServoNode*>(arg);
  const timespec period{0, 20000000};
  while (!self->stop_threads.load()) {
    // Until the first goal the loop holds the joint where it is, not at the buffer's 0.
    self->goal_hold.play(*self->jitter_buffer, self->goal);
    nanosleep(&period, nullptr);
  }
  return nullptr;
}

bool ServoNode::loopPass(Clock::time_point now) {
  // The steady clock: a step of the wall clock never shows up as a velocity spike.
  loop_time = now;
  loop_dt = std::chrono::duration<double>(loop_time - last_loop_time).count();
  last_loop_time = loop_time;

  double angle = 0;
  bool read = false;
  unsigned reading_zero = 0;
  {
    // Only the encoder's own lock: a slow read holds up no motor write.
    std::lock_guard<PiMutex> lock(encoder_mutex);
    const auto started = Clock::now();
    read = servo->ReadMagAngle(true, angle_response);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (read && took > std::chrono::milliseconds(watch_interval_ms)) {
      // The watch has stopped the motors meanwhile: so late a reading counts as none.
      read = false;
      angle_response.message = "the read took " + std::to_string(took.count()) +
                               " ms, longer than the safety interval of " + std::to_string(watch_interval_ms) +
                               " ms";
    }
    if (read) {
      angle = angle_response.value;
      double d = angle - previous_position;
      if (d > kPi) {
        d -= kTwoPi;
      } else if (d < -kPi) {
        d += kTwoPi;
      }
      multi_turn_position = multi_turn_position.load() + d;
      // Two passes on the same clock reading give no velocity of their own.
      if (loop_dt > 0) {
        const double g = lpf_velocity_gain;
        const double v = velocity.load() * g + (d / loop_dt) * (1.0 - g);
        // At rest the filter decays into subnormal numbers and settles there, which would put
        // every later pass on the processor's slow path: far below one encoder count a second
        // the velocity is zero.
        velocity = std::fabs(v) < kVelocityFloor ? 0.0 : v;
      }
      previous_position = angle;
      position = angle;
      // In the reading's own frame: a zero cannot come between this reading and its hold.
      if ((mode == 2 || mode == 4) && position_controller) goal_hold.holdAt(angle, goal);
      reading_zero = zero_count;
      reading_stamp_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      last_reading = Clock::now().time_since_epoch().count();
    }
  }
  if (!read) {
    std::cerr << "Magnet angle read failed: " << angle_response.message << std::endl;
    log_manager->ROSERROR(angle_response.message);
    return false;
  }
  if (encoder_stopped.exchange(false)) {
    log_manager->ROSINFO("Encoder readings are back: the motors follow the goals again");
  }

  switch (mode) {
    case 2:
    case 4:
      if (!position_controller) break;
      if (reading_zero != controller_zero) {
        // What the controller kept (integral, last error, last sighting) is of the old frame.
        position_controller->restartFrame();
        controller_zero = reading_zero;
      }
      joint_state_value->data = static_cast<float>(angle);
      position_controller->setJointState(joint_state_value);
      goal_msg->data = goal;
      position_controller->setGoalPosition(goal_msg);
      sendMotor(position_controller->doLoop());
      break;
    case 3:
    case 5:
      if (!velocity_controller) break;
      joint_state_value->data = static_cast<float>(velocity.load());
      velocity_controller->setJointState(joint_state_value);
      goal_msg->data = goal;
      velocity_controller->setGoalVelocity(goal_msg);
      sendMotor(velocity_controller->doLoop());
      break;
    default:
      break;  // PWM mode and an invalid mode: the motors are written elsewhere, or not at all
  }
  ++loop_count;
  return true;
}

void ServoNode::takePositionGoal(float g) { goal_hold.take(g, goal, mode == 4 ? jitter_buffer.get() : nullptr); }

builtin_interfaces::msg::Time ServoNode::jointStateStamp() {
  return rclcpp::Time(reading_stamp_ns.load(), RCL_SYSTEM_TIME);
}

void ServoNode::callbackJGoalPosition(const std_msgs::msg::Float32::SharedPtr msg) {
  if (!position_controller || web_control || overload_count == -1) return;
  if (!finiteGoal(msg->data, topic_prefix + "/goal/position")) return;
  takePositionGoal(msg->data);
}

void ServoNode::callbackJGoalVelocity(const std_msgs::msg::Float32::SharedPtr msg) {
  if (!velocity_controller || web_control || overload_count == -1) return;
  // Before the wheel rule: NaN is "not 0.0" and would switch the torque on.
  if (!finiteGoal(msg->data, topic_prefix + "/goal/velocity")) return;
  velocity_seen = true;
  goal = msg->data;
  if (mode == 5) wheelRule(msg->data);
}

void ServoNode::wheelRule(float g) {
  std::lock_guard<std::mutex> lock(torque_mutex);
  if (!torque_disabled) torque_off = (g == 0.0f);
}

void ServoNode::switchTorque(bool on) {
  std::lock_guard<std::mutex> lock(torque_mutex);
  torque_disabled = !on;
  torque_off = !on;
}

void ServoNode::PWMCallback(const std_msgs::msg::Float32::SharedPtr msg) {
  if (mode == 1 && !web_control && overload_count != -1) {
    if (!finiteGoal(msg->data, topic_prefix + "/pwm")) return;
    if (!writeMotor(msg->data)) return;
  }
  pwm_seen = true;
}
