#include "RadarNode.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include <korva/hostio.hpp>

#include "Main.pb.h"

namespace korva_radar {

void applyPresence(const BreathHeart60GHz& radar, RadarValues& values) {
  static const char* const kStatus[] = {"Nobody here", "Someone is here", "No human activity messages",
                                        "Someone stop", "Someone moving"};
  const int state = radar.state;
  if (state >= 1 && state <= 5) values.human_status = kStatus[state - 1];
  if (state == 6) values.activity = radar.activity;
  if (state == 7) values.distance = radar.distance;
  if (state == 8) {
    values.x = radar.x;
    values.y = radar.y;
    values.z = radar.z;
  }
}

void applyVitals(const BreathHeart60GHz& radar, RadarValues& values) {
  switch (radar.state) {
    case 9:
      values.heart_rate = radar.heart_rate;
      break;
    case 16:
      std::copy(std::begin(radar.heart_wave), std::end(radar.heart_wave), values.heart_wave.begin());
      break;
    case 21:
      values.breath_rate = radar.breath_rate;
      break;
    case 22:
      std::copy(std::begin(radar.breath_wave), std::end(radar.breath_wave), values.breath_wave.begin());
      break;
    default:
      break;  // breathing status (17 to 20) is not shown
  }
}

}  // namespace korva_radar

RadarNode::RadarNode(std::string config_dir, std::string node_name)
    : KorvaROS2Node(config_dir, std::move(node_name), "radar") {
  // Missing file or keys, or keys of the wrong kind, end the program (the caller reports).
  launch_config_path = config_dir + device_type + "/launch_config_radar.yaml";
  launch_config = YAML::LoadFile(korva::hostio::path(launch_config_path));
  mode = launch_config["node"]["mode"].as<int>();
  uart_path = launch_config["node"]["uart_path"].as<std::string>();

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
  std::cout << "p_frequency: " << p_frequency << std::endl;
  std::cout << "==============================" << std::endl;

  const std::string prefix = "korva/" + device_type + "/" + name_space;
  const rclcpp::QoS qos(10);
  heart_rate_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/heart/rate", qos);
  breath_rate_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/breath/rate", qos);
  human_status_publisher_ = node->create_publisher<std_msgs::msg::String>(prefix + "/human/status", qos);
  position_publisher_ = node->create_publisher<geometry_msgs::msg::Vector3Stamped>(prefix + "/human/position", qos);
  activity_publisher_ = node->create_publisher<std_msgs::msg::Int32>(prefix + "/human/activity", qos);
  distance_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/human/distance", qos);

  bridge_ = std::make_shared<KorvaWebBridge>(KorvaWebBridgeConfig{web_port, "Radar", "Radar", web_rate},
                                             stop_threads);
  // Only a completed device cycle is sent; the flag is taken only while a client is there.
  bridge_->setStatusBuilder([this]() -> std::optional<std::string> {
    DeviceRadarStatus s;
    {
      std::lock_guard<std::mutex> lock(value_mutex_);
      if (!new_data_) return std::nullopt;
      new_data_ = false;
      const korva_radar::RadarValues& v = values_;
      s.set_heart_rate(std::to_string(v.heart_rate));
      s.set_breath_rate(std::to_string(v.breath_rate));
      s.set_pose_x(v.x);
      s.set_pose_y(v.y);
      s.set_pose_z(v.z);
      s.set_human_status(v.human_status);
      s.set_body_signs(std::to_string(v.activity));
      s.set_human_distance(std::to_string(v.distance));
      s.set_heart_wave_1(v.heart_wave[0]);
      s.set_heart_wave_2(v.heart_wave[1]);
      s.set_heart_wave_3(v.heart_wave[2]);
      s.set_heart_wave_4(v.heart_wave[3]);
      s.set_heart_wave_5(v.heart_wave[4]);
      s.set_breath_wave_1(v.breath_wave[0]);
      s.set_breath_wave_2(v.breath_wave[1]);
      s.set_breath_wave_3(v.breath_wave[2]);
      s.set_breath_wave_4(v.breath_wave[3]);
      s.set_breath_wave_5(v.breath_wave[4]);
    }
    return KorvaWebEncode(s);
  });
  // No frame handler: browser frames are ignored unread.
  bridge_->start();
  main_thread_ = std::make_shared<std::thread>(&RadarNode::threadMain, this);
  publisher_thread_ = std::make_shared<std::thread>(&RadarNode::threadPublisher, this);

  log_manager->ROSINFO("NUV Radar Ready. NUV Version: " + version);
}

RadarNode::~RadarNode() {
  stopReloadThread();
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_threads = true;
  }
  stop_cv_.notify_all();
  if (bridge_) bridge_->shutdown();
  for (auto* t : {&main_thread_, &publisher_thread_}) {
    if (*t && (*t)->joinable()) (*t)->join();
  }
  heart_rate_publisher_.reset();
  breath_rate_publisher_.reset();
  human_status_publisher_.reset();
  position_publisher_.reset();
  activity_publisher_.reset();
  distance_publisher_.reset();
  radar_.reset();  // closes the port
}

bool RadarNode::pause(int ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_threads.load(); });
}

void RadarNode::paramReload() {
  int value = p_frequency;
  if (!node->get_parameter("frequency", value)) return;
  if (value < 1) {
    log_manager->ROSWARN("frequency " + std::to_string(value) + " is below 1, keeping " +
                         std::to_string(p_frequency.load()));
    return;
  }
  p_frequency = value;
}

void RadarNode::threadMain() {
  {
    std::lock_guard<std::mutex> lock(value_mutex_);
    values_ = korva_radar::RadarValues{};
    new_data_ = false;
  }
  radar_ = std::make_shared<BreathHeart60GHz>(uart_path);
  radar_->setStopFlag(&stop_threads);
  serial_status = radar_->openSerial() != 0;
  std::cout << "serial status: " << (serial_status ? 1 : 0) << std::endl;
  if (serial_status) radar_->ModeSelectFunc(1);
  if (!pause(1000)) return;

  while (!stop_threads) {
    // Each cycle takes one presence frame, then one vital-sign frame.
    radar_->HumanExisFunc();
    {
      std::lock_guard<std::mutex> lock(value_mutex_);
      korva_radar::applyPresence(*radar_, values_);
    }
    radar_->BreathHeart();
    {
      std::lock_guard<std::mutex> lock(value_mutex_);
      korva_radar::applyVitals(*radar_, values_);
      new_data_ = true;
    }
    pause(1000 / device_rate);
  }
}

void RadarNode::threadPublisher() {
  if (!pause(1000)) return;
  while (!stop_threads) {
    korva_radar::RadarValues v;
    {
      std::lock_guard<std::mutex> lock(value_mutex_);
      v = values_;
    }
    std_msgs::msg::Float32 number;
    number.data = static_cast<float>(v.heart_rate);
    heart_rate_publisher_->publish(number);
    number.data = static_cast<float>(v.breath_rate);
    breath_rate_publisher_->publish(number);
    std_msgs::msg::String status;
    status.data = v.human_status;
    human_status_publisher_->publish(status);
    std_msgs::msg::Int32 activity;
    activity.data = v.activity;
    activity_publisher_->publish(activity);
    geometry_msgs::msg::Vector3Stamped position;
    position.header.stamp = node->now();
    position.header.frame_id = frame_id;
    position.vector.x = v.x;
    position.vector.y = v.y;
    position.vector.z = v.z;
    position_publisher_->publish(position);
    number.data = v.distance;
    distance_publisher_->publish(number);
    pause(1000 / std::max(1, p_frequency.load()));
  }
}
