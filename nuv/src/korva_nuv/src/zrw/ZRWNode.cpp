/*
 * Runs a satellite receiver on its own thread and shares its values with ROS topics and the
 * browser. The constructor loads the configuration, creates the publishers and the bridge, and
 * starts the thread last, so all publishers exist before the first value arrives. The thread hands
 * runReceiver a set of hooks through which it pauses, logs and publishes. values_ is shared with
 * the bridge's status callback under value_mutex_. A receiver failure is stored in exit_status_
 * and shuts ROS down; stop() joins the thread and returns that status.
 */
#include "ZRWNode.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>

#include <korva/hostio.hpp>

#include "Main.pb.h"

// Owns nothing: it points into the device held by threadMain and is null outside the receiver's
// run.
KorvaIO::GNSS::ErinomeI* ZRWNode::erinomeI = nullptr;

ZRWNode::ZRWNode(std::string config_dir, std::string node_name)
    : KorvaROS2Node(config_dir, std::move(node_name), "zrw") {
  // Missing file or keys, or keys of the wrong kind, end the program (the caller reports).
  loadLaunchConfig(config_dir, "launch_config_zrw.yaml");
  mode = launchKey<int>("mode");
  uart_path = launchKey<std::string>("uart_path");

  startParameters([this] { paramReload(); });

  printConfig([this](std::ostream& out) {
    out << "c_uart_path: " << uart_path << "\n"
        << "p_frequency: " << p_frequency << "\n";
  });

  const std::string prefix = "korva/" + device_type + "/" + name_space;
  const rclcpp::QoS qos(10);
  fix_publisher_ = node->create_publisher<sensor_msgs::msg::NavSatFix>(prefix + "/zrw", qos);
  sat_count_publisher_ = node->create_publisher<std_msgs::msg::Int32>(prefix + "/sat_count", qos);
  time_publisher_ = node->create_publisher<std_msgs::msg::String>(prefix + "/time", qos);
  altitude_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/altitude", qos);
  ortho_height_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/ortho_height", qos);
  geoid_height_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/geoid_height", qos);
  speed_publisher_ = node->create_publisher<std_msgs::msg::Float32>(prefix + "/speed", qos);

  KorvaWebBridgeConfig web{web_port, "ZRW", "ZRW", web_rate};
  web.max_message_bytes = 4096;  // frames are ignored; a command is a word and a short status
  bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
  // The values are copied out under the same mutex that runReceiver is given, so a status is not
  // built from a half-written update. Numbers travel as text with six decimals for floating
  // values: 12.5 becomes "12.500000".
  bridge_->setStatus<DeviceZRWStatus>([this] {
    DeviceZRWStatus s;
    std::lock_guard<std::mutex> lock(value_mutex_);
    s.set_latitude(std::to_string(values_.latitude));
    s.set_longitude(std::to_string(values_.longitude));
    s.set_time(values_.time);
    s.set_status(std::to_string(values_.status));
    s.set_sats(std::to_string(values_.satellites));
    s.set_quality(std::to_string(values_.quality));
    s.set_ortho_height(std::to_string(values_.ortho_height));
    s.set_geoid_height(std::to_string(values_.geoid_height));
    // A missing speed or angle is sent as the word "none", while the speed topic uses NaN for the
    // same case.
    s.set_speed(values_.speed ? std::to_string(*values_.speed) : "none");
    s.set_angle(values_.angle ? std::to_string(*values_.angle) : "none");
    s.set_altitude(std::to_string(values_.altitude));
    return s;
  });
  // No frame handler: browser frames are ignored unread.
  bridge_->start();
  // A port that cannot be opened is only logged; the receiver and the topics go on without the
  // browser.
  if (bridge_->boundPort() == 0) {
    log_manager->ROSERROR("Korva Web Socket ZRW could not listen on port " + std::to_string(web_port));
  }
  main_thread_ = std::make_shared<std::thread>(&ZRWNode::threadMain, this);

  log_manager->ROSINFO("NUV ZRW Ready (30 sec reset). NUV Version: " + version);
}

ZRWNode::~ZRWNode() { stop(); }

// May be called again, as the destructor does: a thread already joined is no longer joinable.
// exit_status_ is read after the join, when the thread can no longer change it.
int ZRWNode::stop() {
  requestStop();
  if (bridge_) bridge_->shutdown();
  if (main_thread_ && main_thread_->joinable()) main_thread_->join();
  return exit_status_;
}

void ZRWNode::paramReload() { reloadFrequency(p_frequency); }

void ZRWNode::threadMain() {
  std::cout << "Creating a new GNSS Instance..." << std::endl;
  KorvaIO::GNSS::Factory factory;
  std::unique_ptr<KorvaIO::GNSS::Base> device = factory.Create(KorvaIO::GNSS::Devices::ErinomeI);
  // The cast gives null for a device of another type as well as for none; status then keeps
  // EXIT_FAILURE and takes the same way out as a failed run.
  auto* receiver = dynamic_cast<KorvaIO::GNSS::ErinomeI*>(device.get());
  int status = EXIT_FAILURE;
  if (receiver == nullptr) {
    std::cout << "Failed to cast to ErinomeI" << std::endl;
  } else {
    erinomeI = receiver;
    korva_zrw::ReceiverHooks hooks;
    hooks.stopping = [this] { return stop_threads.load(); };
    hooks.pause = [this](int ms) { return pause(ms); };
    // Evaluated at each call, so a reloaded frequency takes effect without a restart. 5 gives 200
    // ms, and 0 or less counts as 1 and gives 1000 ms instead of dividing by zero.
    hooks.cycle_ms = [this] { return 1000 / std::max(1, p_frequency.load()); };
    hooks.publish = [this](const korva_zrw::ZRWValues& values) { publish(values); };
    hooks.info = [this](const std::string& line) { log_manager->ROSINFO(line); };
    status = korva_zrw::runReceiver(*receiver, uart_path, korva_zrw::ReceiverTiming{}, value_mutex_, values_, hooks);
    // Cleared before the device is destroyed, so the static pointer never refers to a dead object.
    erinomeI = nullptr;
  }
  device.reset();
  if (status != 0) {
    // main joins the threads and returns this status; the service manager restarts us.
    exit_status_ = status;
    // The thread cannot join itself, so it ends the ROS context instead, which makes a spinning
    // main return. The status is stored first so that it is in place by then.
    rclcpp::shutdown();
  }
}

// Called through the publish hook. fix_ is a reused member, so the fields are assigned afresh for
// every message.
void ZRWNode::publish(const korva_zrw::ZRWValues& values) {
  fix_.header.stamp = node->now();
  fix_.header.frame_id = frame_id;
  fix_.status.status = static_cast<int8_t>(values.status);
  fix_.status.service = 0;
  fix_.latitude = values.latitude;
  fix_.longitude = values.longitude;
  fix_.altitude = values.altitude;
  fix_.position_covariance.fill(0.0);
  // Type 0 is NavSatFix's "unknown", which tells subscribers not to read the zero covariance as a
  // perfect fix.
  fix_.position_covariance_type = 0;
  fix_publisher_->publish(fix_);

  std_msgs::msg::Int32 sats;
  sats.data = values.satellites;
  sat_count_publisher_->publish(sats);
  std_msgs::msg::String time;
  time.data = values.time;
  time_publisher_->publish(time);
  std_msgs::msg::Float32 number;
  number.data = values.altitude;
  altitude_publisher_->publish(number);
  number.data = values.ortho_height;
  ortho_height_publisher_->publish(number);
  number.data = values.geoid_height;
  geoid_height_publisher_->publish(number);
  // An epoch that gave no speed has none (NaN, as a fix without altitude has).
  number.data = values.speed ? static_cast<float>(*values.speed) : std::numeric_limits<float>::quiet_NaN();
  speed_publisher_->publish(number);
}
