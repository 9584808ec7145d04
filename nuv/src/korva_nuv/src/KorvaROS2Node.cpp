/*
 * Brings up what a robot program shares: hardware identity, launch configuration, ROS node,
 * logging and parameters. The constructor runs in a fixed order, as the serial number and device
 * type decide the file paths and names the later steps use. A program then calls startParameters
 * to run its reload function for the first time, and its loops wait in pause until requestStop
 * ends them. The QoS profile and interface type are static, so one value serves the whole process.
 */
#include "KorvaROS2Node.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <korva/hostio.hpp>
#include <process.hpp>

std::string KorvaROS2Node::publisher_qos = "besteffort";
rclcpp::QoS KorvaROS2Node::qos_profile_ = rclcpp::SystemDefaultsQoS();
std::string KorvaROS2Node::interface_type = "m7-max";

namespace {
const char* const kWhitespace = " \n\r\t\f\v";
}

KorvaROS2Node::KorvaROS2Node(std::string config_dir, std::string program_name, std::string device_word) {
  system_interface = std::make_shared<KorvaCommon::KorvaSystemInterface>(hardware_source);
  system_interface->loadHardwareInfo(serial_number, device_type);
  // Set before the paths and the node name are built, so none of them gets an empty device type.
  if (device_type.empty()) device_type = "unknown";

  launch_param_path = KorvaCommon::parameterFilePath(config_dir, device_type, device_word);
  // Joined without a separator: config_dir must end in a slash. loadSharedLaunchConfig reads this
  // member, so it is set before that call.
  launch_config_path = config_dir + "manager/launch_config_manager.yaml";
  std::cout << launch_param_path << std::endl;
  std::cout << launch_config_path << std::endl;

  std::string reason;
  // A failed read is only reported and construction goes on, unlike the launch configuration
  // below, whose failure can throw.
  const int param_error =
      korva::hostio::readStartFile(launch_param_path, korva::hostio::kYamlFileLimit, launch_param_text, &reason);
  if (param_error == ENOENT) {
    std::cerr << "Error: Unable to open file " << launch_param_path << std::endl;
  } else if (param_error != 0) {
    std::cerr << "Error: Unable to read file " << reason << std::endl;
  }

  launch_config = loadSharedLaunchConfig(config_dir);
  // A missing key throws here and ends construction before any node exists.
  name_space = launch_config["node"]["name_space"].as<std::string>();
  frame_id = launch_config["node"]["frame_id"].as<std::string>();

  const std::string log_path = "/opt/korva/log/" + program_name + ".txt";
  // The node name is built from the namespace this returns, not from the raw one in the file.
  name_space = KorvaCommon::defaultNameSpace(name_space, device_type, serial_number);
  const std::string node_name = KorvaCommon::rosNodeName(device_type, name_space, program_name);
  std::cout << launch_param_path << std::endl;

  node = std::make_shared<rclcpp::Node>(node_name);
  log_manager = std::make_shared<KorvaCommon::KorvaLogManager>(node, log_path);

  std::cout << "Before parameter manager make shared" << std::endl;
  // parameter_manager stays null in this case, so each later use in this class tests it first.
  if (KorvaCommon::buildsOwnParameterManager(device_type, device_word)) {
    std::cout << "Skip" << std::endl;
  } else {
    parameter_manager = std::make_shared<KorvaCommon::KorvaParameterManager>(node, log_manager, launch_param_path);
  }
  getInterfaceType();
}

namespace {

// ".../config/current/" -> ".../config/default/": where the package keeps the factory copies.
std::string factoryFolderOf(const std::string& config_dir) {
  // Trailing slashes go first: otherwise the last slash found would be the final one, and
  // ".../current/" would give ".../current/default/". A name without any slash gives just
  // "default/".
  std::string folder = config_dir;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  const auto slash = folder.find_last_of('/');
  return (slash == std::string::npos ? std::string() : folder.substr(0, slash + 1)) + "default/";
}

}  // namespace

YAML::Node KorvaROS2Node::loadSharedLaunchConfig(const std::string& config_dir) {
  const std::string host_path = korva::hostio::path(launch_config_path);
  // Only an unreadable file leads to the factory copy; other exceptions, such as one for malformed
  // YAML, pass to the caller.
  try {
    return KorvaCommon::loadYamlFile(host_path);
  } catch (const KorvaCommon::UnreadableFile& e) {
    // Every program reads this file: one that cannot be read (a card error, a folder or a FIFO
    // in its place, a runaway size) would keep the whole board down. What stands there is kept
    // beside it, and the programs run on the factory copy, which takes its place.
    const std::string factory = factoryFolderOf(config_dir) + "manager/launch_config_manager.yaml";
    std::string text, reason;
    if (korva::hostio::readStartFile(factory, korva::hostio::kYamlFileLimit, text, &reason) != 0) {
      throw std::runtime_error(std::string(e.what()) + "; its factory copy " + reason);
    }
    // Parsed before anything on disk is touched: a malformed factory copy throws here and leaves
    // the host file where it was.
    YAML::Node tree = YAML::Load(text);
    const auto aside = korva::hostio::setAsideAt(host_path, launch_config_path);
    std::string note = aside.note;
    // Without a kept original nothing is written to its path, so its content is not lost.
    if (!aside.kept) {
      note += ", read around it";
    } else {
      // A failed write only lengthens the note, since the tree to run on is already in memory.
      try {
        korva::hostio::replaceFileAtomically(host_path, text, -1, launch_config_path);
        note += ", the factory copy put in its place";
      } catch (const std::exception& failed) {
        note += std::string("; the factory copy not put in its place: ") + failed.what();
      }
    }
    std::cerr << "Launch configuration " << e.what() << "; " << note << "; running on the factory copy " << factory
              << std::endl;
    return tree;
  }
}

KorvaROS2Node::~KorvaROS2Node() { stopReloadThread(); }

void KorvaROS2Node::stopReloadThread() {
  if (parameter_manager) parameter_manager->stopReloadThread();
}

namespace {

// The child gets only its standard streams: none of the node's DDS sockets or files.
std::string runForOutput(const std::vector<std::string>& argv) {
  std::string result;
  // The callback appends to result by reference, so result has to outlive the child.
  TinyProcessLib::Process child(argv, std::string(), [&result](const char* bytes, std::size_t n) {
    result.append(bytes, n);
  });
  if (child.get_id() < 0) throw std::runtime_error("popen() failed!");
  // Waits for the child to end before result is returned. The status itself is dropped: a failing
  // command gives whatever it printed, perhaps nothing.
  child.get_exit_status();
  return result;
}

}  // namespace

std::string KorvaROS2Node::exec(const char* cmd) { return runForOutput({"/bin/sh", "-c", cmd}); }

// No shell is involved, so spaces, quotes and wildcards in args reach the program unchanged,
// unlike in the overload above.
std::string KorvaROS2Node::exec(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return runForOutput(argv);
}

std::string KorvaROS2Node::ltrim(const std::string& s) {
  const auto start = s.find_first_not_of(kWhitespace);
  // Text of whitespace alone has no start; substr would throw on npos, so it gives an empty
  // string.
  return start == std::string::npos ? std::string() : s.substr(start);
}

std::string KorvaROS2Node::rtrim(const std::string& s) {
  const auto end = s.find_last_not_of(kWhitespace);
  // The position is an index and substr takes a length, hence the 1: for "ab \n" end is 1 and two
  // characters are kept.
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string KorvaROS2Node::trim(const std::string& s) { return rtrim(ltrim(s)); }

void KorvaROS2Node::osMsSleep(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

const char* KorvaROS2Node::builtVersion() { return KORVA_VERSION; }

int KorvaROS2Node::startFailureStatus(const std::exception& e) {
  // An exception after ROS has shut down counts as a normal end: status 0 and no message.
  if (!rclcpp::ok()) return 0;
  std::cerr << e.what() << std::endl;
  return 1;
}

// Any other word leaves the profile as it was. KeepLast sets the depth, 10 or 2, in place of the
// default profile's own.
void KorvaROS2Node::toggleQOS(std::string choice) {
  if (choice == "reliable") {
    qos_profile_ = rclcpp::QoS(rclcpp::KeepLast(10), rmw_qos_profile_default).reliable();
  } else if (choice == "besteffort") {
    qos_profile_ = rclcpp::QoS(rclcpp::KeepLast(2), rmw_qos_profile_default).best_effort();
  }
}

void KorvaROS2Node::loadLaunchConfig(const std::string& config_dir, const std::string& file) {
  // Replaces the shared launch configuration and its path; name_space and frame_id keep the values
  // read in the constructor. There is no factory copy to fall back on here, so a failed load
  // throws.
  launch_config_path = config_dir + device_type + "/" + file;
  launch_config = KorvaCommon::loadYamlFile(korva::hostio::path(launch_config_path));
}

void KorvaROS2Node::startParameters(std::function<void()> reload) {
  if (parameter_manager) {
    // Installed before the load, so it is in place for whatever the load starts. The manager keeps
    // it, so what it captures must live until the reload thread has stopped.
    parameter_manager->reload_callback = reload;
    parameter_manager->loadParams();
  }
  // Runs with or without a manager, so the program's settings are applied once in either case.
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

KorvaCommon::RepeatedFailureLog::Sink KorvaROS2Node::failureLogSink() {
  // The sink holds this, so it must not be called after the node object is gone.
  return [this](const std::string& line, bool failing) {
    const std::string whole = line + "\n";  // one write: other threads' output cannot land inside it
    std::cerr.write(whole.data(), static_cast<std::streamsize>(whole.size())).flush();
    if (!log_manager) return;
    if (failing) log_manager->ROSERROR(line);
    else log_manager->ROSINFO(line);
  };
}

void KorvaROS2Node::reloadFrequency(std::atomic<int>& frequency) {
  int value = frequency;
  // False means the parameter is not set, and the frequency stays as it is. A value of 0 is
  // refused below with a warning, so a running 30 stays 30.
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
  // True after the full duration, false once a stop is requested, so a loop can use it as its
  // condition. The flag is tested before waiting, so an earlier stop returns at once, and a
  // spurious wakeup does not cut the pause short.
  return !stop_cv_.wait_for(lock, duration, [this] { return stop_threads.load(); });
}

void KorvaROS2Node::requestStop() {
  stopReloadThread();
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    // Set under the mutex: otherwise it could change between the test in pause and its wait, the
    // notification would be missed and the pause would last its full time.
    stop_threads = true;
  }
  stop_cv_.notify_all();
}

void KorvaROS2Node::getInterfaceType() {
  // If ifconfig is not installed, the shell still starts and the output is empty, which selects
  // m7-max.
  const std::string out = exec("ifconfig");
  interface_type = out.find("eth0") != std::string::npos ? "k4-max" : "m7-max";
}
