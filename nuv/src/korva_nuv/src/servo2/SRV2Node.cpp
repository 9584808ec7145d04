// Construction, parameters, timers, goals and the stop of the servo2 node.
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "SRV2Node.hpp"
#include "ServoSignalStop.hpp"
#include "korva_realtime.hpp"

using KorvaCommon::Controllers::KRVPositionControl;
using KorvaCommon::Controllers::KRVVelocityControl;

std::atomic<int> Servo2Node::logic_state{0};
std::atomic<int> Servo2Node::fault_code{0};
std::atomic<bool> Servo2Node::first_time_set_torque{false};
std::atomic<int> Servo2Node::torque_mode{kTorqueOff};
std::atomic<bool> Servo2Node::ready{false};
std::atomic<Servo2Node*> Servo2Node::instance{nullptr};

namespace {

const char* modeLine(int mode) {
  switch (mode) {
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

Servo2Node::Servo2Node(std::string config_dir, std::string node_name, bool start_threads)
    : KorvaROS2Node(config_dir, std::move(node_name), "servo2"),
      gim([this](const std::string& e) { log_manager->ROSERROR(e); }, nullptr,
          [this](std::chrono::milliseconds ms) {
            if (drive_pauses) std::this_thread::sleep_for(ms);
          }) {
  launch_config_path = config_dir + device_type + "/launch_config_servo2.yaml";
  std::cout << "In Servo2: " << launch_config_path << std::endl;
  launch_config = YAML::LoadFile(korva::hostio::path(launch_config_path));
  mode = launch_config["node"]["mode"].as<int>();
  pd = launch_config["node"]["pd"].as<bool>();
  profile = launch_config["node"]["profile"].as<int>();
  std::cout << "In Servo2 befor param manager" << launch_config_path << std::endl;

  launch_param_path = config_dir + device_type + "/" + std::to_string(profile) + "/launch_param_servo2.yaml";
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
  // The drive has its own supply: the controller files always come from the 12 V folder.
  const std::string base = servo_config_dir + std::to_string(profile) + "/12v/";
  position_params_path = base + "launch_param_plugin_position_control.yaml";
  velocity_params_path = base + "launch_param_plugin_velocity_control.yaml";
  torque_params_path = base + "launch_param_plugin_torque_control.yaml";
  std::cout << "position control params path: " << position_params_path << std::endl;
  std::cout << "velocity control params path: " << velocity_params_path << std::endl;

  const rclcpp::QoS qos(10);
  joint_state_publisher = node->create_publisher<sensor_msgs::msg::JointState>(topic_prefix + "/joint/state", qos);
  current_publisher = node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/current", qos);
  bemf_publisher = node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/bemf", qos);
  voltage_publisher = node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/voltage", qos);
  control_loop_publisher =
      node->create_publisher<std_msgs::msg::Float32MultiArray>(topic_prefix + "/joint/control_loop", qos);
  using std::placeholders::_1;
  using std::placeholders::_2;
  zero_service = node->create_service<Trigger>(topic_prefix + "/setZero", std::bind(&Servo2Node::doZero, this, _1, _2));
  torque_enable_service = node->create_service<Trigger>(topic_prefix + "/setTorqueEnable",
                                                        std::bind(&Servo2Node::doTorqueEnable, this, _1, _2));
  torque_disable_service = node->create_service<Trigger>(topic_prefix + "/setTorqueDisable",
                                                         std::bind(&Servo2Node::doTorqueDisable, this, _1, _2));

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

    if (mode == 1) mode = 2;
    createModeInterfaces();

    safety_timer = node->create_wall_timer(std::chrono::milliseconds(safety_interval.load()), [] {});
    overload_timer = node->create_wall_timer(std::chrono::milliseconds(10), [] {});
    fixed_timer = node->create_wall_timer(std::chrono::milliseconds(1000), [this] { FixedTimerCallback(); });
    web_timer = node->create_wall_timer(std::chrono::milliseconds(40), [this] { WebGUITimerCallback(); });
    ReCreateDynamicTimers();

    if (start_threads) startThreads();
  } catch (...) {
    stopReloadThread();
    stopThreads();
    if (bridge) bridge->shutdown();
    korva_servo::SignalStop::disarm();
    instance = nullptr;
    throw;
  }
  log_manager->ROSINFO("NUV Servo2 Ready. NUV Version: " + version);
}

Servo2Node::~Servo2Node() {
  stopReloadThread();
  stopThreads();
  if (bridge) bridge->shutdown();
  // A drive left at its last set-point would run unsupervised.
  if (gim.socketFd() >= 0) EMSStop();
  korva_servo::SignalStop::disarm();
  instance = nullptr;
  gim.gmCloseCan();
}

void Servo2Node::readParameters() {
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

void Servo2Node::createModeInterfaces() {
  const rclcpp::QoS qos(10);
  const std::string line = modeLine(mode);
  auto subscribe = [&](const char* leaf, void (Servo2Node::*callback)(const std_msgs::msg::Float32::SharedPtr)) {
    return node->create_subscription<std_msgs::msg::Float32>(
        topic_prefix + leaf, qos, [this, callback](const std_msgs::msg::Float32::SharedPtr msg) { (this->*callback)(msg); });
  };
  switch (mode) {
    case 2:
      log_manager->ROSINFO(line);
      position_controller = std::make_shared<KRVPositionControl>(position_params_path, node, log_manager);
      goal_position_subscription = subscribe("/goal/position", &Servo2Node::callbackJGoalPosition);
      break;
    case 3:
    case 5:
      log_manager->ROSINFO(line);
      velocity_controller = std::make_shared<KRVVelocityControl>(velocity_params_path, node, log_manager);
      goal_velocity_subscription = subscribe("/goal/velocity", &Servo2Node::callbackJGoalVelocity);
      break;
    case 4:
      jitter_buffer = std::make_shared<JitterBuffer>(100, 0.0f);
      log_manager->ROSINFO(line);
      position_controller = std::make_shared<KRVPositionControl>(position_params_path, node, log_manager);
      goal_position_subscription = subscribe("/goal/position", &Servo2Node::callbackJGoalPosition);
      break;
    default:
      log_manager->ROSERROR(line);
      break;
  }
}

void Servo2Node::startThreads() {
  // Creation failures are only logged: the node still serves telemetry and the browser.
  auto start = [this](std::thread& thread, void* (*body)(void*), const char* what, const char* ok) {
    const auto rt = korva::realtime::startThread(thread, [this, body] { body(this); });
    if (!rt.created) {
      log_manager->ROSERROR(std::string(what) + rt.describe());
      return;
    }
    if (!rt.realtime) log_manager->ROSWARN(std::string(what) + rt.describe());
    log_manager->ROSINFO(ok);
  };
  start(rt_thread, &Servo2Node::mainRTLoop, "Error creating main PID thread: ", "Servo RT main thread ready");
  if (mode == 4) {
    start(trajectory_thread, &Servo2Node::mainRTTrajectoryLoop, "Error creating trajectory thread: ",
          "Servo RT trajectory thread ready");
  }
  connection_thread = std::thread([this] { gmConnectionLoop(); });
}

void Servo2Node::stopThreads() {
  stop_threads = true;
  for (std::thread* t : {&rt_thread, &trajectory_thread, &connection_thread}) {
    if (!t->joinable()) continue;
    try {
      t->join();
    } catch (const std::exception&) {
      std::cout << "Error joining thread" << std::endl;
    }
  }
}

bool Servo2Node::pause(std::chrono::milliseconds ms) {
  const auto end = std::chrono::steady_clock::now() + ms;
  while (!stop_threads) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
  return false;
}

void Servo2Node::paramReload() {
  readParameters();
  ReCreateDynamicTimers();
  std::cout << "ACTNODE Param Reload" << std::endl;
}

void Servo2Node::ReCreateDynamicTimers() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  const int publish = publish_frequency;
  if (publish < 1) {
    log_manager->ROSWARN("publish_frequency " + std::to_string(publish) + " is below 1: the publish timer stays as it was");
  } else {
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

void Servo2Node::FixedTimerCallback() {
  loops_per_second = loop_count.exchange(0);
  if (mode == 4 && jitter_buffer) jitter_buffer->display();
}

void Servo2Node::callbackJGoalPosition(const std_msgs::msg::Float32::SharedPtr msg) {
  if (web_control || !ready) return;
  if (mode == 4 && jitter_buffer) {
    jitter_buffer->push(msg->data);
    return;
  }
  goal = msg->data;
  std::cout << "New ROS Position Command " << msg->data << std::endl;
}

void Servo2Node::callbackJGoalVelocity(const std_msgs::msg::Float32::SharedPtr msg) {
  if (web_control || !ready) return;
  goal = msg->data;
  if (mode == 5) torque_mode = msg->data != 0.0f ? kTorqueOn : kTorqueOff;
}
