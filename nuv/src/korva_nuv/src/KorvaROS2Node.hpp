#pragma once
// Base of every device program's node class: who the board is, where its configuration lies,
// the ROS 2 node, the log manager and (for most programs) the parameter manager.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "korva_common.hpp"
#include "korva_failure_log.hpp"

class KorvaROS2Node {
 public:
  KorvaROS2Node(std::string config_dir, std::string program_name, std::string device_word);
  virtual ~KorvaROS2Node();
  KorvaROS2Node(const KorvaROS2Node&) = delete;
  KorvaROS2Node& operator=(const KorvaROS2Node&) = delete;

  // Runs a fixed command line through the shell and returns its standard output. Only for
  // texts the program made itself: values from outside go through the argument-list form.
  // Either form's child gets only the standard streams, none of the node's sockets or files.
  static std::string exec(const char* cmd);
  // Starts the program directly (no shell; PATH is searched when it has no '/'), arguments as
  // given, and returns its standard output.
  static std::string exec(const std::string& program, const std::vector<std::string>& args);

  static std::string ltrim(const std::string& s);
  static std::string rtrim(const std::string& s);
  static std::string trim(const std::string& s);
  static void osMsSleep(int milliseconds);
  static void toggleQOS(std::string choice);

  // The exit status of a program whose node threw while it was being constructed. A stop signal
  // that shut ROS 2 down meanwhile made the start give up: that is a stop, status 0. Anything
  // else is a failure: the reason is printed and the status is 1 (the service manager starts
  // the program again).
  static int startFailureStatus(const std::exception& e);
  void getInterfaceType();

  // Ends the base parameter manager's reload thread; a device class calls it at the start of
  // its destructor (with its own managers' stopReloadThread) so no reload runs on a
  // half-destroyed object.
  void stopReloadThread();

  // The version the program was built as (the package version).
  static const char* builtVersion();
  std::string version = builtVersion();
  std::string frame_id;
  std::string name_space;
  std::string serial_number;
  std::string device_type;
  std::string hardware_source = "SDCARD";
  YAML::Node launch_config;
  std::string launch_config_path;
  std::string calib_config_path;
  YAML::Node calib_config;
  std::string launch_param_path;
  std::string launch_param_text;
  std::atomic<bool> params_requested{false};
  bool pd = true;
  int32_t profile = 1;
  int mode = 0;  // launch mode; each program fills it from its own launch configuration
  std::atomic<bool> stop_threads{false};
  std::shared_ptr<rclcpp::Node> node;
  std::shared_ptr<KorvaCommon::KorvaParameterManager> parameter_manager;
  std::shared_ptr<KorvaCommon::KorvaLogManager> log_manager;
  std::shared_ptr<KorvaCommon::KorvaSystemInterface> system_interface;
  std::string whitespace = " \n\r\t\f\v";

  static std::string publisher_qos;
  static rclcpp::QoS qos_profile_;
  static std::string interface_type;

 protected:
  // What the device programs' constructors, loops and destructors share.

  // Reads config_dir/<device type>/file into launch_config; a missing file throws, which ends
  // the program.
  void loadLaunchConfig(const std::string& config_dir, const std::string& file);
  // One key of the launch configuration's node map; the YAML error alone does not say which.
  template <class T>
  T launchKey(const std::string& key) const {
    try {
      return launch_config["node"][key].as<T>();
    } catch (const YAML::Exception& e) {
      throw std::runtime_error(launch_config_path + ": node." + key + ": " + e.what());
    }
  }
  // Hooks reload into the parameter manager (when there is one), loads the stored parameters and
  // applies them once.
  void startParameters(std::function<void()> reload);
  // The start-up block of configuration and parameters; own writes the program's lines after
  // the node's own (name space, frame, mode).
  void printConfig(const std::function<void(std::ostream&)>& own) const;
  // Takes "frequency" when it is at least 1 (the loops divide by it); otherwise warns and keeps
  // the working value.
  void reloadFrequency(std::atomic<int>& frequency);
  // Where a program's repeated-failure logs write: standard error and the log (a failure as an
  // error, its end as information).
  KorvaCommon::RepeatedFailureLog::Sink failureLogSink();

  // Sleeps up to the given time; false once the node is stopping.
  bool pause(int ms) { return pause(std::chrono::milliseconds(ms)); }
  bool pause(std::chrono::nanoseconds duration);
  // Ends the reload thread, sets stop_threads and wakes every pause(); the caller then shuts its
  // bridge and joins its threads.
  void requestStop();

 private:
  // The shared launch configuration; an unreadable one is set aside and the factory copy used.
  YAML::Node loadSharedLaunchConfig(const std::string& config_dir);

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
};
