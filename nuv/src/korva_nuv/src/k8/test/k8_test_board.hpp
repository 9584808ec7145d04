#pragma once
// The CAN motor drive board of the end-to-end tests: the factory tree in a board root, "can0"
// on the four simulated motors (sim_k8_motors), and a publisher on each speed topic.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/wait.hpp>
#include <std_msgs/msg/float32.hpp>

namespace k8_test {

struct K8Board {
  korva::sim::BoardRoot board;
  std::unique_ptr<korva::sim::Program> motors;
  std::unique_ptr<korva::sim::ListenerNode> listener;
  std::vector<rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr> speeds;  // motor_0_speed first

  // motors_program: sim_k8_motors. ASSERTs: call through ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& motors_program, const std::string& listener_name) {
    korva::sim::layDeviceBoard(board, "k8", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
    board.write("/sim/board.yaml", "devices:\n  - kind: can\n    peer: /sim/can0.sock\n");
    motors = std::make_unique<korva::sim::Program>(
        std::vector<std::string>{motors_program, "--root", board.dir(), "--report", "0"});
    ASSERT_TRUE(motors->waitFor("listening", std::chrono::seconds(5))) << motors->output();
    listener = std::make_unique<korva::sim::ListenerNode>(listener_name);
    for (int i = 0; i < 4; ++i) {
      speeds.push_back((*listener)->create_publisher<std_msgs::msg::Float32>(
          "/korva/k8/id001/motor_" + std::to_string(i) + "_speed", 10));
    }
  }

  void publishAll(float speed) {
    std_msgs::msg::Float32 m;
    m.data = speed;
    for (auto& p : speeds) p->publish(m);
  }

  // Publishes speed to all four until every motor took it (the subscriptions may match late).
  bool driveAll(float speed, const std::string& printed) {
    return korva::sim::waitUntil(
        [&] {
          publishAll(speed);
          return allAt(printed);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
  }

  // Whether every motor's last speed frame, from offset on in the motors' output, carried speed
  // (as the motors print it).
  bool allAt(const std::string& speed, size_t offset = 0) {
    const std::string out = motors->output().substr(offset);
    for (int id = 1; id <= 4; ++id) {
      const std::string tag = "speed " + std::to_string(id) + " ";
      const size_t at = out.rfind(tag);
      if (at == std::string::npos || out.compare(at + tag.size(), speed.size() + 1, speed + "\n") != 0) return false;
    }
    return true;
  }
};

}  // namespace k8_test
