// Construction, goals and the stop of the servo2 node.
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "SRV2Node.hpp"
#include "korva_signal_stop.hpp"
#include "korva_realtime.hpp"

std::atomic<int> Servo2Node::logic_state{0};
std::atomic<int> Servo2Node::fault_code{0};
std::atomic<bool> Servo2Node::first_time_set_torque{false};
std::atomic<int> Servo2Node::torque_mode{kTorqueOff};
std::atomic<bool> Servo2Node::ready{false};
std::atomic<Servo2Node*> Servo2Node::instance{nullptr};

Servo2Node::Servo2Node(std::string config_dir, std::string node_name, bool start_threads)
    : ServoNodeBase(config_dir, std::move(node_name), "servo2"),
      gim([this](const std::string& e) { log_manager->ROSERROR(e); }, nullptr,
          [this](std::chrono::milliseconds ms) {
            if (drive_pauses) std::this_thread::sleep_for(ms);
          }) {
  launch_config_path = config_dir + device_type + "/launch_config_servo2.yaml";
  std::cout << "In Servo2: " << launch_config_path << std::endl;
  launch_config = KorvaCommon::loadYamlFile(korva::hostio::path(launch_config_path));
  mode = launch_config["node"]["mode"].as<int>();
  pd = launch_config["node"]["pd"].as<bool>();
  profile = launch_config["node"]["profile"].as<int>();
  std::cout << "In Servo2 befor param manager" << launch_config_path << std::endl;

  loadParameters(config_dir + device_type + "/" + std::to_string(profile) + "/launch_param_servo2.yaml");
  printConfiguration();

  topic_prefix = "/korva/" + device_type + "/" + name_space;
  // The drive has its own supply: the controller files always come from the 12 V folder.
  setControllerPaths(servo_config_dir + std::to_string(profile) + "/12v/");
  std::cout << "position control params path: " << position_params_path << std::endl;
  std::cout << "velocity control params path: " << velocity_params_path << std::endl;
  createTopicsAndServices();

  // From here on threads run: a failure must stop them again before the exception leaves.
  try {
    system_io = std::make_shared<KorvaIO::SYS::SystemIO>();
    KorvaIO::VoidResponse io_response;
    system_io->Init(KorvaIO::SYS::SystemIO_Config::Default(), io_response);

    instance = this;
    korva::SignalStop::start();
    korva::SignalStop::arm([this](int signal) { return signalStop(signal); });
    registerSignalHandlers();

    if (mode == 1) mode = 2;
    createModeInterfaces();

    // No overload supervision and no command watchdog here: both timers tick empty.
    createTimers([] {}, [] {});
    // Only now: the browser's thread reads the mode and the mode's controller and buffer.
    startWebServer("Servo 2", "servo2");

    if (start_threads) startThreads();
  } catch (...) {
    stopReloadThread();
    stopThreads();
    if (bridge) bridge->shutdown();
    korva::SignalStop::shutdown();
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
  korva::SignalStop::shutdown();
  instance = nullptr;
  gim.gmCloseCan();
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
  joinControlThreads();
  if (connection_thread.joinable()) connection_thread.join();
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

void Servo2Node::callbackJGoalPosition(const std_msgs::msg::Float32::SharedPtr msg) {
  if (web_control || !ready) return;
  if (!finiteGoal(msg->data, topic_prefix + "/goal/position")) return;
  takePositionGoal(msg->data);
  if (mode != 4) std::cout << "New ROS Position Command " << msg->data << std::endl;
}

void Servo2Node::takePositionGoal(float g) {
  goal_hold.take(g, goal, mode == 4 ? jitter_buffer.get() : nullptr);
}

void Servo2Node::callbackJGoalVelocity(const std_msgs::msg::Float32::SharedPtr msg) {
  if (web_control || !ready) return;
  // Before the wheel rule: NaN is "not 0.0" and would switch the torque on.
  if (!finiteGoal(msg->data, topic_prefix + "/goal/velocity")) return;
  goal = msg->data;
  if (mode == 5) wheelGoal(msg->data);
}
