// Broadcasters seen from another process: "/tf" live, "/tf_static" latched for late joiners.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <tf2_ros/static_transform_broadcaster.h>
#include <tf2_ros/transform_broadcaster.h>

using namespace std::chrono_literals;

namespace
{
// The rotation is set to w = 1, the identity.
geometry_msgs::msg::TransformStamped transform(const std::string & child, double x)
{
  geometry_msgs::msg::TransformStamped t;
  t.header.frame_id = "base_link";
  t.child_frame_id = child;
  t.transform.translation.x = x;
  t.transform.rotation.w = 1.0;
  return t;
}
}  // namespace

TEST(TransformBroadcasters, AnotherProcessReceivesTfAndLatchedTfStatic)
{
  // The fork comes before either rclcpp::init, so that each process starts its own context and
  // middleware threads; threads do not survive into a forked child.
  pid_t pid = fork();
  if (pid == 0) {
    rclcpp::init(0, nullptr);
    auto node = std::make_shared<rclcpp::Node>("broadcaster");
    tf2_ros::TransformBroadcaster tf(node);
    tf2_ros::StaticTransformBroadcaster tf_static(*node);
    tf_static.sendTransform(transform("camera", 0.5));
    tf_static.sendTransform(transform("imu", 0.25));
    tf_static.sendTransform(transform("camera", 0.75));  // replaces the first
    // "/tf" keeps no history for late joiners, so the child repeats this transform until the
    // parent kills it.
    while (rclcpp::ok()) {
      tf.sendTransform(transform("wheel", 1.5));
      std::this_thread::sleep_for(20ms);
    }
    // Leaves without returning into the test runner that the fork copied, which would otherwise go
    // on running tests in the child.
    _exit(0);
  }
  rclcpp::init(0, nullptr);
  std::this_thread::sleep_for(300ms);  // join late: the static transforms are already out
  auto node = std::make_shared<rclcpp::Node>("listener");
  tf2_msgs::msg::TFMessage live, latched;
  auto sub = node->create_subscription<tf2_msgs::msg::TFMessage>(
    "/tf", tf2_ros::DynamicBroadcasterQoS(),
    [&live](const tf2_msgs::msg::TFMessage & m) {live = m;});
  auto sub_static = node->create_subscription<tf2_msgs::msg::TFMessage>(
    "/tf_static", tf2_ros::StaticBroadcasterQoS(),
    [&latched](const tf2_msgs::msg::TFMessage & m) {latched = m;});
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Stops as soon as both topics have delivered something, or after 10 s, in which case the size
  // checks below fail instead of the test hanging.
  while ((live.transforms.empty() || latched.transforms.empty()) &&
    std::chrono::steady_clock::now() < end)
  {
    rclcpp::spin_some(node);
    std::this_thread::sleep_for(10ms);
  }
  // The child loops without end, so it is killed, then waited for so that no zombie remains. This
  // precedes the assertions because a failed ASSERT returns from the test at once.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(live.transforms.size(), 1u);
  EXPECT_EQ(live.transforms[0].child_frame_id, "wheel");
  EXPECT_EQ(live.transforms[0].transform.translation.x, 1.5);
  // Three static sends give two entries: the second camera took the place of the first, so it is
  // still at index 0, now with 0.75.
  ASSERT_EQ(latched.transforms.size(), 2u);
  EXPECT_EQ(latched.transforms[0].child_frame_id, "camera");
  EXPECT_EQ(latched.transforms[0].transform.translation.x, 0.75);
  EXPECT_EQ(latched.transforms[1].child_frame_id, "imu");
  rclcpp::shutdown();
}
