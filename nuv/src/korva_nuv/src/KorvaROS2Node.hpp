#pragma once
// Base of every device program's node class: who the board is, where its configuration lies,
// the ROS 2 node, the log manager and (for most programs) the parameter manager.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "korva_common.hpp"

class KorvaROS2Node {
 public:
  KorvaROS2Node(std::string config_dir, std::string program_name, std::string device_word);
  virtual ~KorvaROS2Node();
  KorvaROS2Node(const KorvaROS2Node&) = delete;
  KorvaROS2Node& operator=(const KorvaROS2Node&) = delete;

  // Runs a fixed command line through the shell and returns its standard output. Only for
  // texts the program made itself: values from outside go through the argument-list form.
  static std::string exec(const char* cmd);
  // Starts the program directly (no shell; PATH is searched when it has no '/'), arguments as
  // given, and returns its standard output.
  static std::string exec(const std::string& program, const std::vector<std::string>& args);

  static std::string ltrim(const std::string& s);
  static std::string rtrim(const std::string& s);
  static std::string trim(const std::string& s);
  static void osMsSleep(int milliseconds);
  static void toggleQOS(std::string choice);
  void getInterfaceType();

  // Ends the base parameter manager's reload thread; a device class calls it at the start of
  // its destructor (with its own managers' stopReloadThread) so no reload runs on a
  // half-destroyed object.
  void stopReloadThread();

  std::string version = "3.4.0";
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
};
