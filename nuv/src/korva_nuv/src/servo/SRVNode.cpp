// Construction and the stop of the servo node.
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "ACT/ACT.hpp"
#include "SRVNode.hpp"
#include "korva_signal_stop.hpp"
#include "korva_realtime.hpp"

// Builds the servo node step by step and takes it apart again. The PWM period and the launch file
// come first, because the profile, the mode and the pd flag read there choose the parameter files
// and the hardware section that configureServo turns into motor settings and one output thread per
// motor. Topics, the signal stop, timers and the web server follow, and the control threads start
// after them, since their loops use what was built before. On the way down stop_threads ends those
// loops before EMSStop sets the motors to zero, and motor_lanes outlives the signal stop, which
// writes through it.
std::atomic<ServoNode*> ServoNode::instance{nullptr};

namespace {

// The kernel gives this period in nanoseconds; configureServo takes it as the resolution of each
// motor.
const char* const kPwmPeriodFile = "/sys/class/pwm/pwmchip0/pwm0/period";

}  // namespace

int ServoNode::readPWMPeriod(const std::string& path) {
  std::ifstream file(korva::hostio::path(path));
  if (!file.is_open()) {
    std::cerr << "Failed to open the file: " << path << std::endl;
    return -1;
  }
  int period = -1;
  file >> period;
  // A failed extraction can leave 0 or a clamped limit in period, so the stream state decides and
  // not the value.
  return file.fail() ? -1 : period;
}

ServoNode::ServoNode(std::string config_dir, std::string node_name)
    : ServoNodeBase(config_dir, std::move(node_name), "servo") {
  pwm_period = readPWMPeriod(kPwmPeriodFile);
  if (pwm_period == -1) throw std::runtime_error("ServoNode: pwm_period != -1 failed");

  launch_config_path = config_dir + device_type + "/launch_config_servo.yaml";
  // Sets profile, which the next path needs, and the mode and pd that later steps branch on.
  loadLaunchConfig();

  loadParameters(config_dir + device_type + "/" + std::to_string(profile) + "/launch_param_servo.yaml");
  printConfiguration();

  // Must stand before topics are created: createPwmInterfaces, for one, appends "/pwm" to it.
  topic_prefix = "/korva/" + device_type + "/" + name_space;
  configureServo();
  zero_group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  createTopicsAndServices(zero_group);

  // From here on threads run: a failure must stop them again before the exception leaves.
  try {
    system_io = std::make_shared<KorvaIO::SYS::SystemIO>();
    KorvaIO::VoidResponse io_response;
    system_io->Init(KorvaIO::SYS::SystemIO_Config::Default(), io_response);

    instance = this;
    korva::SignalStop::start();
    // The action captures this and uses motor_lanes, so both ways out call SignalStop::shutdown
    // before the lanes are reset.
    korva::SignalStop::arm([this](int signal) {
      signalStop(signal);
      return signal;
    });
    registerSignalHandlers();

    createModeInterfaces();
    // The first loopPass takes loop_dt from here; otherwise it would span the time since the
    // clock's epoch.
    last_loop_time = Clock::now();

    // The watchdog and the overload check run on the encoder watch, beside the executor.
    createTimers({}, {});
    // Only now: the browser's thread reads the mode's controller and buffer.
    startWebServer("Servo", "servo");

    startControlThreads();

    if (startup_torque_enable) {
      log_manager->ROSINFO("startup_torque_enable is activated");
      // Cleared before the write: writeMotor packs the torque choice into the command, and the
      // motor's thread drops the torque while torque_off is set.
      torque_off = false;
      sendMotor(0.0f);
    }
  } catch (...) {
    // A constructor that throws never reaches the destructor, and destroying a std::thread that is
    // still joinable ends the process, so the threads are joined here.
    stopReloadThread();
    stopControlThreads();
    if (bridge) bridge->shutdown();
    joinZeroThread();
    korva::SignalStop::shutdown();
    instance = nullptr;
    motor_lanes.reset();
    throw;
  }
  log_manager->ROSINFO("NUV Servo Ready. NUV Version [Silent / Timer / Break / Real-Time]: " + version);
}

ServoNode::~ServoNode() {
  // No reload may touch the timers while they go.
  stopReloadThread();
  // With the loop and the watch joined, neither can send a drive command after the zero that
  // EMSStop writes.
  stopControlThreads();
  if (bridge) bridge->shutdown();
  // The motors stop before the device is released, on every way out.
  if (servo) EMSStop();
  // A zero under way holds the encoder: the device goes once it has ended.
  joinZeroThread();
  korva::SignalStop::shutdown();
  instance = nullptr;
  // Before the members the motors' threads use.
  motor_lanes.reset();
}

void ServoNode::loadLaunchConfig() {
  std::cout << "In Servo " << launch_config_path << std::endl;
  launch_config = KorvaCommon::loadYamlFile(korva::hostio::path(launch_config_path));
  std::cout << "In Servo after YAML" << launch_config_path << std::endl;
  // Mode 1 takes the PWM topic, 2 and 4 run the position controller, 3 and 5 the velocity
  // controller. Mode 4 also plays the trajectory buffer, and 5 releases the torque at a zero goal.
  // A missing or unconvertible key throws here, before the device is set up.
  mode = launch_config["node"]["mode"].as<int>();
  pd = launch_config["node"]["pd"].as<bool>();
  profile = launch_config["node"]["profile"].as<int>();
  std::cout << "In Servo befor param manager" << launch_config_path << std::endl;
}

void ServoNode::configureServo() {
  KorvaIO::ACT::Servo_Config config = KorvaIO::ACT::Servo_Config::Default();
  KorvaIO::ACT::Factory factory;
  std::unique_ptr<KorvaIO::ACT::Base> device = factory.Create(KorvaIO::ACT::Devices::Servo);
  auto* raw = dynamic_cast<KorvaIO::ACT::Servo*>(device.get());
  if (!raw) throw std::runtime_error("ServoNode: the actuator factory has no servo");
  // Ownership moves only after the cast has succeeded; on the throw above, device still owns the
  // object and deletes it.
  device.release();
  servo.reset(raw);
  std::cout << "PD Motor: " << (pd ? 1 : 0) << std::endl;

  // Profile 3 with pd set gives /opt/korva/config/current/servo/3/12v/.
  setControllerPaths(servo_config_dir + std::to_string(profile) + (pd ? "/12v/" : "/5v/"));
  std::cout << "position control params: " << position_params_path << std::endl;
  std::cout << "velocity control params: " << velocity_params_path << std::endl;

  const char* section_name = pd ? "servo_12v" : "servo_5v";
  const YAML::Node section = launch_config[section_name];
  if (!section || !section.IsMap()) {
    throw std::runtime_error("ServoNode: no section " + std::string(section_name) + " in " + launch_config_path);
  }
  safety_interval = section["safety_interval"].as<int>();
  // This copy sets the watchdog's period, the longest encoder silence and the longest read that
  // loopPass accepts.
  watch_interval_ms = safety_interval;
  config.mag.i2c_bus = section["sensor"]["hw_path"].as<std::string>();
  config.mag.set_zero_at_init = false;
  config.mag.clockwise = true;
  config.mag.angle_unit = 3;
  config.mag.average_unit = 3;
  config.mag.average_length = 5;
  // Only motors from the launch file may remain: the list's size sets the number of lanes, and a
  // motor's place in it is the index writeMotorLane passes to the device. Failure messages count
  // from 1, so M0 below is motor 1 there.
  config.motors.clear();
  const YAML::Node motors = section["motors"];
  for (std::size_t j = 0; j < motors.size(); ++j) {
    const YAML::Node m = motors[j];
    KorvaIO::ACT::MotorSettings motor;
    motor.pwm_chip_id = m["pwm_chip_id"].as<int>();
    motor.pwm_a_id = m["pwm_a_id"].as<int>();
    motor.pwm_b_id = m["pwm_b_id"].as<int>();
    motor.pwm_resolution = pwm_period;
    // The file holds a fraction of the period: 0.8 with a period of 50000 gives 40000.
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
  if (!response.info.empty()) log_manager->ROSWARN(response.info);
  // Each motor on a thread of its own, at the control loop's priority.
  motor_lanes = std::make_unique<korva::OutputLanes>(
      config.motors.size(), [this](std::size_t i) { return writeMotorLane(i); },
      [](std::thread& thread, std::function<void()> body) { korva::realtime::startThread(thread, std::move(body)); });
  // Unlike a failed Init, a failed ping is only reported and construction goes on.
  if (!servo->Ping(response)) {
    std::cerr << "Servo ping FAILED: " << response.message << std::endl;
    log_manager->ROSERROR(response.message);
  }
}

void ServoNode::createPwmInterfaces() {
  // The subscription exists whatever the sender's right to drive: PWMCallback writes only in mode
  // 1, without browser control and while overload_count is not -1.
  pwm_subscription = node->create_subscription<std_msgs::msg::Float32>(
      topic_prefix + "/pwm", rclcpp::QoS(10), [this](const std_msgs::msg::Float32::SharedPtr msg) { PWMCallback(msg); });
}

void ServoNode::startControlThreads() {
  auto start = [this](std::thread& thread, void* (*body)(void*), const char* what) {
    // body is captured by value because the thread runs on after this call has returned.
    const auto rt = korva::realtime::startThread(thread, [this, body] { body(this); });
    if (!rt.created) {
      log_manager->ROSERROR(std::string(what) + rt.describe());
      throw std::runtime_error(std::string(what) + rt.describe());
    }
    // A thread that runs without real-time priority is accepted with a warning; only one that was
    // not created aborts the start.
    if (!rt.realtime) log_manager->ROSWARN(std::string(what) + rt.describe());
  };
  // The silence before the first reading counts from here.
  last_reading = Clock::now().time_since_epoch().count();
  start(rt_thread, &ServoNode::mainRTLoop, "Error creating main PID thread: ");
  log_manager->ROSINFO("Servo RT main thread ready");
  // Beside the loop, so that a read that never ends cannot keep the motors driven.
  start(encoder_watch_thread, &ServoNode::encoderWatchLoop, "Error creating encoder watch thread: ");
  if (mode == 4) {
    start(trajectory_thread, &ServoNode::mainRTTrajectoryLoop, "Error creating trajectory thread: ");
    log_manager->ROSINFO("Servo RT trajectory thread ready");
  }
}

void ServoNode::stopControlThreads() {
  // Set before the joins, since the loops end only when they see it. A join can still wait for an
  // encoder read under way.
  stop_threads = true;
  joinControlThreads();
  // The constructor's failure path may come here before the watch was started, and joining a
  // thread that never ran would throw.
  if (encoder_watch_thread.joinable()) encoder_watch_thread.join();
}
