// Latches transforms that never change on "/tf_static" (transient local, so late joiners
// get them). Each call adds to or replaces (by child frame) what was sent before.
#ifndef TF2_ROS__STATIC_TRANSFORM_BROADCASTER_HPP_
#define TF2_ROS__STATIC_TRANSFORM_BROADCASTER_HPP_

#include <memory>
#include <vector>

#include <tf2_ros/transform_broadcaster.hpp>

namespace tf2_ros
{

class StaticTransformBroadcaster
{
public:
  template<typename NodeT>
  explicit StaticTransformBroadcaster(
    NodeT && node, const rclcpp::QoS & qos = StaticBroadcasterQoS())
  : publisher_(node_of(node).template create_publisher<tf2_msgs::msg::TFMessage>("/tf_static", qos))
  {}

  void sendTransform(const geometry_msgs::msg::TransformStamped & transform);
  void sendTransform(const std::vector<geometry_msgs::msg::TransformStamped> & transforms);

private:
  static rclcpp::Node & node_of(rclcpp::Node & node) {return node;}
  static rclcpp::Node & node_of(rclcpp::Node * node) {return *node;}
  template<typename T>
  static rclcpp::Node & node_of(const std::shared_ptr<T> & node) {return *node;}

  rclcpp::Publisher<tf2_msgs::msg::TFMessage>::SharedPtr publisher_;
  tf2_msgs::msg::TFMessage net_message_;
};

}  // namespace tf2_ros

#endif  // TF2_ROS__STATIC_TRANSFORM_BROADCASTER_HPP_
