#include "SONNode.hpp"

#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "Main.pb.h"
#include "SON/SON.hpp"

namespace korva_sonar {

double limitedRange(float raw_mm, double min_range, double max_range) {
  double r = raw_mm / 1000.0;
  if (r > max_range) r = max_range;
  if (r < min_range) r = min_range;
  return r;
}

}  // namespace korva_sonar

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

SONNode::SONNode(std::string config_dir, std::string program_name)
    : KorvaROS2Node(config_dir, std::move(program_name), "sonar") {
  launch_config_path = config_dir + device_type + "/launch_config_sonar.yaml";
  launch_config = YAML::LoadFile(korva::hostio::path(launch_config_path));
  mode = nodeKey<int>(launch_config, "mode", launch_config_path);
  uart_path = nodeKey<std::string>(launch_config, "uart_path", launch_config_path);
  min_range = nodeKey<float>(launch_config, "min_range", launch_config_path);
  max_range = nodeKey<float>(launch_config, "max_range", launch_config_path);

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
  std::cout << "c_min_range: " << min_range << std::endl;
  std::cout << "c_max_range: " << max_range << std::endl;
  std::cout << "p_frequency: " << frequency << std::endl;
  std::cout << "==============================" << std::endl;

  range_publisher = node->create_publisher<sensor_msgs::msg::Range>(
      "korva/" + device_type + "/" + name_space + "/range", rclcpp::QoS(10));

  bridge_ = std::make_shared<KorvaWebBridge>(KorvaWebBridgeConfig{web_port, "Sonar", "sonar", web_rate},
                                             stop_threads);
  bridge_->setStatus<DeviceSonarStatus>([this] {
    DeviceSonarStatus s;
    s.set_range(static_cast<float>(range.load()));
    s.set_max_range(static_cast<float>(max_range));
    s.set_min_range(static_cast<float>(min_range));
    return s;
  });
  bridge_->start();
  main_thread = std::make_shared<std::thread>(&SONNode::threadMain, this);

  log_manager->ROSINFO("NUV Sonar Ready. NUV Version: " + version);
}

SONNode::~SONNode() {
  stopReloadThread();
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_threads = true;
  }
  stop_cv_.notify_all();
  if (bridge_) bridge_->shutdown();
  if (main_thread && main_thread->joinable()) main_thread->join();
}

bool SONNode::pause(int ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_threads.load(); });
}

void SONNode::paramReload() {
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

void SONNode::fail(const std::string& message) {
  std::cout << message << std::endl;
  failed_ = true;
  rclcpp::shutdown();
}

void SONNode::threadMain() {
  if (!pause(1000)) return;
  KorvaIO::SON::Factory factory;
  std::unique_ptr<KorvaIO::SON::Base> sonar = factory.Create(KorvaIO::SON::Devices::RCWL1005);
  KorvaIO::SON::RCWL1005_Config config = KorvaIO::SON::RCWL1005_Config::Default();
  config.settings.port = uart_path;
  config.temperature_c = temperature;
  config.ping_wait_ms = static_cast<uint32_t>(ping_wait_ms);
  std::cout << "Pinging Sonar Sensor @ " << config.settings.port << std::endl;

  KorvaIO::VoidResponse init;
  if (!sonar || !sonar->Init(config, init)) return fail(sonar ? init.message : "No sonar device in this build");

  while (!stop_threads) {
    KorvaIO::ValueResponse<float> reading;
    if (!sonar->ReadDistance(reading)) return fail(reading.message);
    range = korva_sonar::limitedRange(reading.value, min_range, max_range);

    sensor_msgs::msg::Range msg;
    msg.header.stamp = rclcpp::Clock(RCL_SYSTEM_TIME).now();
    msg.header.frame_id = frame_id;
    msg.radiation_type = sensor_msgs::msg::Range::ULTRASOUND;
    msg.field_of_view = static_cast<float>(field_of_view);
    msg.min_range = static_cast<float>(min_range);
    msg.max_range = static_cast<float>(max_range);
    msg.range = static_cast<float>(range.load());
    range_publisher->publish(msg);

    pause(1000 / frequency);
  }
}
