/*
 * Implements both broadcasters and their default QoS. The single-transform overloads wrap their
 * argument in a vector and pass it on. The dynamic one publishes just what it was given, while the
 * static one merges it into net_message_ and publishes the whole set again.
 */
#include <tf2_ros/static_transform_broadcaster.hpp>
#include <tf2_ros/transform_broadcaster.hpp>

namespace tf2_ros
{

rclcpp::QoS DynamicBroadcasterQoS(size_t depth)
{
  return rclcpp::QoS(depth);
}

rclcpp::QoS StaticBroadcasterQoS(size_t depth)
{
  return rclcpp::QoS(depth).transient_local();
}

void TransformBroadcaster::sendTransform(const geometry_msgs::msg::TransformStamped & transform)
{
  sendTransform(std::vector<geometry_msgs::msg::TransformStamped>{transform});
}

void TransformBroadcaster::sendTransform(
  const std::vector<geometry_msgs::msg::TransformStamped> & transforms)
{
  tf2_msgs::msg::TFMessage message;
  message.transforms = transforms;
  publisher_->publish(message);
}

void StaticTransformBroadcaster::sendTransform(
  const geometry_msgs::msg::TransformStamped & transform)
{
  sendTransform(std::vector<geometry_msgs::msg::TransformStamped>{transform});
}

void StaticTransformBroadcaster::sendTransform(
  const std::vector<geometry_msgs::msg::TransformStamped> & transforms)
{
  // The child frame is the key: camera, imu, camera leaves two entries, with the newer camera
  // still in first place. A child given twice in one call keeps its last value.
  for (const auto & t : transforms) {
    bool replaced = false;
    for (auto & known : net_message_.transforms) {
      if (known.child_frame_id == t.child_frame_id) {
        known = t;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      net_message_.transforms.push_back(t);
    }
  }
  publisher_->publish(net_message_);
}

}  // namespace tf2_ros
