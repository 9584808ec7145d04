#pragma once
// The GNSS program's node: the board's ErinomeI receiver as a navigation fix with side topics,
// and the same values pushed to the browser once a second.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/nav_sat_fix.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>

#include "GNSS/GNSS.hpp"
#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"
#include "ZRWReceiver.hpp"

class ZRWNode : public KorvaROS2Node {
 public:
  ZRWNode(std::string config_dir, std::string node_name);
  ~ZRWNode() override;

  void paramReload();
  void threadMain();

  // Sets the stop flag and joins every thread; returns the receiver loop's result (0, or the
  // failure status that ended the program). Idempotent; the destructor calls it.
  int stop();

  // The receiver while the receiver loop runs (it owns it), else null.
  static KorvaIO::GNSS::ErinomeI* erinomeI;

  std::atomic<int> p_frequency{1};
  std::string uart_path = "/dev/ttySTM1";
  int web_port = 5550;
  int web_rate = 1;

 private:
  void publish(const korva_zrw::ZRWValues& values);

  std::mutex value_mutex_;
  korva_zrw::ZRWValues values_;
  sensor_msgs::msg::NavSatFix fix_;

  rclcpp::Publisher<sensor_msgs::msg::NavSatFix>::SharedPtr fix_publisher_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr sat_count_publisher_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr time_publisher_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr altitude_publisher_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr ortho_height_publisher_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr geoid_height_publisher_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr speed_publisher_;

  std::shared_ptr<KorvaWebBridge> bridge_;
  std::shared_ptr<std::thread> main_thread_;
  std::atomic<int> exit_status_{0};
};
