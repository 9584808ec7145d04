/*
 * Samples the board's metrics in one loop and publishes them as a diagnostic status, while a
 * second loop judges them against fixed thresholds once a second. The two loops and the web
 * bridge's status callback meet in the metric texts and status_, which metric_mutex_ guards.
 * Metrics travel as text: a reader gets its value first and takes the lock just to store it, and
 * an empty text means that no value is available. The constructor prepares all that the loops use
 * before it starts them, and the destructor stops and joins them before the members go away.
 */
#include "SYSNode.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "Main.pb.h"
#include "Util/SignalHandling.hpp"
#include "Util/Sys.hpp"

namespace korva_system {

namespace {
// Whole text as a float; false when it does not start with a number.
bool toFloat(const std::string& text, float& value) {
  try {
    // stof stops at the first character that does not fit, so "47.5C" gives 47.5. It throws when
    // there is no number and also when the number is outside float's range; value then keeps what
    // it held.
    value = std::stof(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

// Tests temperature, then memory, then disk. Each hit appends to the message, and the later tests
// can only set level 2, so a worse level is not lowered again. With "90", "96" and an empty disk
// text, level goes from 1 to 2 and both texts are in the message.
SafetyVerdict evaluateSafety(const std::string& cpu_temperature, const std::string& memory_usage,
                             const std::string& disk_available) {
  SafetyVerdict v;
  float value = 0.0f;
  // The lambda lets a bad number skip the remaining tests by returning early, while v keeps what
  // the earlier tests found. The cast to void allows the assignment and the return in one
  // statement.
  [&] {
    if (!cpu_temperature.empty()) {
      if (!toFloat(cpu_temperature, value)) return void(v.parse_error = true);
      // The limits are exclusive and the higher one is tried first: exactly 95 falls through to
      // the 85 branch and gives level 1.
      if (value > 95.0f) {
        v.level = 2;
        v.message += "high temperature, over 95 Celsius,";
      } else if (value > 85.0f) {
        v.level = 1;
        v.message += "high temperature, over 85 Celsius,";
      }
    }
    if (!memory_usage.empty()) {
      if (!toFloat(memory_usage, value)) return void(v.parse_error = true);
      if (value > 95.0f) {
        v.level = 2;
        v.message += "device memory over 95%,";
      }
    }
    if (!disk_available.empty()) {
      if (!toFloat(disk_available, value)) return void(v.parse_error = true);
      // The text is in bytes, so "400000000" becomes 0.4 and is reported, while exactly 500000000
      // gives 0.5 and is not.
      if (value / 1e9f < 0.5f) {
        v.level = 2;
        v.message += "device free space less than 0.5 Gb,";
      }
    }
  }();
  return v;
}

std::string uptimeText(long long seconds) {
  // Each unit is the whole count of that unit less what the larger ones took. 200000 s is 2 days,
  // 55 % 24 = 7 hours, 3333 % 60 = 33 minutes and 20 seconds.
  const long long days = seconds / 86400;
  const long long hours = (seconds / 3600) % 24;
  const long long minutes = (seconds / 60) % 60;
  return std::to_string(days) + " days, " + std::to_string(hours) + " hours, " + std::to_string(minutes) +
         " minutes, " + std::to_string(seconds % 60) + " seconds";
}

std::string timeText(std::time_t when) {
  std::tm utc{};
  // gmtime_r fills the caller's own struct, so other threads converting times do not disturb it.
  // It returns null when the year does not fit; readTime catches the exception and stores an empty
  // text.
  if (gmtime_r(&when, &utc) == nullptr) throw std::runtime_error("time out of range");
  char text[64];
  if (std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &utc) == 0) throw std::runtime_error("time format");
  return std::string(text) + " UTC";
}

}  // namespace korva_system

namespace {
const char* const kLedNuv = "/sys/class/leds/led-nuv";
const char* const kLedUser = "/sys/class/leds/led-user";
}  // namespace

SYSNode::SYSNode(std::string config_dir, std::string node_name)
    : KorvaROS2Node(std::move(config_dir), std::move(node_name), "system") {
  loadConfig();

  startParameters([this] { paramReload(); });

  printConfig([this](std::ostream& out) {
    out << "p_frequency: " << p_frequency << "\n";
  });

  status_publisher_ = node->create_publisher<diagnostic_msgs::msg::DiagnosticStatus>(
      "korva/" + device_type + "/" + name_space + "/status", rclcpp::QoS(10).reliable());

  // These three steps fill members without the lock, which works because neither the bridge nor
  // the loops have been started yet.
  getSoftwareVersions();
  // Must come before cmdGetCurrentIP, which queries the interface chosen here.
  board_interface = detectInterfaceMode();
  network_ip_ = cmdGetCurrentIP();

  KorvaWebBridgeConfig web{web_port, "System", "system", web_rate};
  web.max_message_bytes = 4096;  // commands here are a word and a few short texts
  bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
  bridge_->setStatus<DeviceSystemStatus>([this] {
    DeviceSystemStatus s;
    // Held for the whole copy, so no reader changes a string while it is being put into the
    // message.
    std::lock_guard<std::mutex> lock(metric_mutex_);
    s.set_network_rx(network_rx_);
    s.set_network_tx(network_tx_);
    s.set_device_cpu_temp_1(cpu_temperature_);
    s.set_device_memory_usage(memory_usage_);
    s.set_device_cpu_usage_1(cpu_usage_);
    s.set_device_disk_all(disk_all_);
    s.set_device_disk_free(disk_available_);
    s.set_device_disk_used(disk_used_);
    s.set_device_voltage(voltage_);
    s.set_device_uptime(uptime_);
    s.set_device_time(time_);
    return s;
  });
  // Browser commands are read and have no effect on this program.
  bridge_->setFrameHandler([](const char* data, std::size_t length) {
    DeviceSystemCommand command;
    KorvaWebDecode(data, length, command, "system");
  });
  bridge_->start();
  // The loops start last because they use the publisher, the interface name and the versions set
  // above.
  main_thread_ = std::make_shared<std::thread>(&SYSNode::threadMain, this);
  safety_thread_ = std::make_shared<std::thread>(&SYSNode::threadSafety, this);

  log_manager->ROSINFO("NUV System Ready. NUV Version: " + version);
}

SYSNode::~SYSNode() {
  // The stop request has to come before the joins, since both loops run until stop_threads is
  // true.
  requestStop();
  if (bridge_) bridge_->shutdown();
  for (auto* t : {&main_thread_, &safety_thread_}) {
    if (*t && (*t)->joinable()) (*t)->join();
  }
}

void SYSNode::loadConfig() {
  try {
    mode = launch_config["node"]["mode"].as<int>();
  } catch (const std::exception&) {
    // Only printed; a missing or odd value keeps the default.
    std::cerr << "No integer node mode in " << launch_config_path << ", using " << mode << std::endl;
  }
}

void SYSNode::paramReload() {
  // Starts from the current value, so an absent parameter changes nothing. p_frequency is atomic
  // because threadMain reads it from its own thread, and a new value counts from that loop's next
  // wait.
  int value = p_frequency;
  if (node->get_parameter("frequency", value)) p_frequency = value;
}

void SYSNode::getSoftwareVersions() {
  auto firstLine = [](const std::string& path) {
    std::string text, reason;
    if (korva::hostio::readStartFile(path, korva::hostio::kSmallFileLimit, text, &reason) != 0) {
      std::cerr << "Unable to read file " << reason << std::endl;
      return std::string();
    }
    // Without a newline find returns npos, and substr then takes the whole text. A file with
    // "3.4.0\r\n" also ends up as "3.4.0" once the carriage return is removed.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  patch_version_ = firstLine(patch_version_path);
  firmware_version_ = firstLine(firmware_version_path);
}

std::string SYSNode::detectInterfaceMode() {
  // Any mention of eth0 in the output selects it. Everything else, including empty output, falls
  // back to br0.
  const std::string out = trim(exec("ifconfig"));
  if (out.find("eth0") != std::string::npos) {
    log_manager->ROSINFO("Network Interface: eth0");
    return "eth0";
  }
  log_manager->ROSINFO("Network Interface: br0");
  return "br0";
}

std::string SYSNode::cmdGetCurrentIP() {
  // The interface word is one of two fixed names, never outside input.
  const std::string interface = board_interface == "eth0" ? "eth0" : "br0";
  // awk takes the second word of the first line containing "netmask", cuts it at a colon and
  // exits, so at most one address is printed. With no such line the result is empty.
  const std::string command =
      "ifconfig " + interface + " | awk '/netmask/ { split($2, a, \":\"); print a[1]; exit }'";
  return trim(exec(command.c_str()));
}

// Must run before any reader that uses system_io_, so threadMain calls it ahead of its loop.
void SYSNode::init() {
  KorvaIO::Util::SignalHandling::Setup();
  system_io_ = std::make_shared<KorvaIO::SYS::SystemIO>();
  KorvaIO::VoidResponse response;
  system_io_->Init(KorvaIO::SYS::SystemIO_Config::Default(), response);
}

void SYSNode::threadMain() {
  // A stop during this first second ends the thread before any hardware set-up.
  if (!pause(1000)) return;
  std::cout << "Init" << std::endl;
  init();
  setLEDUser(false);
  setLEDNUV(false);
  while (!stop_threads) {
    // The readers run before publishStatus so that a status carries the values of its own cycle.
    readUpTime();
    readTime();
    readTemperature();
    readCPU();
    readMemory();
    readDisk();
    readNetwork();
    readSystemInfo();
    publishStatus();
    // The parameter's range keeps it at 1 or more; guard anyway so the loop always sleeps.
    const int frequency = p_frequency;
    // Frequency 5 waits 200 ms. The time spent reading comes on top, so the real period is a
    // little longer.
    pause(1000 / (frequency < 1 ? 1 : frequency));
  }
}

void SYSNode::publishStatus() {
  std::lock_guard<std::mutex> lock(metric_mutex_);
  // status_ is reused between cycles, so the old entries must go or the list would grow. Its level
  // and message are left alone: they come from the latest safetyCheck.
  status_.values.clear();
  status_.name = name_space;
  status_.hardware_id = serial_number;
  // Pointers avoid copying the strings twice and are read under the lock taken above. Keep the
  // order: the end-to-end test finds entries by position, such as the CPU temperature at index 7.
  const std::pair<const char*, const std::string*> entries[] = {
      {"CPU usage", &cpu_usage_},
      {"Memory usage", &memory_usage_},
      {"Disk usage", &disk_used_},
      {"Disk available", &disk_available_},
      {"Disk all", &disk_all_},
      {"Network RX", &network_rx_},
      {"Network TX", &network_tx_},
      {"CPU Temperature", &cpu_temperature_},
      {"Uptime", &uptime_},
      {"Serial number", &serial_number},
      {"Firmware version", &firmware_version_},
      {"Patch version", &patch_version_},
      {"Network IP", &network_ip_},
  };
  for (const auto& e : entries) {
    diagnostic_msgs::msg::KeyValue kv;
    kv.key = e.first;
    kv.value = *e.second;
    status_.values.push_back(kv);
  }
  status_publisher_->publish(status_);
}

// Has its own thread so that the check keeps its one-second pace whatever p_frequency is.
void SYSNode::threadSafety() {
  while (!stop_threads) {
    safetyCheck();
    pause(1000);
  }
}

void SYSNode::safetyCheck() {
  std::string temperature, memory, disk;
  {
    // The inputs are copied out and the lock is released, so evaluating and logging do not hold up
    // the readers or the browser. It is taken again below to store the verdict.
    std::lock_guard<std::mutex> lock(metric_mutex_);
    temperature = cpu_temperature_;
    memory = memory_usage_;
    disk = disk_available_;
  }
  korva_system::SafetyVerdict v = korva_system::evaluateSafety(temperature, memory, disk);
  if (v.parse_error) log_manager->ROSERROR("Can't parse system information for safety check");
  if (v.level == 1 || v.level == 2) log_manager->ROSWARN(v.message);
  // Before the first readings all three texts are empty, no test runs, and the status says "ok" at
  // level 0.
  if (v.message.empty()) v.message = "ok";
  std::lock_guard<std::mutex> lock(metric_mutex_);
  status_.level = v.level;
  status_.message = v.message;
}

void SYSNode::setLEDNUV(bool on) {
  KorvaIO::VoidResponse response;
  if (!KorvaIO::SYS::SystemIO::WriteLED(kLedNuv, on ? 255 : 0, response)) {
    std::cout << "ERROR " << response.message << std::endl;
  }
}

void SYSNode::setLEDUser(bool on) {
  KorvaIO::VoidResponse response;
  if (!KorvaIO::SYS::SystemIO::WriteLED(kLedUser, on ? 255 : 0, response)) {
    std::cout << "ERROR " << response.message << std::endl;
  }
}

// A value that could not be read is published as not available (empty), like the CPU load
// before its first window: never a made-up number, never the last one as if it were current.
// The temperature alone keeps its last text.

void SYSNode::readUpTime() {
  std::string content, text;
  // The file is read and parsed before the lock is taken. If either step fails, text is still
  // empty and replaces the old uptime.
  if (!korva::hostio::readSmallFile("/proc/uptime", 4096, content)) {
    uptime_log_.failed("Error opening /proc/uptime");
  } else {
    uptime_log_.succeeded();
    unsigned long long seconds = 0;
    if (KorvaIO::SYS::linuxUtil::parseUpTime(content, seconds))
      text = korva_system::uptimeText(static_cast<long long>(seconds));
  }
  std::lock_guard<std::mutex> lock(metric_mutex_);
  uptime_ = text;
}

void SYSNode::readTime() {
  std::string text;
  try {
    text = korva_system::timeText(std::time(nullptr));
  } catch (const std::exception&) {
    text.clear();
  }
  std::lock_guard<std::mutex> lock(metric_mutex_);
  time_ = text;
}

void SYSNode::readTemperature() {
  KorvaIO::ValueResponse<float> response;
  if (!system_io_->ReadCPUTemperature(response)) {
    temperature_log_.failed("ERROR: " + response.message);
    // Returning before the store leaves the last good temperature in place, and safetyCheck goes
    // on judging it. Until a first read succeeds the text is empty and that test is skipped.
    return;
  }
  temperature_log_.succeeded();
  std::lock_guard<std::mutex> lock(metric_mutex_);
  // to_string writes six decimals, so 47.5 is published as "47.500000".
  cpu_temperature_ = std::to_string(response.value);
}

void SYSNode::readCPU() {
  KorvaIO::ValueResponse<float> response;
  const bool ok = system_io_->ReadCPULoad(response);
  if (ok) cpu_log_.succeeded();
  else cpu_log_.failed("ERROR average response: " + response.message);
  std::lock_guard<std::mutex> lock(metric_mutex_);
  // A failed read clears the text, which also makes safetyCheck skip the memory or disk test when
  // readMemory or readDisk does the same.
  cpu_usage_ = ok ? std::to_string(response.value) : std::string();
}

void SYSNode::readMemory() {
  KorvaIO::ValueResponse<float> response;
  const bool ok = system_io_->ReadRAMUsage(response);
  if (ok) memory_log_.succeeded();
  else memory_log_.failed("ERROR: " + response.message);
  std::lock_guard<std::mutex> lock(metric_mutex_);
  memory_usage_ = ok ? std::to_string(response.value) : std::string();
}

void SYSNode::readDisk() {
  KorvaIO::ArrayResponse<unsigned long long, 3> response{};
  const bool ok = system_io_->ReadDiskSpace(response);
  if (ok) disk_log_.succeeded();
  else disk_log_.failed("ERROR: " + response.message);
  // A failed query leaves the texts empty, so the safety check does not report a full disk.
  std::lock_guard<std::mutex> lock(metric_mutex_);
  // The array order is total, available, used; safetyCheck depends on the middle one landing in
  // disk_available_.
  disk_all_ = ok ? std::to_string(response.value[0]) : std::string();
  disk_available_ = ok ? std::to_string(response.value[1]) : std::string();
  disk_used_ = ok ? std::to_string(response.value[2]) : std::string();
}

void SYSNode::readNetwork() {
  KorvaIO::ValueResponse<std::vector<std::string>> devices;
  const bool listed = system_io_->ReadNetworkDevices(devices);
  if (listed) network_log_.succeeded();
  else network_log_.failed("ERROR on devices read: " + devices.message);
  // Without the board's interface there are no rates to show, not the last ones.
  if (!listed || std::find(devices.value.begin(), devices.value.end(), board_interface) == devices.value.end()) {
    std::lock_guard<std::mutex> lock(metric_mutex_);
    network_rx_.clear();
    network_tx_.clear();
    return;
  }
  for (const std::string& name : devices.value) {
    if (name != board_interface) continue;
    // Pairs each counter with the member that receives it, so both go through the same read and
    // store steps.
    const std::pair<KorvaIO::SYS::NetworkParameter, std::string*> params[] = {
        {KorvaIO::SYS::RXbytes, &network_rx_}, {KorvaIO::SYS::TXbytes, &network_tx_}};
    // One spell for both counters: a single one failing is still a failure every cycle.
    std::string failure;
    for (const auto& p : params) {
      // Two numbers come back for a counter, and the second is the one published as the rate.
      KorvaIO::ArrayResponse<unsigned long long, 2> response{};
      const bool ok = system_io_->ReadNetworkDeviceParameter(name, p.first, response);
      // Keeps just the first failure: if both counters fail, the log names the received one. The
      // other counter is still read and stored.
      if (!ok && failure.empty()) {
        failure = "ERROR reading param " + KorvaIO::SYS::NetworkParameterStringMap.at(p.first) + " for device " + name;
      }
      // Taken for each store, not across the device reads, so a slow read does not block the
      // status callback.
      std::lock_guard<std::mutex> lock(metric_mutex_);
      *p.second = ok ? std::to_string(response.value[1]) : std::string();
    }
    if (failure.empty()) network_parameter_log_.succeeded();
    else network_parameter_log_.failed(failure);
    break;
  }
}

void SYSNode::readSystemInfo() {
  // Not shown anywhere: asking makes sure the hardware uuid file exists from the first cycle.
  try {
    // Both results are dropped. The catch matters because an exception leaving threadMain would
    // terminate the whole program.
    KorvaIO::Util::Sys::probe_machine_id();
    KorvaIO::Util::Sys::GetMachineName('-');
    system_info_log_.succeeded();
  } catch (const std::exception& e) {
    system_info_log_.failed(std::string("ERROR: ") + e.what());
  }
}
