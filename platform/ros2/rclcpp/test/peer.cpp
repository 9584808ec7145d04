// Test peer: the other process of the cross-process tests.
//   peer echo            republish /in/<kind> on /out/<kind> for every message kind
//   peer latch <text>    publish one transient_local String on /latched, then spin
//   peer burst <n>       once /burst has a subscriber, publish n Strings "0".."n-1" at once
// Exits when it gets SIGINT/SIGTERM (rclcpp's handlers shut the context down).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <geometry_msgs/msg/twist.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <sensor_msgs/msg/imu.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/empty.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <std_msgs/msg/string.hpp>

namespace
{

template<typename T>
void echo(rclcpp::Node & node, const std::string & kind, std::vector<std::shared_ptr<void>> & keep)
{
  auto pub = node.create_publisher<T>("/out/" + kind, 10);
  auto sub = node.create_subscription<T>(
    "/in/" + kind, 10, [pub](typename T::ConstSharedPtr msg) {pub->publish(*msg);});
  keep.push_back(pub);
  keep.push_back(sub);
}

}  // namespace

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "echo";
  auto node = std::make_shared<rclcpp::Node>("peer");
  std::vector<std::shared_ptr<void>> keep;

  if (mode == "echo") {
    echo<std_msgs::msg::String>(*node, "string", keep);
    echo<std_msgs::msg::Empty>(*node, "empty", keep);
    echo<std_msgs::msg::Float64MultiArray>(*node, "array", keep);
    echo<sensor_msgs::msg::Image>(*node, "image", keep);
    echo<sensor_msgs::msg::Imu>(*node, "imu", keep);
    echo<sensor_msgs::msg::JointState>(*node, "joints", keep);
    echo<geometry_msgs::msg::Twist>(*node, "twist", keep);
  } else if (mode == "latch" && argc > 2) {
    auto pub = node->create_publisher<std_msgs::msg::String>(
      "/latched", rclcpp::QoS(1).transient_local());
    std_msgs::msg::String msg;
    msg.data = argv[2];
    pub->publish(msg);
    keep.push_back(pub);
  } else if (mode == "burst" && argc > 2) {
    const int n = std::atoi(argv[2]);
    auto pub = node->create_publisher<std_msgs::msg::String>(
      "/burst", rclcpp::QoS(static_cast<size_t>(n)).reliable());
    keep.push_back(pub);
    auto timer = node->create_wall_timer(
      std::chrono::milliseconds(10), [pub, n](rclcpp::TimerBase & self) {
        if (pub->get_subscription_count() == 0) {
          return;
        }
        self.cancel();
        std_msgs::msg::String msg;
        for (int i = 0; i < n; ++i) {
          msg.data = std::to_string(i);
          pub->publish(msg);
        }
      });
    keep.push_back(timer);
  } else {
    std::fprintf(stderr, "usage: peer echo | latch <text> | burst <n>\n");
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  rclcpp::spin(node);
  keep.clear();
  return 0;
}
