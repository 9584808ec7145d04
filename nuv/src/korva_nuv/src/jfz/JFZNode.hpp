#pragma once
// The analogue and PWM program's node: eight IIO ADC inputs published together, scaled to
// 0..1, and eight sysfs PWM outputs driven from one topic each as a fraction of the period.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/float32_multi_array.hpp>

#include "JFZOutputs.hpp"
#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"
#include "korva_output_stop.hpp"

namespace korva_jfz {

// A raw 16-bit ADC reading as a fraction of full scale.
float adcScale(int raw);

// The duty cycle in ns for a fraction of the period; nothing for a value outside [0, 1] (NaN
// included).
std::optional<int> dutyFor(float value, int period_ns);

}  // namespace korva_jfz

class JFZNode : public KorvaROS2Node {
 public:
  JFZNode(std::string config_dir, std::string node_name);
  ~JFZNode() override;

  void paramReload();
  void pwmCallback(const std_msgs::msg::Float32& msg, const std::string& topic);
  // False when the value could not be written.
  bool write_to_pwm_file(const std::string& path, int value);
  void threadMain();

  static std::vector<std::string> files_;
  static std::vector<std::ifstream> file_streams_;
  static std::atomic<int> rate_jfz_hz;

  // Full topic name -> duty-cycle file, and -> period (ns) for channels whose period was read.
  std::map<std::string, std::string> channel_map;
  std::map<std::string, int> period_map;
  // Duty-cycle file -> its write failures; speeds may come at any rate. Filled before the
  // subscriptions start.
  std::map<std::string, KorvaCommon::RepeatedFailureLog> pwm_logs_;

  int web_port = 5580;
  int web_rate = 1;

  // Duty 0 on every channel with a known period, before anything else stops.
  korva::OutputStop output_stop{[this] { return zeroOutputs(); }, "PWM outputs", log_manager};

 private:
  // A channel with a known period: driven by a thread of its own, so that a slow duty file
  // holds up no other channel, neither a drive nor a stop.
  struct Output {
    std::string topic;
    std::string duty;
    int fd = -1;                  // opened at start for the stop (-1: not opened)
    std::atomic<int> wanted{0};   // duty (ns) the channel should have
  };
  // Opens the duty files of the channels with a period, starts their threads and arms the stop.
  void armOutputStop();
  // Duty 0 on every channel with a known period, each on its own thread, within the stop's
  // bound; false when a write failed or did not end in time.
  bool zeroOutputs();
  // Output i's thread: its wanted duty, or 0 once the stop has begun.
  bool writeOutput(std::size_t i);

  rclcpp::Publisher<std_msgs::msg::Float32MultiArray>::SharedPtr adc_publisher_;
  std::vector<rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr> pwm_subscriptions_;
  std::shared_ptr<KorvaWebBridge> bridge_;
  std::shared_ptr<std::thread> main_thread_;
  std::vector<std::unique_ptr<Output>> outputs_;  // in topic order; filled before lanes_
  std::map<std::string, std::size_t> output_index_;  // full topic name -> outputs_ index
  std::unique_ptr<korva::OutputLanes> lanes_;
};
