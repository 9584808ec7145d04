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
  loadLaunchConfig(config_dir, "launch_config_radar.yaml");
  mode = launchKey<int>("mode");
  uart_path = launchKey<std::string>("uart_path");

  startParameters([this] { paramReload(); });

  printConfig([this](std::ostream& out) {
    out << "c_uart_path: " << uart_path << "\n"
        << "p_frequency: " << p_frequency << "\n";
  });

  const std::string prefix = "korva/" + device_type + "/" + name_space;
  const rclcpp::QoS qos(10);
  heart_rate_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/heart/rate", qos);
  breath_rate_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/breath/rate", qos);
  human_status_publisher_ = node->create_publisher<std_msgs::msg::String>(prefix + "/human/status", qos);
  position_publisher_ = node->create_publisher<geometry_msgs::msg::Vector3Stamped>(prefix + "/human/position", qos);
  activity_publisher_ = node->create_publisher<std_msgs::msg::Int32>(prefix + "/human/activity", qos);
  distance_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/human/distance", qos);

  KorvaWebBridgeConfig web{web_port, "Radar", "Radar", web_rate};
  web.max_message_bytes = 4096;  // frames are ignored; a command is a word, a number and a short status
  bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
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
  requestStop();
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

void RadarNode::paramReload() { reloadFrequency(p_frequency); }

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
