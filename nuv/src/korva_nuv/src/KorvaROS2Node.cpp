#include "KorvaROS2Node.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <korva/hostio.hpp>

std::string KorvaROS2Node::publisher_qos = "besteffort";
rclcpp::QoS KorvaROS2Node::qos_profile_ = rclcpp::SystemDefaultsQoS();
std::string KorvaROS2Node::interface_type = "m7-max";

namespace {
const char* const kWhitespace = " \n\r\t\f\v";
}

KorvaROS2Node::KorvaROS2Node(std::string config_dir, std::string program_name, std::string device_word) {
  system_interface = std::make_shared<KorvaCommon::KorvaSystemInterface>(hardware_source);
  system_interface->loadHardwareInfo(serial_number, device_type);
  if (device_type.empty()) device_type = "unknown";

  launch_param_path = KorvaCommon::parameterFilePath(config_dir, device_type, device_word);
  launch_config_path = config_dir + "manager/launch_config_manager.yaml";
  std::cout << launch_param_path << std::endl;
  std::cout << launch_config_path << std::endl;

  std::ifstream param_file(korva::hostio::path(launch_param_path));
  if (param_file.is_open()) {
    std::stringstream text;
    text << param_file.rdbuf();
    launch_param_text = text.str();
  } else {
    std::cerr << "Error: Unable to open file " << launch_param_path << std::endl;
  }

  launch_config = YAML::LoadFile(korva::hostio::path(launch_config_path));
  name_space = launch_config["node"]["name_space"].as<std::string>();
  frame_id = launch_config["node"]["frame_id"].as<std::string>();

  const std::string log_path = "/opt/korva/log/" + program_name + ".txt";
  name_space = KorvaCommon::defaultNameSpace(name_space, device_type, serial_number);
  const std::string node_name = KorvaCommon::rosNodeName(device_type, name_space, program_name);
  std::cout << launch_param_path << std::endl;

  node = std::make_shared<rclcpp::Node>(node_name);
  log_manager = std::make_shared<KorvaCommon::KorvaLogManager>(node, log_path);

  std::cout << "Before parameter manager make shared" << std::endl;
  if (KorvaCommon::buildsOwnParameterManager(device_type, device_word)) {
    std::cout << "Skip" << std::endl;
  } else {
    parameter_manager = std::make_shared<KorvaCommon::KorvaParameterManager>(node, log_manager, launch_param_path);
  }
  getInterfaceType();
}

KorvaROS2Node::~KorvaROS2Node() { stopReloadThread(); }

void KorvaROS2Node::stopReloadThread() {
  if (parameter_manager) parameter_manager->stopReloadThread();
}

std::string KorvaROS2Node::exec(const char* cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd, "r"), pclose);
  if (!pipe) throw std::runtime_error("popen() failed!");
  std::string result;
  char buffer[128];
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) result += buffer;
  return result;
}

std::string KorvaROS2Node::exec(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("popen() failed!");
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("popen() failed!");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(fds[1], STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string result;
  char buffer[128];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::string KorvaROS2Node::ltrim(const std::string& s) {
  const auto start = s.find_first_not_of(kWhitespace);
  return start == std::string::npos ? std::string() : s.substr(start);
}

std::string KorvaROS2Node::rtrim(const std::string& s) {
  const auto end = s.find_last_not_of(kWhitespace);
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string KorvaROS2Node::trim(const std::string& s) { return rtrim(ltrim(s)); }

void KorvaROS2Node::osMsSleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void KorvaROS2Node::toggleQOS(std::string choice) {
  if (choice == "reliable") {
    qos_profile_ = rclcpp::QoS(rclcpp::KeepLast(10), rmw_qos_profile_default).reliable();
  } else if (choice == "besteffort") {
    qos_profile_ = rclcpp::QoS(rclcpp::KeepLast(2), rmw_qos_profile_default).best_effort();
  }
}

void KorvaROS2Node::loadLaunchConfig(const std::string& config_dir, const std::string& file) {
  launch_config_path = config_dir + device_type + "/" + file;
  launch_config = YAML::LoadFile(korva::hostio::path(launch_config_path));
}

void KorvaROS2Node::startParameters(std::function<void()> reload) {
  if (parameter_manager) {
    parameter_manager->reload_callback = reload;
    parameter_manager->loadParams();
  }
  reload();
}

void KorvaROS2Node::printConfig(const std::function<void(std::ostream&)>& own) const {
  std::cout << "====== Config and Params =====\n"
            << "c_name_space: " << name_space << "\n"
            << "c_frame_id: " << frame_id << "\n"
            << "c_mode: " << mode << "\n";
  own(std::cout);
  std::cout << "==============================" << std::endl;
}

void KorvaROS2Node::reloadFrequency(std::atomic<int>& frequency) {
  int value = frequency;
  if (!node->get_parameter("frequency", value)) return;
  if (value < 1) {
    log_manager->ROSWARN("frequency " + std::to_string(value) + " is below 1, keeping " +
                         std::to_string(frequency.load()));
    return;
  }
  frequency = value;
}

bool KorvaROS2Node::pause(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, duration, [this] { return stop_threads.load(); });
}

void KorvaROS2Node::requestStop() {
  stopReloadThread();
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_threads = true;
  }
  stop_cv_.notify_all();
}

void KorvaROS2Node::getInterfaceType() {
  const std::string out = exec("ifconfig");
  interface_type = out.find("eth0") != std::string::npos ? "k4-max" : "m7-max";
}
