/*
 * Samples the ADC inputs in a loop thread and publishes them as one array of fractions, and turns
 * fraction messages into duty cycles written to sysfs. A PWM message only stores the wanted duty
 * and requests that channel's lane; the lane runs writeOutput, which does the file write, and the
 * same lanes carry the zeroing at the stop. The constructor fills the maps and output tables
 * before it subscribes, because pwmCallback looks them up without a lock. Teardown sets the
 * outputs to zero first, then ends the loop, the subscriptions, the lanes and the descriptors.
 */
#include "JFZNode.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

namespace korva_jfz {

// 65535 gives 1.0 and 32768 gives about 0.500008; the double divisor keeps this from being an
// integer division.
float adcScale(int raw) { return static_cast<float>(raw / 65535.0); }

std::optional<int> dutyFor(float value, int period_ns) {
  // A negated range test, because comparisons with NaN are false and NaN must be refused too.
  if (!(value >= 0.0f && value <= 1.0f)) return std::nullopt;
  return static_cast<int>(static_cast<float>(period_ns) * value);
}

}  // namespace korva_jfz

namespace {

// The order here is the order of the published array: in_voltage1 is entry 0 and in_voltage14 is
// entry 7, so an index is not a channel number.
const char* const kAdcFiles[] = {
    "/sys/bus/iio/devices/iio:device0/in_voltage1_raw", "/sys/bus/iio/devices/iio:device0/in_voltage2_raw",
    "/sys/bus/iio/devices/iio:device0/in_voltage4_raw", "/sys/bus/iio/devices/iio:device0/in_voltage5_raw",
    "/sys/bus/iio/devices/iio:device0/in_voltage6_raw", "/sys/bus/iio/devices/iio:device0/in_voltage7_raw",
    "/sys/bus/iio/devices/iio:device0/in_voltage9_raw", "/sys/bus/iio/devices/iio:device0/in_voltage14_raw",
};

// Must match the length of kAdcFiles: threadMain sizes its arrays with this but loops over the
// streams.
constexpr int kChannels = 8;

// ".../pwm0/duty_cycle" becomes ".../pwm0/period".
std::string periodPath(const std::string& duty_path) {
  return duty_path.substr(0, duty_path.rfind('/') + 1) + "period";
}

}  // namespace

std::vector<std::string> JFZNode::files_;
std::vector<std::ifstream> JFZNode::file_streams_;
std::atomic<int> JFZNode::rate_jfz_hz{10000};

JFZNode::JFZNode(std::string config_dir, std::string node_name)
    : KorvaROS2Node(config_dir, std::move(node_name), "jfz") {
  loadLaunchConfig(config_dir, "launch_config_jfz.yaml");
  mode = launchKey<int>("mode");

  startParameters([this] { paramReload(); });

  printConfig([this](std::ostream& out) {
    out << "p_frequency: " << rate_jfz_hz << "\n";
  });

  const std::string base = "korva/" + device_type + "/" + name_space;
  const std::string ns = node->get_namespace();
  // The root namespace is dropped so that the key starts with one slash, as in
  // "/korva/jfz/id001/pwm3".
  const std::string full_base = (ns == "/" ? "" : ns) + "/" + base;

  files_.assign(std::begin(kAdcFiles), std::end(kAdcFiles));
  adc_publisher_ = node->create_publisher<std_msgs::msg::Float32MultiArray>(base + "/adc", rclcpp::QoS(10));

  file_streams_.clear();
  // A stream that did not open keeps its place, so index i means the same input in files_,
  // file_streams_ and the message; its entry is published as 0.
  for (const std::string& file : files_) {
    file_streams_.emplace_back(korva::hostio::path(file));
    if (!file_streams_.back().is_open()) log_manager->ROSINFO("Failed to open file");
  }

  for (const auto& [leaf, duty] : korva_jfz::kPwmOutputs) channel_map[full_base + leaf] = duty;
  for (const auto& [topic, duty] : channel_map) pwm_logs_.try_emplace(duty, duty + " write", failureLogSink());

  // A channel whose period cannot be read stays out of period_map, so it gets no Output and
  // pwmCallback drops its messages.
  for (const auto& [topic, duty] : channel_map) {
    std::ifstream period_file(korva::hostio::path(periodPath(duty)));
    int period = 0;
    if (period_file.is_open() && period_file >> period) {
      period_map[topic] = period;
      std::cout << period << std::endl;
    } else {
      log_manager->ROSINFO("Failed to open period file");
    }
  }
  // Needs the finished period_map, and must come before the subscriptions, whose callback uses
  // output_index_ and lanes_.
  armOutputStop();

  for (const auto& [leaf, duty] : korva_jfz::kPwmOutputs) {
    const std::string topic = full_base + leaf;
    pwm_subscriptions_.push_back(node->create_subscription<std_msgs::msg::Float32>(
        base + leaf, rclcpp::QoS(10), [this, topic](const std_msgs::msg::Float32& msg) { pwmCallback(msg, topic); }));
  }
  log_manager->ROSINFO("subscription done");

  // No hooks: the browser is accepted, sent nothing, and its frames are ignored.
  KorvaWebBridgeConfig web{web_port, "Tarnex", "Tarnex", web_rate};
  web.max_message_bytes = 4096;  // frames are ignored, and this program has no command message
  bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
  bridge_->start();
  main_thread_ = std::make_shared<std::thread>(&JFZNode::threadMain, this);

  log_manager->ROSINFO("NUV JFZ ADC and PWM Ready. NUV Version: " + version);
}

JFZNode::~JFZNode() {
  // The outputs first: joining the input loop may wait on a slow read.
  output_stop.stop();
  // The loop leaves only on stop_threads or a pause that returns false, so the request has to
  // precede the join.
  requestStop();
  if (bridge_) bridge_->shutdown();
  if (main_thread_ && main_thread_->joinable()) main_thread_->join();
  // Before the lanes go, since pwmCallback calls into them.
  pwm_subscriptions_.clear();
  lanes_.reset();  // after the write under way on each channel
  // Closed only once no lane can use them; a number closed earlier could be reused, and the "0"
  // would land in another file.
  for (const auto& out : outputs_) {
    if (out->fd >= 0) ::close(out->fd);
  }
  file_streams_.clear();
}

void JFZNode::paramReload() { reloadFrequency(rate_jfz_hz); }

void JFZNode::armOutputStop() {
  for (const auto& [topic, period] : period_map) {
    (void)period;
    auto out = std::make_unique<Output>();
    out->topic = topic;
    out->duty = channel_map.at(topic);
    out->fd = korva_jfz::openDutyForStop(out->duty);
    output_index_[topic] = outputs_.size();
    outputs_.push_back(std::move(out));
  }
  // The lanes address outputs_ by index, so the vector is complete before they exist and does not
  // change while they run.
  lanes_ = std::make_unique<korva::OutputLanes>(outputs_.size(), [this](std::size_t i) { return writeOutput(i); });
  output_stop.arm();
}

bool JFZNode::writeOutput(std::size_t i) {
  Output& out = *outputs_[i];
  // Both the stop flag and the wanted duty are read when the lane runs, not when it was requested:
  // a drive still queued when the stop begins writes 0, and a newer message replaces a duty not
  // yet written.
  if (!output_stop.stopping()) return write_to_pwm_file(out.duty, out.wanted);
  // Through the descriptor opened at the start: the stop may come after a fault, where neither
  // an allocation nor an open is safe.
  if (out.fd < 0) return write_to_pwm_file(out.duty, 0);
  return korva_jfz::writeZeroDuty(out.fd);
}

bool JFZNode::zeroOutputs() {
  if (!lanes_) return true;  // not armed yet: nothing was driven
  // All lanes are asked first and then share one deadline, so several stuck channels cost one
  // bound, not one each.
  const auto tickets = lanes_->requestAll();
  std::array<bool, korva::OutputLanes::kMaxOutputs> late{};
  lanes_->wait(tickets, std::chrono::steady_clock::now() + korva::kOutputStopBound, &late);
  bool ok = true;
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (late[i]) {
      korva::SignalStop::print(outputs_[i]->duty + " not set to 0 within " +
                               std::to_string(korva::kOutputStopBound.count()) + " s: the device did not answer\n");
      ok = false;
    } else if (!lanes_->ok(i)) {
      korva::SignalStop::print("Failed to set " + outputs_[i]->duty + " to 0\n");
      ok = false;
    }
  }
  return ok;
}

void JFZNode::pwmCallback(const std_msgs::msg::Float32& msg, const std::string& topic) {
  // The period of 1 serves only as a range check, so a bad value is reported even on a channel
  // without a period.
  const std::optional<int> duty = korva_jfz::dutyFor(msg.data, 1);
  if (!duty) {
    log_manager->ROSINFO("Invalid value received on topic " + topic);
    return;
  }
  auto period = period_map.find(topic);
  if (period == period_map.end()) return;  // period unknown: the channel is not driven
  const std::size_t i = output_index_.at(topic);
  // Stored before the request so that the lane finds it: 0.5 with a period of 20000000 ns gives
  // 10000000.
  outputs_[i]->wanted = *korva_jfz::dutyFor(msg.data, period->second);
  // The channel's own thread writes it: a slow channel holds up neither the others nor the
  // executor.
  lanes_->request(i);
}

bool JFZNode::write_to_pwm_file(const std::string& path, int value) {
  const auto log = pwm_logs_.find(path);
  auto failed = [&](const std::string& line) {
    if (log != pwm_logs_.end()) log->second.failed(line);
    else log_manager->ROSINFO(line);
    return false;
  };
  try {
    std::ofstream file(korva::hostio::path(path), std::ios::out | std::ios::trunc);
    if (!file.is_open()) return failed("Failed to open file for pwm");
    // Enabled after the open check, so that a failed write or close throws into the handler below.
    file.exceptions(std::ios::failbit | std::ios::badbit);
    file << value;
    // The number may sit in the stream's buffer until here; closing explicitly brings a refused
    // write to light, which the destructor would hide.
    file.close();
  } catch (const std::exception&) {
    return failed("Exception while writing");
  }
  if (log != pwm_logs_.end()) log->second.succeeded();
  return true;
}

void JFZNode::threadMain() {
  if (!pause(std::chrono::milliseconds(2000))) return;
  std_msgs::msg::Float32MultiArray msg;
  msg.data.resize(kChannels);
  // One flag per input, so a warning appears when a read starts to fail and not again until a read
  // has succeeded.
  std::vector<bool> failing(kChannels, false);
  std::cout << "Main Thread Loop" << std::endl;
  // The default 50 us timer slack would stretch a 100 us period by half.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  while (!stop_threads) {
    // Read anew in each cycle, so a changed rate applies from the next one; 10000 Hz gives 100000
    // ns.
    const long period_ns = 1000000000L / rate_jfz_hz;
    if (period_ns > 0 && !pause(std::chrono::nanoseconds(period_ns))) break;
    for (size_t i = 0; i < file_streams_.size(); ++i) {
      std::ifstream& stream = file_streams_[i];
      int value = 0;
      if (stream.is_open()) {
        // A failed read costs this cycle only: clear the state and read from the start again.
        stream.clear();
        stream.seekg(0);
        if (!(stream >> value)) {
          value = 0;
          if (!failing[i]) log_manager->ROSWARN("Failed to read " + files_[i]);
          failing[i] = true;
        } else {
          failing[i] = false;
        }
      }
      msg.data[i] = korva_jfz::adcScale(value);
    }
    adc_publisher_->publish(msg);
  }
}
