#pragma once
// The mobile-network program's node: the modem board's configuration, a navigation-fix
// publisher and the browser port; the modem itself is not driven yet.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/nav_sat_fix.hpp>

#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"

class W4KNode : public KorvaROS2Node {
 public:
  W4KNode(std::string config_dir, std::string node_name);
  ~W4KNode() override;

  void paramReload();
  void threadMain();

  std::string uart_path = "/dev/ttySTM1";
  std::atomic<int> frequency{1};
  int web_port = 5570;
  int web_rate = 1;

 private:

  rclcpp::Publisher<sensor_msgs::msg::NavSatFix>::SharedPtr navsat_publisher;
  std::shared_ptr<KorvaWebBridge> bridge_;
  std::shared_ptr<std::thread> main_thread;
};
