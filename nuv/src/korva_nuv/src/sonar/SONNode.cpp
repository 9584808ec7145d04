/*
 * Reads an ultrasonic ranger on a worker thread and hands each distance, in metres and held within
 * limits, to a ROS topic and to browser clients. The constructor loads the configuration, sets up
 * the publisher and web bridge, then starts the thread. The thread stores its latest result in the
 * atomic range, which the bridge's status callback reads. A sensor failure sets a flag and shuts
 * ROS down.
 */
#include "SONNode.hpp"

#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "Main.pb.h"
#include "SON/SON.hpp"

namespace korva_sonar {

// With limits 0.2 and 2.0, a raw 2500 becomes 2.5 and then 2.0, while 50 becomes 0.05 and then
// 0.2.
double limitedRange(float raw_mm, double min_range, double max_range) {
  double r = raw_mm / 1000.0;
  if (r > max_range) r = max_range;
  if (r < min_range) r = min_range;
  return r;
}

}  // namespace korva_sonar

SONNode::SONNode(std::string config_dir, std::string program_name)
    : KorvaROS2Node(config_dir, std::move(program_name), "sonar") {
  loadLaunchConfig(config_dir, "launch_config_sonar.yaml");
  mode = launchKey<int>("mode");
  uart_path = launchKey<std::string>("uart_path");
  min_range = launchKey<float>("min_range");
  max_range = launchKey<float>("max_range");

  startParameters([this] { paramReload(); });

  printConfig([this](std::ostream& out) {
    out << "c_uart_path: " << uart_path << "\n"
        << "c_min_range: " << min_range << "\n"
        << "c_max_range: " << max_range << "\n"
        << "p_frequency: " << frequency << "\n";
  });

  range_publisher = node->create_publisher<sensor_msgs::msg::Range>(
      "korva/" + device_type + "/" + name_space + "/range", rclcpp::QoS(10));

  KorvaWebBridgeConfig web{web_port, "Sonar", "sonar", web_rate};
  web.max_message_bytes = 4096;  // frames are ignored, and this program has no command message
  bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
  bridge_->setStatus<DeviceSonarStatus>([this] {
    DeviceSonarStatus s;
    // Until the first reading is stored this sends the initial 0.0, which may lie below min_range.
    s.set_range(static_cast<float>(range.load()));
    s.set_max_range(static_cast<float>(max_range));
    s.set_min_range(static_cast<float>(min_range));
    return s;
  });
  bridge_->start();
  // Started last because the thread publishes through range_publisher, which must exist by then.
  main_thread = std::make_shared<std::thread>(&SONNode::threadMain, this);

  log_manager->ROSINFO("NUV Sonar Ready. NUV Version: " + version);
}

SONNode::~SONNode() {
  requestStop();
  if (bridge_) bridge_->shutdown();
  // The thread uses this object's members, so it must end before they are destroyed; destroying a
  // joinable std::thread would terminate the process.
  if (main_thread && main_thread->joinable()) main_thread->join();
}

void SONNode::paramReload() { reloadFrequency(frequency); }

void SONNode::fail(const std::string& message) {
  std::cout << message << std::endl;
  // Set before the shutdown, since main reads the flag once that shutdown has made spin return.
  failed_ = true;
  rclcpp::shutdown();
}

void SONNode::threadMain() {
  if (!pause(1000)) return;
  KorvaIO::SON::Factory factory;
  std::unique_ptr<KorvaIO::SON::Base> sonar = factory.Create(KorvaIO::SON::Devices::RCWL1005);
  KorvaIO::SON::RCWL1005_Config config = KorvaIO::SON::RCWL1005_Config::Default();
  config.settings.port = uart_path;
  config.temperature_c = temperature;
  config.ping_wait_ms = static_cast<uint32_t>(ping_wait_ms);
  std::cout << "Pinging Sonar Sensor @ " << config.settings.port << std::endl;

  auto* ranger = dynamic_cast<KorvaIO::SON::RCWL1005*>(sonar.get());
  KorvaIO::VoidResponse init;
  if (!ranger || !ranger->Init(config, init)) return fail(ranger ? init.message : "No sonar device in this build");

  while (!stop_threads) {
    // The sensor sends faster than this loop reads: the newest frame is the distance now, and
    // a silent sensor is seen within one read limit instead of after a backlog.
    KorvaIO::ValueResponse<float> reading;
    if (!ranger->ReadNewestDistance(reading)) return fail(reading.message);
    range = korva_sonar::limitedRange(reading.value, min_range, max_range);

    sensor_msgs::msg::Range msg;
    msg.header.stamp = rclcpp::Clock(RCL_SYSTEM_TIME).now();
    msg.header.frame_id = frame_id;
    msg.radiation_type = sensor_msgs::msg::Range::ULTRASOUND;
    msg.field_of_view = static_cast<float>(field_of_view);
    msg.min_range = static_cast<float>(min_range);
    msg.max_range = static_cast<float>(max_range);
    msg.range = static_cast<float>(range.load());
    range_publisher->publish(msg);

    // Frequency is read on each pass, so a change applies from the next pause: 10 gives 100 ms, 20
    // gives 50 ms, plus the time spent reading.
    pause(1000 / frequency);
  }
}
