#include "JFZNode.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

namespace korva_jfz {

float adcScale(int raw) { return static_cast<float>(raw / 65535.0); }

std::optional<int> dutyFor(float value, int period_ns) {
  if (!(value >= 0.0f && value <= 1.0f)) return std::nullopt;
  return static_cast<int>(static_cast<float>(period_ns) * value);
}

}  // namespace korva_jfz

namespace {

const char* const kAdcFiles[] = {
    "/sys/bus/iio/devices/iio:device0/in_voltage1_raw", "/sys/bus/iio/devices/iio:device0/in_voltage2_raw",
    "/sys/bus/iio/devices/iio:device0/in_voltage4_raw", "/sys/bus/iio/devices/iio:device0/in_voltage5_raw",
    "/sys/bus/iio/devices/iio:device0/in_voltage6_raw", "/sys/bus/iio/devices/iio:device0/in_voltage7_raw",
    "/sys/bus/iio/devices/iio:device0/in_voltage9_raw", "/sys/bus/iio/devices/iio:device0/in_voltage14_raw",
};

const std::pair<const char*, const char*> kPwmChannels[] = {
    {"/pwm0", "/sys/class/pwm/pwmchip0/pwm0/duty_cycle"}, {"/pwm1", "/sys/class/pwm/pwmchip0/pwm1/duty_cycle"},
    {"/pwm2", "/sys/class/pwm/pwmchip0/pwm2/duty_cycle"}, {"/pwm3", "/sys/class/pwm/pwmchip0/pwm3/duty_cycle"},
    {"/pwm4", "/sys/class/pwm/pwmchip4/pwm0/duty_cycle"}, {"/pwm5", "/sys/class/pwm/pwmchip4/pwm1/duty_cycle"},
    {"/pwm6", "/sys/class/pwm/pwmchip4/pwm2/duty_cycle"}, {"/pwm7", "/sys/class/pwm/pwmchip4/pwm3/duty_cycle"},
};
constexpr int kChannels = 8;

// Duty files of the driven channels, for the fatal-signal handler: a driven output would keep
// its load running after the program died.
int g_duty_fds[kChannels];
std::atomic<int> g_duty_count{0};
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void onFatalSignal(int sig) {
  const int n = g_duty_count.load();
  for (int i = 0; i < n; ++i) {
    // Regular files (a board root) need the truncation; sysfs and FIFOs ignore it.
    int ignored_rc = ftruncate(g_duty_fds[i], 0);
    (void)ignored_rc;
    lseek(g_duty_fds[i], 0, SEEK_SET);
    ssize_t ignored = write(g_duty_fds[i], "0", 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// A hang-up (a dropped SSH session), a quit or a broken pipe would end the program with its
// outputs still driven: each ends it as a termination request does, through the ROS 2 shutdown
// whose way out sets every output to 0.
const int kEndSignals[] = {SIGHUP, SIGQUIT, SIGPIPE};

void onEndSignal(int) { raise(SIGTERM); }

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
  const std::string full_base = (ns == "/" ? "" : ns) + "/" + base;

  files_.assign(std::begin(kAdcFiles), std::end(kAdcFiles));
  adc_publisher_ = node->create_publisher<std_msgs::msg::Float32MultiArray>(base + "/adc", rclcpp::QoS(10));

  file_streams_.clear();
  for (const std::string& file : files_) {
    file_streams_.emplace_back(korva::hostio::path(file));
    if (!file_streams_.back().is_open()) log_manager->ROSINFO("Failed to open file");
  }

  for (const auto& [leaf, duty] : kPwmChannels) channel_map[full_base + leaf] = duty;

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
  armOutputStop();

  for (const auto& [leaf, duty] : kPwmChannels) {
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
  requestStop();
  if (bridge_) bridge_->shutdown();
  if (main_thread_ && main_thread_->joinable()) main_thread_->join();
  pwm_subscriptions_.clear();
  stopOutputs();
  const int n = g_duty_count.exchange(0);
  for (int i = 0; i < n; ++i) ::close(g_duty_fds[i]);
  file_streams_.clear();
}

void JFZNode::paramReload() { reloadFrequency(rate_jfz_hz); }

void JFZNode::armOutputStop() {
  int n = 0;
  for (const auto& [topic, period] : period_map) {
    (void)period;
    // Non-blocking: a FIFO without a reader must not hold up the start.
    const int fd = ::open(korva::hostio::path(channel_map.at(topic)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && n < kChannels) g_duty_fds[n++] = fd;
  }
  g_duty_count = n;
  auto install = [](int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  };
  for (int sig : kFatalSignals) install(sig, onFatalSignal);
  for (int sig : kEndSignals) install(sig, onEndSignal);
}

void JFZNode::stopOutputs() {
  for (const auto& [topic, period] : period_map) {
    (void)period;
    write_to_pwm_file(channel_map.at(topic), 0);
  }
}

void JFZNode::pwmCallback(const std_msgs::msg::Float32& msg, const std::string& topic) {
  const std::optional<int> duty = korva_jfz::dutyFor(msg.data, 1);
  if (!duty) {
    log_manager->ROSINFO("Invalid value received on topic " + topic);
    return;
  }
  auto period = period_map.find(topic);
  if (period == period_map.end()) return;  // period unknown: the channel is not driven
  write_to_pwm_file(channel_map.at(topic), *korva_jfz::dutyFor(msg.data, period->second));
}

void JFZNode::write_to_pwm_file(const std::string& path, int value) {
  try {
    std::ofstream file(korva::hostio::path(path), std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
      log_manager->ROSINFO("Failed to open file for pwm");
      return;
    }
    file.exceptions(std::ios::failbit | std::ios::badbit);
    file << value;
    file.close();
  } catch (const std::exception&) {
    log_manager->ROSINFO("Exception while writing");
  }
}

void JFZNode::threadMain() {
  if (!pause(std::chrono::milliseconds(2000))) return;
  std_msgs::msg::Float32MultiArray msg;
  msg.data.resize(kChannels);
  std::vector<bool> failing(kChannels, false);
  std::cout << "Main Thread Loop" << std::endl;
  // The default 50 us timer slack would stretch a 100 us period by half.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  while (!stop_threads) {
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
