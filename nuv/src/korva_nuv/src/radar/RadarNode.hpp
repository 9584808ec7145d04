#pragma once
// The radar program's node: presence, motion and vital signs from the 60 GHz radar on six
// topics and in the browser.
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <geometry_msgs/msg/vector3_stamped.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>

#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"
#include "RadarIO.hpp"
#include "korva_failure_log.hpp"

namespace korva_radar {

// The latest values; each changes only when its report is decoded.
struct RadarValues {
  int heart_rate = 0;
  int breath_rate = 0;
  float x = 0.0f, y = 0.0f, z = 0.0f;
  std::string human_status = "none";
  int activity = 0;
  float distance = 0.0f;
  std::array<int, 5> heart_wave{};
  std::array<int, 5> breath_wave{};
};

// Applies the driver's last presence (1 to 8) or vital-sign (9, 16, 21, 22) report.
void applyPresence(const BreathHeart60GHz& radar, RadarValues& values);
void applyVitals(const BreathHeart60GHz& radar, RadarValues& values);

// The radar reports several times a second; this long without a frame means it is gone.
constexpr int kRadarSilenceMs = 5000;
// Wait between attempts to open a port that is gone.
constexpr int kReopenMs = 1000;
// Most frames taken in one cycle, so a radar that floods the line cannot hold the loop.
constexpr int kMaxFramesPerCycle = 200;

}  // namespace korva_radar

class RadarNode : public KorvaROS2Node {
 public:
  RadarNode(std::string config_dir, std::string node_name);
  ~RadarNode() override;

  void paramReload();
  void threadMain();
  void threadPublisher();

  std::atomic<int> p_frequency{5};
  std::string uart_path = "/dev/ttySTM1";
  int web_port = 5560;
  int web_rate = 5;
  int device_rate = 5;
  std::atomic<bool> serial_status{false};

 private:
  // Decodes the frame in the driver's buffer into the values.
  void applyFrame();
  // Clears the values once the radar is gone, so that nothing old is shown as current.
  void radarLost(const std::string& why);
  // Opens the port again and switches the radar to real-time reports; false when not there.
  bool reopen();

  bool radar_lost_ = false;  // device loop only
  // Damaged frames are dropped by the driver; the loop says so without a line per frame.
  KorvaCommon::RepeatedFailureLog dropped_log_{"Radar frames"};
  unsigned long dropped_seen_ = 0;  // device loop only
  std::mutex value_mutex_;
  korva_radar::RadarValues values_;
  bool new_data_ = false;

  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr heart_rate_publisher_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr breath_rate_publisher_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr human_status_publisher_;
  rclcpp::Publisher<geometry_msgs::msg::Vector3Stamped>::SharedPtr position_publisher_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr activity_publisher_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr distance_publisher_;

  std::shared_ptr<BreathHeart60GHz> radar_;  // the device loop's, closed with the node
  std::shared_ptr<KorvaWebBridge> bridge_;
  std::shared_ptr<std::thread> main_thread_;
  std::shared_ptr<std::thread> publisher_thread_;
};
