/*
 * Reads the launch configuration, starts the parameters, creates a navigation-fix publisher that
 * nothing here publishes to, and opens the browser port. The constructor does this in order and
 * starts the thread last; that thread only pauses in a loop until stop_threads is set.
 */
#include "W4KNode.hpp"

#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

W4KNode::W4KNode(std::string config_dir, std::string node_name)
    : KorvaROS2Node(config_dir, std::move(node_name), "w4k") {
  loadLaunchConfig(config_dir, "launch_config_w4k.yaml");
  mode = launchKey<int>("mode");
  uart_path = launchKey<std::string>("uart_path");

  startParameters([this] { paramReload(); });

  printConfig([this](std::ostream& out) {
    out << "c_uart_path: " << uart_path << "\n"
        << "p_frequency: " << frequency << "\n";
  });

  navsat_publisher = node->create_publisher<sensor_msgs::msg::NavSatFix>(
      "korva/" + device_type + "/" + name_space + "/w4k", rclcpp::QoS(10));

  // No hooks: the browser is accepted, sent nothing, and its frames are ignored.
  KorvaWebBridgeConfig web{web_port, "W4K", "W4K", web_rate};
  web.max_message_bytes = 4096;  // frames are ignored; a command is a word, a number and two names
  bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
  bridge_->start();
  main_thread = std::make_shared<std::thread>(&W4KNode::threadMain, this);

  log_manager->ROSINFO("NUV W4K Ready. NUV Version: " + version);
}

// The stop request comes before the join because threadMain leaves its loop only on a stop;
// joining first would wait forever.
W4KNode::~W4KNode() {
  requestStop();
  if (bridge_) bridge_->shutdown();
  if (main_thread && main_thread->joinable()) main_thread->join();
}

void W4KNode::paramReload() { reloadFrequency(frequency); }

// At a frequency of 1 each turn pauses 1000 / 1 = 1000; the value is read anew every turn.
void W4KNode::threadMain() {
  if (!pause(1000)) return;
  while (!stop_threads) pause(1000 / frequency);
}
