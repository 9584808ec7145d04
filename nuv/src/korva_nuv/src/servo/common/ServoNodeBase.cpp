/*
 * Carries the servo node's shared machinery: parameters, topics, services, timers, the web bridge
 * and the checks on browser goals. Parameters are loaded first, since the timers take their
 * periods from them, and the controller paths must be set before createModeInterfaces builds the
 * controllers. After that, timers drive the work: one reads the ADC, one publishes the state, one
 * counts control loops and one pushes the status to the browser. The mode decides which controller
 * exists and where a goal goes.
 */
#include "ServoNodeBase.hpp"

#include <chrono>
#include <cmath>
#include <iostream>

#include "Main.pb.h"
#include "ServoWebDrive.hpp"

using KorvaCommon::Controllers::KRVPositionControl;
using KorvaCommon::Controllers::KRVVelocityControl;

namespace {

const char* modeLine(int mode) {
  switch (mode) {
    case 1: return "Mode: PWM Control";
    case 2: return "Mode: Position Control";
    case 3: return "Mode: Velocity Control";
    case 4: return "Mode: Trajectory Control";
    case 5: return "Mode: Wheel Control";
    default: return "Mode: Invalid Mode";
  }
}

// A parameter the node does not declare, or declares with another type, keeps the value.
template <class Stored, class Value>
void readParameter(const rclcpp::Node& node, const char* name, std::atomic<Value>& value) {
  try {
    // Read in the parameter's own wide type, int64_t or double for numbers, then cast to the type
    // of the atomic; a failed read leaves the atomic untouched.
    Stored v{};
    if (node.get_parameter(name, v)) value = static_cast<Value>(v);
  } catch (const std::exception&) {
  }
}

}  // namespace

ServoNodeBase::ServoNodeBase(std::string config_dir, std::string node_name, std::string device_word)
    : KorvaROS2Node(std::move(config_dir), std::move(node_name), std::move(device_word)) {}

// Needs node and log_manager, which the parameter manager is given. The values are copied into the
// fields only after loadParams, so they reflect the profile at path.
void ServoNodeBase::loadParameters(const std::string& path) {
  launch_param_path = path;
  std::cout << "profile param path: " << launch_param_path << std::endl;
  parameter_manager = std::make_shared<KorvaCommon::KorvaParameterManager>(node, log_manager, launch_param_path);
  parameter_manager->reload_callback = [this] { paramReload(); };
  parameter_manager->loadParams();
  readParameters();
}

// Runs at the first load and again on each reload. Every value goes into an atomic, so a reload
// can store it while other threads read.
void ServoNodeBase::readParameters() {
  readParameter<int64_t>(*node, "publish_frequency", publish_frequency);
  readParameter<int64_t>(*node, "adc_frequency", adc_frequency);
  readParameter<double>(*node, "lpf_velocity_gain", lpf_velocity_gain);
  readParameter<double>(*node, "lpf_current_gain", lpf_current_gain);
  readParameter<double>(*node, "lpf_position_gain", lpf_position_gain);
  readParameter<int64_t>(*node, "safety_interval", safety_interval);
  readParameter<double>(*node, "adc_denominator1", adc_denominator1);
  readParameter<double>(*node, "adc_denominator2", adc_denominator2);
  readParameter<bool>(*node, "startup_torque_enable", startup_torque_enable);
}

void ServoNodeBase::printConfiguration() {
  std::cout << "====== Config and Params =====" << std::endl
            << "c_name_space: " << name_space << std::endl
            << "c_frame_id: " << frame_id << std::endl
            << "c_mode: " << mode << std::endl
            << "c_profile: " << profile << std::endl
            << "c_thread_mode: " << thread_mode << std::endl
            << "p_publish_frequency: " << publish_frequency << std::endl
            << "p_adc_frequency: " << adc_frequency << std::endl
            << "p_lpf_velocity_gain: " << lpf_velocity_gain << std::endl
            << "p_lpf_current_gain: " << lpf_current_gain << std::endl
            << "p_lpf_position_gain: " << lpf_position_gain << std::endl
            << "p_safety_interval (ms): " << safety_interval << std::endl
            << "p_adc_denominator1: " << adc_denominator1 << std::endl
            << "p_adc_denominator2: " << adc_denominator2 << std::endl
            << "p_startup_torque_enable: " << startup_torque_enable << std::endl
            << "==============================" << std::endl;
}

// The names are appended as they are, so folder must end with a slash. Call this before
// createModeInterfaces, which hands the position or velocity path to the controller it builds.
void ServoNodeBase::setControllerPaths(const std::string& folder) {
  position_params_path = folder + "launch_param_plugin_position_control.yaml";
  velocity_params_path = folder + "launch_param_plugin_velocity_control.yaml";
  torque_params_path = folder + "launch_param_plugin_torque_control.yaml";
}

// The zero service gets the caller's callback group because doZero can wait seconds for the
// encoder. With a separate group and a multi-threaded executor, the torque services can still be
// answered meanwhile.
void ServoNodeBase::createTopicsAndServices(rclcpp::CallbackGroup::SharedPtr zero_group) {
  const rclcpp::QoS qos(10);
  joint_state_publisher = node->create_publisher<sensor_msgs::msg::JointState>(topic_prefix + "/joint/state", qos);
  current_publisher = node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/current", qos);
  bemf_publisher = node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/bemf", qos);
  voltage_publisher = node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/voltage", qos);
  control_loop_publisher =
      node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/control_loop", qos);

  using Request = std::shared_ptr<Trigger::Request>;
  using Response = std::shared_ptr<Trigger::Response>;
  zero_service = node->create_service<Trigger>(
      topic_prefix + "/setZero", [this](const Request q, Response r) { doZero(q, r); }, rmw_qos_profile_services_default,
      std::move(zero_group));
  torque_enable_service = node->create_service<Trigger>(topic_prefix + "/setTorqueEnable",
                                                        [this](const Request q, Response r) { doTorqueEnable(q, r); });
  torque_disable_service = node->create_service<Trigger>(
      topic_prefix + "/setTorqueDisable", [this](const Request q, Response r) { doTorqueDisable(q, r); });
}

// Builds just what the mode needs. Each controller is created before its goal subscription, so a
// goal that arrives at once finds it in place.
void ServoNodeBase::createModeInterfaces() {
  const rclcpp::QoS qos(10);
  const std::string line = modeLine(mode);
  auto subscribe = [&](const char* leaf, void (ServoNodeBase::*callback)(const std_msgs::msg::Float32::SharedPtr)) {
    return node->create_subscription<std_msgs::msg::Float32>(
        topic_prefix + leaf, qos, [this, callback](const std_msgs::msg::Float32::SharedPtr msg) { (this->*callback)(msg); });
  };
  switch (mode) {
    case 1:
      log_manager->ROSINFO(line);
      createPwmInterfaces();
      break;
    case 2:
      log_manager->ROSINFO(line);
      position_controller = std::make_shared<KRVPositionControl>(position_params_path, node, log_manager);
      goal_position_subscription = subscribe("/goal/position", &ServoNodeBase::callbackJGoalPosition);
      break;
    case 3:
    case 5:
      log_manager->ROSINFO(line);
      velocity_controller = std::make_shared<KRVVelocityControl>(velocity_params_path, node, log_manager);
      goal_velocity_subscription = subscribe("/goal/velocity", &ServoNodeBase::callbackJGoalVelocity);
      break;
    case 4:
      // Created before the subscription because takePositionGoal pushes into it without a null
      // check. It holds up to 100 goals and starts with 0.0, which pop returns until something
      // else is put in.
      jitter_buffer = std::make_shared<JitterBuffer>(100, 0.0f);
      log_manager->ROSINFO(line);
      position_controller = std::make_shared<KRVPositionControl>(position_params_path, node, log_manager);
      goal_position_subscription = subscribe("/goal/position", &ServoNodeBase::callbackJGoalPosition);
      break;
    // An unknown mode gets neither a controller nor a goal subscription, only the error in the
    // log.
    default:
      log_manager->ROSERROR(line);
      break;
  }
}

// An empty function means that timer is not created. The safety period is read here once:
// ReCreateDynamicTimers replaces only the publish and ADC timers, so a reloaded safety_interval
// does not change a running safety timer.
void ServoNodeBase::createTimers(std::function<void()> safety, std::function<void()> overload) {
  if (safety) safety_timer = node->create_wall_timer(std::chrono::milliseconds(safety_interval.load()), std::move(safety));
  // ServoNode::overloadTimerCallback divides its interval by 10 to get a number of ticks, so this
  // period and that divisor belong together.
  if (overload) overload_timer = node->create_wall_timer(std::chrono::milliseconds(10), std::move(overload));
  // The period must stay one second, because FixedTimerCallback stores the raw loop count as loops
  // per second.
  fixed_timer = node->create_wall_timer(std::chrono::milliseconds(1000), [this] { FixedTimerCallback(); });
  web_timer = node->create_wall_timer(std::chrono::milliseconds(40), [this] { WebGUITimerCallback(); });
  ReCreateDynamicTimers();
}

// join waits without a limit, so both loops must have been told to end before this call. A thread
// that was never started is not joinable and is skipped.
void ServoNodeBase::joinControlThreads() {
  for (std::thread* t : {&rt_thread, &trajectory_thread}) {
    if (!t->joinable()) continue;
    try {
      // Caught for each thread, so a failed join of the first does not keep the second from being
      // joined.
      t->join();
    } catch (const std::exception&) {
      std::cout << "Error joining thread" << std::endl;
    }
  }
}

// The fields are refreshed first, since the new timers take their periods from them.
void ServoNodeBase::paramReload() {
  readParameters();
  ReCreateDynamicTimers();
  std::cout << "ACTNODE Param Reload" << std::endl;
}

// The lock keeps two calls, such as startup and a reload, from swapping the same timers at once.
// The two rates are checked separately: a bad publish_frequency still lets the ADC timer be
// replaced.
void ServoNodeBase::ReCreateDynamicTimers() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  // A local copy, so the check and the division below see the same value even if a reload stores
  // another in between. Below 1 it would divide by zero or give a negative period.
  const int publish = publish_frequency;
  if (publish < 1) {
    log_manager->ROSWARN("publish_frequency " + std::to_string(publish) + " is below 1: the publish timer stays as it was");
  } else {
    // A callback already running keeps its timer alive until it returns.
    if (publish_timer) publish_timer->cancel();
    publish_timer.reset();
    // Whole microseconds: a rate of 30 gives 1000000 / 30 = 33333.
    publish_timer = node->create_wall_timer(std::chrono::microseconds(1000000 / publish),
                                            [this] { ROSPublishTimerCallback(); });
  }
  const int adc_rate = adc_frequency;
  if (adc_rate < 1) {
    log_manager->ROSWARN("adc_frequency " + std::to_string(adc_rate) + " is below 1: the ADC timer stays as it was");
  } else {
    if (adc_timer) adc_timer->cancel();
    adc_timer.reset();
    adc_timer = node->create_wall_timer(std::chrono::microseconds(1000000 / adc_rate), [this] { HWADCTimerCallback(); });
  }
}

void ServoNodeBase::FixedTimerCallback() {
  // Reading and clearing in one atomic step loses no loop counted in between.
  loops_per_second = loop_count.exchange(0);
  if (mode == 4 && jitter_buffer) jitter_buffer->display();
}

// Effort is the controller's error in modes 2 to 5 and pwmModeEffort() in mode 1. If the
// controller is missing or the mode is unknown, effort keeps its last value and is still
// published.
void ServoNodeBase::ROSPublishTimerCallback() {
  switch (mode) {
    case 1: effort = pwmModeEffort(); break;
    case 2:
    case 4:
      if (position_controller) effort = position_controller->getError();
      break;
    case 3:
    case 5:
      if (velocity_controller) effort = velocity_controller->getError();
      break;
    default: break;
  }

  joint_state.header.stamp = jointStateStamp();
  // joint_state is a reused member; assign leaves exactly one element in the array, where
  // appending would make it grow with each message.
  joint_state.name.assign(1, name_space);
  if (mode >= 1 && mode <= 4) {
    float p = static_cast<float>(position.load());
    // Moves the upper half of the turn to negative angles: 4.0 becomes about -2.283, while 3.0
    // stays. Mode 5 below publishes the multi-turn position without wrapping.
    if (static_cast<double>(p) > kPi) p = static_cast<float>(p - kTwoPi);
    joint_state.position.assign(1, p);
  } else if (mode == 5) {
    joint_state.position.assign(1, multi_turn_position.load());
  }
  joint_state.velocity.assign(1, velocity.load());
  joint_state.effort.assign(1, effort.load());
  joint_state_publisher->publish(joint_state);

  current_publisher->publish(korva_servo::currentArray(analog));
  voltage_publisher->publish(korva_servo::voltageArray(analog));
  control_loop_publisher->publish(korva_servo::controlLoopArray(loops_per_second));
  bemf_publisher->publish(korva_servo::bemfArray(analog));
}

// Takes the system clock rather than the node's, so simulated time does not affect the stamp.
builtin_interfaces::msg::Time ServoNodeBase::jointStateStamp() { return rclcpp::Clock(RCL_SYSTEM_TIME).now(); }

// Mode 4 queues the goal for the trajectory player, and any other mode replaces the current goal
// at once. In mode 4 jitter_buffer must exist; webGoal checks that before it calls.
void ServoNodeBase::takePositionGoal(float g) {
  if (mode == 4) {
    jitter_buffer->push(g);
  } else {
    goal = g;
  }
}

void ServoNodeBase::readAllADC() {
  // Handed over at each read, so reloaded denominators apply from the next reading on.
  adc_smoother.setDenominators(adc_denominator1, adc_denominator2);
  korva_servo::readAllChannels(adc_smoother);
  adc = adc_smoother.values();
}

void ServoNodeBase::HWADCTimerCallback() {
  readAllADC();
  analog.update(adc, lpf_current_gain);
}

// reset() starts the 1000 ms wait anew, so several requests within a second end in one restart.
// startWebServer must have created the timer before this is called.
void ServoNodeBase::restartSoon() { mode_restart_timer->reset(); }

void ServoNodeBase::startWebServer(const std::string& display_name, const std::string& connection_name) {
  // Before the browser's thread can ask for it.
  mode_restart_timer = node->create_wall_timer(std::chrono::milliseconds(1000), [this](rclcpp::TimerBase& timer) {
    // Cancelled before the restart, which makes the timer fire once per restartSoon() instead of
    // every second.
    timer.cancel();
    resetNUV();
  });
  // A new wall timer is already running; without this cancel the node would restart itself a
  // second after startup.
  mode_restart_timer->cancel();
  KorvaWebBridgeConfig config;
  config.port = web_port;
  config.display_name = display_name;
  config.connection_name = connection_name;
  config.mode = KorvaWebMode::Timer;
  config.max_message_bytes = 4096;  // a word, a number and a status of numbers and two names
  bridge = std::make_shared<KorvaWebBridge>(config, stop_threads);
  bridge->setStatus<DeviceServoStatus>([this] {
    DeviceServoStatus s;
    s.set_joint_position(static_cast<float>(position.load()));
    s.set_joint_velocity(static_cast<float>(velocity.load()));
    s.set_joint_effort(static_cast<float>(effort.load()));
    // joint_adc_0 to joint_adc_19 are the fields 6 to 25.
    const auto* descriptor = s.GetDescriptor();
    // The loop below relies on the ADC fields being consecutively numbered floats: channel 0 goes
    // to field 6, channel 19 to field 25. Renumbering them in the message would break this without
    // a compile error.
    const auto* reflection = s.GetReflection();
    for (int i = 0; i < korva_servo::kAdcChannels; ++i) {
      reflection->SetFloat(&s, descriptor->FindFieldByNumber(6 + i), static_cast<float>(adc[static_cast<std::size_t>(i)]));
    }
    s.set_mode(static_cast<uint64_t>(mode));
    s.set_pd_mode(pd ? 1 : 0);
    // Called last, so it can add to or override the fields set above.
    completeStatus(s);
    return s;
  });
  // connection_name is captured by copy, because the handler outlives this call and the parameter
  // is only a reference.
  bridge->setFrameHandler([this, connection_name](const char* data, std::size_t length) {
    DeviceServoCommand command;
    // A frame that does not decode is an empty command: nothing happens.
    if (KorvaWebDecode(data, length, command, connection_name)) onWebCommand(command);
  });
  bridge->setDisconnectAction([this](int clients) { onWebDisconnect(clients); });
  // Started last, once the status source and both handlers are in place.
  bridge->start();
}

void ServoNodeBase::WebGUITimerCallback() {
  if (!bridge || bridge->clientCount() < 1) {
    // With no browser connected, browser control ends at the next 40 ms tick, without a ROS
    // command.
    web_control = false;
    return;
  }
  bridge->pushStatus();
}

// Returns false for NaN and both infinities after logging the source. Comparisons with NaN are
// false, so a later range check could let one through.
bool ServoNodeBase::finiteGoal(float value, const std::string& source) {
  if (std::isfinite(value)) return true;
  log_manager->ROSWARN("Refused goal " + std::to_string(value) + " from " + source + ": not a finite number");
  return false;
}

// An empty result means the value was refused and logged; the caller must then leave the motor and
// the goal alone.
std::optional<int32_t> ServoNodeBase::webDriveValue(uint64_t field) {
  const std::optional<int32_t> v = korva_servo::driveValue(field);
  if (!v) log_manager->ROSWARN("Refused browser drive value " + std::to_string(field) + ": not a 32-bit number");
  return v;
}

// Returns true only when a goal was stored or queued, which onWebCommand takes as a sign of life
// for the watchdog. Mode 1 returns false because PWM has no goal here.
bool ServoNodeBase::webGoal(int32_t v) {
  float g = 0.0f;
  switch (mode) {
    case 2:
    case 4:
      // Both pointers are checked before use: the controller supplies the limits, and in mode 4
      // takePositionGoal needs the buffer.
      if (!position_controller || (mode == 4 && !jitter_buffer)) return false;
      g = korva_servo::driveGoal(v, position_controller->getLimitMin(), position_controller->getLimitMax());
      break;
    case 3:
    case 5:
      if (!velocity_controller) return false;
      g = korva_servo::driveGoal(v, velocity_controller->getLimitMin(), velocity_controller->getLimitMax());
      break;
    default: return false;
  }
  // The drive value is an integer, but the goal is also computed from the controller's limits, so
  // the result is checked before it is stored.
  if (!finiteGoal(g, "the browser")) return false;
  if (mode == 2 || mode == 4) {
    takePositionGoal(g);
  } else {
    goal = g;
  }
  return true;
}
