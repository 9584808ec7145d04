#pragma once
// The sonar program's node: an RCWL-1005 ranger read over its serial port, published as a
// sensor_msgs/Range in metres and pushed to the browser.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/range.hpp>

#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"

namespace korva_sonar {

// The sensor's raw distance (millimetres) in metres, limited to [min_range, max_range]; the
// upper limit goes first, so a minimum above the maximum wins.
double limitedRange(float raw_mm, double min_range, double max_range);

}  // namespace korva_sonar

class SONNode : public KorvaROS2Node {
 public:
  SONNode(std::string config_dir, std::string program_name);
  ~SONNode() override;

  void paramReload();
  void threadMain();

  // True once the sensor could not be started or read; the program then ends with a failure.
  bool failed() const { return failed_; }

  int web_port = 5540;
  std::atomic<int> frequency{10};
  int web_rate = 10;
  int temperature = 20;
  int ping_wait_ms = 50;
  std::string uart_path = "/dev/ttySTM1";
  std::atomic<double> range{0.0};
  double field_of_view = 0.5;
  double max_range = 2.0;
  double min_range = 0.2;

 private:
  // Reports the sensor's failure and brings the program down in order.
  void fail(const std::string& message);

  rclcpp::Publisher<sensor_msgs::msg::Range>::SharedPtr range_publisher;
  std::shared_ptr<KorvaWebBridge> bridge_;
  std::shared_ptr<std::thread> main_thread;
  std::atomic<bool> failed_{false};
};
