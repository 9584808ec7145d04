// The ros2 tool against a node in another process, output compared with ROS 2's layout.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <korva/sim/program.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/set_bool.hpp>

using namespace std::chrono_literals;

namespace
{

// stderr is merged into the output unless with_stderr is false (then it is dropped).
std::string run(const std::string & args, int * status = nullptr, bool with_stderr = true)
{
  std::string out;
  FILE * p = popen((std::string(KORVA_ROS2_TOOL) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    out.append(buf, n);
  }
  const int st = pclose(p);
  if (status) {
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return out;
}

class Target : public ::testing::Test
{
protected:
  void SetUp() override
  {
    pid_ = fork();
    if (pid_ == 0) {
      rclcpp::init(0, nullptr);
      auto node = std::make_shared<rclcpp::Node>("arm");
      rcl_interfaces::msg::ParameterDescriptor d;
      d.description = "joint update rate";
      d.integer_range.resize(1);
      d.integer_range[0].from_value = 1;
      d.integer_range[0].to_value = 100;
      d.integer_range[0].step = 1;
      node->declare_parameter("rate", 5, d);
      node->declare_parameter("gains", std::vector<double>{0.5, 2.0});
      auto pub = node->create_publisher<sensor_msgs::msg::JointState>("joint_states", 10);
      std::string last;
      auto sub = node->create_subscription<std_msgs::msg::String>(
        "say", 10, [&last](const std_msgs::msg::String & m) {last = m.data;});
      auto echo = node->create_publisher<std_msgs::msg::String>("heard", 10);
      auto srv = node->create_service<std_srvs::srv::SetBool>(
        "enable", [](std::shared_ptr<std_srvs::srv::SetBool::Request> req,
        std::shared_ptr<std_srvs::srv::SetBool::Response> res) {
          res->success = req->data;
          res->message = "it's done";
        });
      auto timer = node->create_wall_timer(50ms, [&] {
          sensor_msgs::msg::JointState js;
          js.header.stamp.sec = 7;
          js.header.frame_id = "base";
          js.name = {"shoulder", "elbow"};
          js.position = {0.5, -1.25};
          pub->publish(js);
          std_msgs::msg::String s;
          s.data = last;
          echo->publish(s);
        });
      rclcpp::spin(node);
      _exit(0);
    }
  }
  void TearDown() override
  {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid_ = 0;
};

}  // namespace

TEST_F(Target, ListsAndEchoes)
{
  // The target may still be starting: give it a few tries to show up.
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    seen = run("node list").find("/arm\n") != std::string::npos;
  }
  ASSERT_TRUE(seen);
  const std::string topics = run("topic list -t");
  EXPECT_NE(topics.find("/joint_states [sensor_msgs/msg/JointState]\n"), std::string::npos) << topics;
  EXPECT_NE(topics.find("/parameter_events [rcl_interfaces/msg/ParameterEvent]\n"),
    std::string::npos) << topics;
  const std::string services = run("service list");
  EXPECT_NE(services.find("/arm/get_parameters\n"), std::string::npos) << services;
  EXPECT_NE(services.find("/enable\n"), std::string::npos) << services;

  EXPECT_EQ(run("topic echo /joint_states --once"),
    "header:\n"
    "  stamp:\n"
    "    sec: 7\n"
    "    nanosec: 0\n"
    "  frame_id: base\n"
    "name:\n"
    "- shoulder\n"
    "- elbow\n"
    "position:\n"
    "- 0.5\n"
    "- -1.25\n"
    "velocity: []\n"
    "effort: []\n"
    "---\n");
}

TEST_F(Target, ParamVerbs)
{
  EXPECT_EQ(run("param list /arm"), "  gains\n  rate\n  use_sim_time\n");
  EXPECT_EQ(run("param get /arm rate"), "Integer value is: 5\n");
  EXPECT_EQ(run("param get /arm gains"), "Double values are: array('d', [0.5, 2.0])\n");
  EXPECT_EQ(run("param get /arm use_sim_time"), "Boolean value is: False\n");
  EXPECT_EQ(run("param set /arm rate 20"), "Set parameter successful\n");
  EXPECT_EQ(run("param get /arm rate"), "Integer value is: 20\n");
  // Failures go to stderr with status 1 (stdout stays empty).
  int status = 0;
  EXPECT_EQ(run("param set /arm rate 200", &status, false), "");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(run("param set /arm rate 200", &status),
    "Setting parameter failed: Parameter {rate} doesn't comply with integer range.\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(run("param get /arm nosuch", &status, false), "");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(run("param get /arm nosuch", &status), "Parameter not set.\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(run("param set /arm rate 30", &status), "Set parameter successful\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run("param describe /arm rate"),
    "Parameter name: rate\n"
    "  Type: integer\n"
    "  Description: joint update rate\n"
    "  Constraints:\n"
    "    Min value: 1\n"
    "    Max value: 100\n"
    "    Step: 1\n");
  EXPECT_EQ(run("param get /nobody rate"), "Node not found\n");
}

TEST_F(Target, ServiceCallAndTopicPub)
{
  EXPECT_EQ(run("service call /enable std_srvs/srv/SetBool '{data: true}'"),
    "requester: making request: std_srvs.srv.SetBool_Request(data=True)\n\n"
    "response:\nstd_srvs.srv.SetBool_Response(success=True, message=\"it's done\")\n\n");
  // The wait line shows only while the subscription has not matched yet.
  std::string pub = run("topic pub --once /say std_msgs/msg/String '{data: hello}'");
  const std::string waiting = "Waiting for at least 1 matching subscription(s)...\n";
  if (pub.compare(0, waiting.size(), waiting) == 0) {
    pub.erase(0, waiting.size());
  }
  EXPECT_EQ(pub, "publisher: beginning loop\npublishing #1: std_msgs.msg.String(data='hello')\n\n");
  EXPECT_EQ(run("topic echo /heard std_msgs/msg/String --once"), "data: hello\n---\n");
  EXPECT_NE(run("topic pub /say std_msgs/msg/String '{nope: 1}'").find("nope"), std::string::npos);
}

// Every message of a bounded run reaches a subscriber that is already running, however soon after
// start the publisher writes.
TEST(TopicPub, BoundedRunsDeliverEveryMessage)
{
  korva::sim::Program echo({KORVA_ROS2_TOOL, "topic", "echo", "/relay", "std_msgs/msg/String"});
  auto count = [&echo] {
      const std::string out = echo.output();
      size_t n = 0;
      for (size_t at = out.find("data: x"); at != std::string::npos; at = out.find("data: x", at + 1)) {
        ++n;
      }
      return n;
    };
  size_t expected = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string out = run("topic pub --once /relay std_msgs/msg/String '{data: x}'");
    EXPECT_NE(out.find("publisher: beginning loop\npublishing #1"), std::string::npos) << out;
    expected += 1;
  }
  for (int i = 0; i < 2; ++i) {
    run("topic pub -t 10 -r 20 /relay std_msgs/msg/String '{data: x}'");
    expected += 10;
  }
  for (auto end = std::chrono::steady_clock::now() + 2s;
    count() < expected && std::chrono::steady_clock::now() < end;)
  {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count(), expected) << echo.output();
}
