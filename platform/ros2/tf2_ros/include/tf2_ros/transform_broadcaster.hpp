// Publishes transforms on "/tf" for anyone listening to the transform tree.
#ifndef TF2_ROS__TRANSFORM_BROADCASTER_HPP_
#define TF2_ROS__TRANSFORM_BROADCASTER_HPP_

#include <memory>
#include <vector>

#include <geometry_msgs/msg/transform_stamped.hpp>
#include <rclcpp/rclcpp.hpp>
#include <tf2_msgs/msg/tf_message.hpp>

namespace tf2_ros
{

rclcpp::QoS DynamicBroadcasterQoS(size_t depth = 100);
// A depth of 1 is enough for late joiners, because the static broadcaster sends its whole set of
// transforms in each message.
rclcpp::QoS StaticBroadcasterQoS(size_t depth = 1);

class TransformBroadcaster
{
public:
  // The node may come as a reference, a raw pointer or a shared_ptr; the node_of overloads turn
  // each into a Node reference. It is used only to create the publisher and must not be null,
  // since node_of dereferences it.
  template<typename NodeT>
  explicit TransformBroadcaster(
    NodeT && node, const rclcpp::QoS & qos = DynamicBroadcasterQoS())
  : publisher_(node_of(node).template create_publisher<tf2_msgs::msg::TFMessage>("/tf", qos)) {}

  void sendTransform(const geometry_msgs::msg::TransformStamped & transform);
  void sendTransform(const std::vector<geometry_msgs::msg::TransformStamped> & transforms);

private:
  static rclcpp::Node & node_of(rclcpp::Node & node) {return node;}
  static rclcpp::Node & node_of(rclcpp::Node * node) {return *node;}
  // T is deduced, so a shared_ptr to a class derived from Node fits too.
  template<typename T>
  static rclcpp::Node & node_of(const std::shared_ptr<T> & node) {return *node;}

  rclcpp::Publisher<tf2_msgs::msg::TFMessage>::SharedPtr publisher_;
};

}  // namespace tf2_ros

#endif  // TF2_ROS__TRANSFORM_BROADCASTER_HPP_
