#include "W4KNode.hpp"

#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

namespace {
// One key of the launch configuration's node map; the YAML error alone does not say which.
template <class T>
T nodeKey(const YAML::Node& config, const std::string& key, const std::string& path) {
  try {
    return config["node"][key].as<T>();
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(path + ": node." + key + ": " + e.what());
  }
}
}  // namespace

W4KNode::W4KNode(std::string config_dir, std::string node_name)
    : KorvaROS2Node(config_dir, std::move(node_name), "w4k") {
  launch_config_path = config_dir + device_type + "/launch_config_w4k.yaml";
  launch_config = YAML::LoadFile(korva::hostio::path(launch_config_path));
  mode = nodeKey<int>(launch_config, "mode", launch_config_path);
  uart_path = nodeKey<std::string>(launch_config, "uart_path", launch_config_path);

  if (parameter_manager) {
    parameter_manager->reload_callback = [this] { paramReload(); };
    parameter_manager->loadParams();
  }
  paramReload();

  std::cout << "====== Config and Params =====" << std::endl;
  std::cout << "c_name_space: " << name_space << std::endl;
  std::cout << "c_frame_id: " << frame_id << std::endl;
  std::cout << "c_mode: " << mode << std::endl;
  std::cout << "c_uart_path: " << uart_path << std::endl;
  std::cout << "p_frequency: " << frequency << std::endl;
  std::cout << "==============================" << std::endl;

  navsat_publisher = node->create_publisher<sensor_msgs::msg::NavSatFix>(
      "korva/" + device_type + "/" + name_space + "/w4k", rclcpp::QoS(10));

  // No hooks: the browser is accepted, sent nothing, and its frames are ignored.
  bridge_ = std::make_shared<KorvaWebBridge>(KorvaWebBridgeConfig{web_port, "W4K", "W4K", web_rate}, stop_threads);
  bridge_->start();
  main_thread = std::make_shared<std::thread>(&W4KNode::threadMain, this);

  log_manager->ROSINFO("NUV W4K Ready. NUV Version: " + version);
}

W4KNode::~W4KNode() {
  stopReloadThread();
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_threads = true;
  }
  stop_cv_.notify_all();
  if (bridge_) bridge_->shutdown();
  if (main_thread && main_thread->joinable()) main_thread->join();
}

bool W4KNode::pause(int ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_threads.load(); });
}

void W4KNode::paramReload() {
  int value = frequency;
  if (!node->get_parameter("frequency", value)) return;
  if (value < 1) {
    // The loop divides by it; keep the working period.
    log_manager->ROSWARN("frequency " + std::to_string(value) + " is below 1, keeping " +
                         std::to_string(frequency.load()));
    return;
  }
  frequency = value;
}

void W4KNode::threadMain() {
  if (!pause(1000)) return;
  while (!stop_threads) pause(1000 / frequency);
}
