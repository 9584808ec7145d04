// Construction, parameters, timers and the stop of the servo node.
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "ACT/ACT.hpp"
#include "SRVNode.hpp"
#include "ServoSignalStop.hpp"
#include "korva_realtime.hpp"

using KorvaCommon::Controllers::KRVPositionControl;
using KorvaCommon::Controllers::KRVVelocityControl;

std::atomic<ServoNode*> ServoNode::instance{nullptr};

namespace {

const char* const kPwmPeriodFile = "/sys/class/pwm/pwmchip0/pwm0/period";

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
    Stored v{};
    if (node.get_parameter(name, v)) value = static_cast<Value>(v);
  } catch (const std::exception&) {
  }
}

}  // namespace

int ServoNode::readPWMPeriod(const std::string& path) {
  std::ifstream file(korva::hostio::path(path));
  if (!file.is_open()) {
    std::cerr << "Failed to open the file: " << path << std::endl;
    return -1;
  }
  int period = -1;
  file >> period;
  return file.fail() ? -1 : period;
}

ServoNode::ServoNode(std::string config_dir, std::string node_name)
    : KorvaROS2Node(config_dir, std::move(node_name), "servo") {
  pwm_period = readPWMPeriod(kPwmPeriodFile);
  if (pwm_period == -1) throw std::runtime_error("ServoNode: pwm_period != -1 failed");

  launch_config_path = config_dir + device_type + "/launch_config_servo.yaml";
  loadLaunchConfig();

  launch_param_path = config_dir + device_type + "/" + std::to_string(profile) + "/launch_param_servo.yaml";
  std::cout << "profile param path: " << launch_param_path << std::endl;
  parameter_manager = std::make_shared<KorvaCommon::KorvaParameterManager>(node, log_manager, launch_param_path);
  parameter_manager->reload_callback = [this] { paramReload(); };
  parameter_manager->loadParams();
  readParameters();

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

  topic_prefix = "/korva/" + device_type + "/" + name_space;
  configureServo();
  createInterfaces();

  // From here on threads run: a failure must stop them again before the exception leaves.
  try {
    startWebServer();
    system_io = std::make_shared<KorvaIO::SYS::SystemIO>();
    KorvaIO::VoidResponse io_response;
    system_io->Init(KorvaIO::SYS::SystemIO_Config::Default(), io_response);

    instance = this;
    korva_servo::SignalStop::start();
    korva_servo::SignalStop::arm([this](int signal) { signalStop(signal); });
    registerSignalHandlers();

    createModeInterfaces();
    last_loop_time = Clock::now();

    safety_timer = node->create_wall_timer(std::chrono::milliseconds(safety_interval.load()),
                                           [this] { safetyTimerCallback(); });
    overload_timer = node->create_wall_timer(std::chrono::milliseconds(10), [this] { overloadTimerCallback(); });
    fixed_timer = node->create_wall_timer(std::chrono::milliseconds(1000), [this] { FixedTimerCallback(); });
    web_timer = node->create_wall_timer(std::chrono::milliseconds(40), [this] { WebGUITimerCallback(); });
    ReCreateDynamicTimers();

    startControlThreads();

    if (startup_torque_enable) {
      log_manager->ROSINFO("startup_torque_enable is activated");
      torque_off = false;
      sendMotor(0.0f);
    }
  } catch (...) {
    stopReloadThread();
    stopControlThreads();
    if (bridge) bridge->shutdown();
    korva_servo::SignalStop::disarm();
    instance = nullptr;
    throw;
  }
  log_manager->ROSINFO("NUV Servo Ready. NUV Version [Silent / Timer / Break / Real-Time]: " + version);
}

ServoNode::~ServoNode() {
  // No reload may touch the timers while they go.
  stopReloadThread();
  stopControlThreads();
  if (bridge) bridge->shutdown();
  // The motors stop before the device is released, on every way out.
  if (servo) EMSStop();
  korva_servo::SignalStop::disarm();
  instance = nullptr;
}

void ServoNode::loadLaunchConfig() {
  std::cout << "In Servo " << launch_config_path << std::endl;
  launch_config = YAML::LoadFile(korva::hostio::path(launch_config_path));
  std::cout << "In Servo after YAML" << launch_config_path << std::endl;
  mode = launch_config["node"]["mode"].as<int>();
  pd = launch_config["node"]["pd"].as<bool>();
  profile = launch_config["node"]["profile"].as<int>();
  std::cout << "In Servo befor param manager" << launch_config_path << std::endl;
}

void ServoNode::readParameters() {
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

void ServoNode::configureServo() {
  KorvaIO::ACT::Servo_Config config = KorvaIO::ACT::Servo_Config::Default();
  KorvaIO::ACT::Factory factory;
  std::unique_ptr<KorvaIO::ACT::Base> device = factory.Create(KorvaIO::ACT::Devices::Servo);
  auto* raw = dynamic_cast<KorvaIO::ACT::Servo*>(device.get());
  if (!raw) throw std::runtime_error("ServoNode: the actuator factory has no servo");
  device.release();
  servo.reset(raw);
  std::cout << "PD Motor: " << (pd ? 1 : 0) << std::endl;

  const std::string base = servo_config_dir + std::to_string(profile) + (pd ? "/12v/" : "/5v/");
  position_params_path = base + "launch_param_plugin_position_control.yaml";
  velocity_params_path = base + "launch_param_plugin_velocity_control.yaml";
  torque_params_path = base + "launch_param_plugin_torque_control.yaml";
  std::cout << "position control params: " << position_params_path << std::endl;
  std::cout << "velocity control params: " << velocity_params_path << std::endl;

  const char* section_name = pd ? "servo_12v" : "servo_5v";
  const YAML::Node section = launch_config[section_name];
  if (!section || !section.IsMap()) {
    throw std::runtime_error("ServoNode: no section " + std::string(section_name) + " in " + launch_config_path);
  }
  safety_interval = section["safety_interval"].as<int>();
  config.mag.i2c_bus = section["sensor"]["hw_path"].as<std::string>();
  config.mag.set_zero_at_init = false;
  config.mag.clockwise = true;
  config.mag.angle_unit = 3;
  config.mag.average_unit = 3;
  config.mag.average_length = 5;
  config.motors.clear();
  const YAML::Node motors = section["motors"];
  for (std::size_t j = 0; j < motors.size(); ++j) {
    const YAML::Node m = motors[j];
    KorvaIO::ACT::MotorSettings motor;
    motor.pwm_chip_id = m["pwm_chip_id"].as<int>();
    motor.pwm_a_id = m["pwm_a_id"].as<int>();
    motor.pwm_b_id = m["pwm_b_id"].as<int>();
    motor.pwm_resolution = pwm_period;
    motor.pwm_max = m["pwm_max"].as<float>() * static_cast<float>(pwm_period);
    motor.calibration_coefficients = m["calibration_coefficients"].as<std::vector<float>>();
    config.motors.push_back(motor);
    std::cout << "M" << j << ": PWM period " << pwm_period << std::endl;
    std::cout << "M" << j << ": PWM max " << motor.pwm_max << std::endl;
  }
  std::cout << "Total Motor Count " << config.motors.size() << std::endl;
  std::cout << "Safety interval " << safety_interval << std::endl;

  KorvaIO::VoidResponse response;
  if (!servo->Init(config, response)) {
    std::cerr << "Servo initialization FAILED: " << response.message << std::endl;
    log_manager->ROSERROR(response.message);
    // Without the device nothing below can drive or stop the motors.
    throw std::runtime_error("Servo initialization FAILED: " + response.message);
  }
  if (!servo->Ping(response)) {
    std::cerr << "Servo ping FAILED: " << response.message << std::endl;
    log_manager->ROSERROR(response.message);
  }
}

void ServoNode::createInterfaces() {
  const rclcpp::QoS qos(10);
  joint_state_publisher = node->create_publisher<sensor_msgs::msg::JointState>(topic_prefix + "/joint/state", qos);
  current_publisher = node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/current", qos);
  bemf_publisher = node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/bemf", qos);
  voltage_publisher = node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/voltage", qos);
  control_loop_publisher =
      node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/control_loop", qos);

  using std::placeholders::_1;
  using std::placeholders::_2;
  zero_service = node->create_service<Trigger>(topic_prefix + "/setZero", std::bind(&ServoNode::doZero, this, _1, _2));
  torque_enable_service = node->create_service<Trigger>(topic_prefix + "/setTorqueEnable",
                                                        std::bind(&ServoNode::doTorqueEnable, this, _1, _2));
  torque_disable_service = node->create_service<Trigger>(topic_prefix + "/setTorqueDisable",
                                                         std::bind(&ServoNode::doTorqueDisable, this, _1, _2));
}

void ServoNode::createModeInterfaces() {
  const rclcpp::QoS qos(10);
  const std::string line = modeLine(mode);
  auto subscribe = [&](const char* leaf, void (ServoNode::*callback)(const std_msgs::msg::Float32::SharedPtr)) {
    return node->create_subscription<std_msgs::msg::Float32>(
        topic_prefix + leaf, qos, [this, callback](const std_msgs::msg::Float32::SharedPtr msg) { (this->*callback)(msg); });
  };
  switch (mode) {
    case 1:
      log_manager->ROSINFO(line);
      pwm_subscription = subscribe("/pwm", &ServoNode::PWMCallback);
      break;
    case 2:
      log_manager->ROSINFO(line);
      position_controller = std::make_shared<KRVPositionControl>(position_params_path, node, log_manager);
      goal_position_subscription = subscribe("/goal/position", &ServoNode::callbackJGoalPosition);
      break;
    case 3:
    case 5:
      log_manager->ROSINFO(line);
      velocity_controller = std::make_shared<KRVVelocityControl>(velocity_params_path, node, log_manager);
      goal_velocity_subscription = subscribe("/goal/velocity", &ServoNode::callbackJGoalVelocity);
      break;
    case 4:
      jitter_buffer = std::make_shared<JitterBuffer>(100, 0.0f);
      log_manager->ROSINFO(line);
      position_controller = std::make_shared<KRVPositionControl>(position_params_path, node, log_manager);
      goal_position_subscription = subscribe("/goal/position", &ServoNode::callbackJGoalPosition);
      break;
    default:
      log_manager->ROSERROR(line);
      break;
  }
}

void ServoNode::startControlThreads() {
  auto start = [this](std::thread& thread, void* (*body)(void*), const char* what) {
    const auto rt = korva::realtime::startThread(thread, [this, body] { body(this); });
    if (!rt.created) {
      log_manager->ROSERROR(std::string(what) + rt.describe());
      throw std::runtime_error(std::string(what) + rt.describe());
    }
    if (!rt.realtime) log_manager->ROSWARN(std::string(what) + rt.describe());
  };
  start(rt_thread, &ServoNode::mainRTLoop, "Error creating main PID thread: ");
  log_manager->ROSINFO("Servo RT main thread ready");
  if (mode == 4) {
    start(trajectory_thread, &ServoNode::mainRTTrajectoryLoop, "Error creating trajectory thread: ");
    log_manager->ROSINFO("Servo RT trajectory thread ready");
  }
}

void ServoNode::stopControlThreads() {
  stop_threads = true;
  for (std::thread* t : {&rt_thread, &trajectory_thread}) {
    if (!t->joinable()) continue;
    try {
      t->join();
    } catch (const std::exception&) {
      std::cout << "Error joining thread" << std::endl;
    }
  }
}

void ServoNode::paramReload() {
  readParameters();
  ReCreateDynamicTimers();
  std::cout << "ACTNODE Param Reload" << std::endl;
}

void ServoNode::ReCreateDynamicTimers() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  const int publish = publish_frequency;
  if (publish < 1) {
    log_manager->ROSWARN("publish_frequency " + std::to_string(publish) + " is below 1: the publish timer stays as it was");
  } else {
    // A callback already running keeps its timer alive until it returns.
    if (publish_timer) publish_timer->cancel();
    publish_timer.reset();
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

void ServoNode::FixedTimerCallback() {
  loops_per_second = loop_count.exchange(0);
  if (mode == 4 && jitter_buffer) jitter_buffer->display();
}
