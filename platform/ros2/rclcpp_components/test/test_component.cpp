// A component for the container test: publishes its counter on "component_chatter".
#include <chrono>

#include <rclcpp/rclcpp.hpp>
#include <rclcpp_components/register_node_macro.hpp>
#include <std_msgs/msg/int32.hpp>

namespace korva_test
{

class Talker : public rclcpp::Node
{
public:
  // Passing the options on to Node is what lets a load request rename this node and remap its
  // topic.
  explicit Talker(const rclcpp::NodeOptions & options)
  : rclcpp::Node("component_talker", options)
  {
    pub_ = create_publisher<std_msgs::msg::Int32>("component_chatter", 10);
    timer_ = create_wall_timer(std::chrono::milliseconds(20), [this] {
        std_msgs::msg::Int32 m;
        // Incremented before sending, so the first message carries 1 and a receiver can use 0 for
        // "nothing received".
        m.data = ++count_;
        pub_->publish(m);
      });
  }

private:
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr pub_;
  rclcpp::TimerBase::SharedPtr timer_;
  int count_ = 0;
};

}  // namespace korva_test

RCLCPP_COMPONENTS_REGISTER_NODE(korva_test::Talker)
