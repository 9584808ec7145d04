#pragma once
// The system program's node: board health as a diagnostic status, a safety verdict with
// thresholds, and the same metrics pushed to the browser.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <diagnostic_msgs/msg/diagnostic_status.hpp>
#include <rclcpp/rclcpp.hpp>

#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"
#include "SYS/SystemIO.hpp"

namespace korva_system {

// Level and message of one safety check. parse_error: a metric text was not a number, which
// ended the tests at that metric.
struct SafetyVerdict {
  std::uint8_t level = 0;
  std::string message;
  bool parse_error = false;
};

// The thresholds applied to the metric texts; an empty text skips its own test.
SafetyVerdict evaluateSafety(const std::string& cpu_temperature, const std::string& memory_usage,
                             const std::string& disk_available);

// "1 days, 1 hours, 1 minutes, 1 seconds" for 90061 s.
std::string uptimeText(long long seconds);

// "%d-%m-%Y %H:%M:%S UTC" of a time in seconds since the epoch, taken in UTC.
std::string timeText(std::time_t when);

}  // namespace korva_system

class SYSNode : public KorvaROS2Node {
 public:
  SYSNode(std::string config_dir, std::string node_name);
  ~SYSNode() override;

  void loadConfig();
  void paramReload();
  void getSoftwareVersions();
  std::string detectInterfaceMode();
  std::string cmdGetCurrentIP();
  void init();

  void threadMain();
  void threadSafety();
  void safetyCheck();
  void setLEDNUV(bool on);
  void setLEDUser(bool on);

  void readUpTime();
  void readTime();
  void readTemperature();
  void readCPU();
  void readMemory();
  void readDisk();
  void readNetwork();
  void readSystemInfo();

  std::atomic<int> p_frequency{1};
  int web_port = 5530;
  int web_rate = 10;
  std::string board_interface = "br0";

  const std::string patch_version_path = "/opt/korva/version.vmx";
  const std::string firmware_version_path = "/opt/korva/firmware_version.vmx";

 private:
  void publishStatus();

  // The metrics loop reads every cycle: a reader that keeps failing is written when it starts,
  // then counted. Metrics loop only.
  KorvaCommon::RepeatedFailureLog uptime_log_{"Uptime read", failureLogSink()};
  KorvaCommon::RepeatedFailureLog temperature_log_{"CPU temperature read", failureLogSink()};
  KorvaCommon::RepeatedFailureLog cpu_log_{"CPU load read", failureLogSink()};
  KorvaCommon::RepeatedFailureLog memory_log_{"Memory read", failureLogSink()};
  KorvaCommon::RepeatedFailureLog disk_log_{"Disk space read", failureLogSink()};
  KorvaCommon::RepeatedFailureLog network_log_{"Network devices read", failureLogSink()};
  KorvaCommon::RepeatedFailureLog network_parameter_log_{"Network counters read", failureLogSink()};
  KorvaCommon::RepeatedFailureLog system_info_log_{"System information read", failureLogSink()};

  std::shared_ptr<KorvaIO::SYS::SystemIO> system_io_;
  rclcpp::Publisher<diagnostic_msgs::msg::DiagnosticStatus>::SharedPtr status_publisher_;
  std::shared_ptr<KorvaWebBridge> bridge_;
  std::shared_ptr<std::thread> main_thread_;
  std::shared_ptr<std::thread> safety_thread_;

  // Metric snapshot and the diagnostic record, guarded by metric_mutex_.
  std::mutex metric_mutex_;
  diagnostic_msgs::msg::DiagnosticStatus status_;
  std::string cpu_usage_;
  std::string memory_usage_;
  std::string disk_all_;
  std::string disk_available_;
  std::string disk_used_;
  std::string network_rx_;
  std::string network_tx_;
  std::string cpu_temperature_;
  std::string uptime_;
  std::string time_;
  std::string voltage_;
  std::string firmware_version_;
  std::string patch_version_;
  std::string network_ip_;
};
