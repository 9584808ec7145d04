// Message <-> YAML through introspection, in ros2 topic echo's layout.
#include <gtest/gtest.h>

#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/string.hpp>
#include <tf2_msgs/msg/tf_message.hpp>

#include <korva_ros2_tools/yaml_message.hpp>

using namespace korva_ros2_tools;

namespace
{
template<typename T>
const MessageMembers * members(const std::string & type)
{
  (void)sizeof(T);
  return members_of(load_message_type(type));
}
}  // namespace

TEST(YamlMessage, JointStateLikeRos2TopicEcho)
{
  sensor_msgs::msg::JointState js;
  js.header.stamp.sec = 12;
  js.header.stamp.nanosec = 500;
  js.header.frame_id = "base";
  js.name = {"j1", "true"};
  js.position = {1.0, 0.1, 1e-5};
  js.effort = {2.5};
  EXPECT_EQ(message_to_yaml(members<decltype(js)>("sensor_msgs/msg/JointState"), &js),
    "header:\n"
    "  stamp:\n"
    "    sec: 12\n"
    "    nanosec: 500\n"
    "  frame_id: base\n"
    "name:\n"
    "- j1\n"
    "- 'true'\n"
    "position:\n"
    "- 1.0\n"
    "- 0.1\n"
    "- 1.0e-05\n"
    "velocity: []\n"
    "effort:\n"
    "- 2.5\n");
}

TEST(YamlMessage, NestedSequencesAndTruncation)
{
  tf2_msgs::msg::TFMessage tf;
  tf.transforms.resize(1);
  tf.transforms[0].header.frame_id = "";
  tf.transforms[0].child_frame_id = "arm";
  tf.transforms[0].transform.rotation.w = 1.0;
  EXPECT_EQ(message_to_yaml(members<decltype(tf)>("tf2_msgs/TFMessage"), &tf),
    "transforms:\n"
    "- header:\n"
    "    stamp:\n"
    "      sec: 0\n"
    "      nanosec: 0\n"
    "    frame_id: ''\n"
    "  child_frame_id: arm\n"
    "  transform:\n"
    "    translation:\n"
    "      x: 0.0\n"
    "      y: 0.0\n"
    "      z: 0.0\n"
    "    rotation:\n"
    "      x: 0.0\n"
    "      y: 0.0\n"
    "      z: 0.0\n"
    "      w: 1.0\n");

  std_msgs::msg::String s;
  s.data = std::string(5, 'x');
  auto * string_members = members<decltype(s)>("std_msgs/msg/String");
  EXPECT_EQ(message_to_yaml(string_members, &s, 3), "data: xxx...\n");
  // The limit counts characters: a two-byte one is neither split nor counted twice.
  s.data = "caf\xc3\xa9 au lait";
  EXPECT_EQ(message_to_yaml(string_members, &s, 4), "data: caf\xc3\xa9...\n");
  EXPECT_EQ(message_to_csv(string_members, &s, 4), "caf\xc3\xa9...");
  s.data = "caf\xc3\xa9";
  EXPECT_EQ(message_to_yaml(string_members, &s, 4), "data: caf\xc3\xa9\n");
}

TEST(YamlMessage, ReadsPubArgumentsAndRejectsBadOnes)
{
  auto * mm = members<sensor_msgs::msg::JointState>("sensor_msgs/msg/JointState");
  sensor_msgs::msg::JointState js;
  yaml_to_message(mm, "{header: {frame_id: f, stamp: {sec: 3}}, name: [a, b], position: [1, 2.5]}", &js);
  EXPECT_EQ(js.header.frame_id, "f");
  EXPECT_EQ(js.header.stamp.sec, 3);
  EXPECT_EQ(js.name, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(js.position, (std::vector<double>{1.0, 2.5}));

  // Round trip through the echo form.
  sensor_msgs::msg::JointState back;
  yaml_to_message(mm, message_to_yaml(mm, &js), &back);
  EXPECT_EQ(back, js);

  const char * bad[] = {
    "{nope: 1}", "{header: {stamp: {sec: 99999999999}}}", "{header: {stamp: {nanosec: -1}}}",
    "{name: a}", "{position: [x]}", "[1, 2]", "{header: 5}", "{header: {frame_id: [a]}}", "{: [",
  };
  for (const char * text : bad) {
    sensor_msgs::msg::JointState m;
    EXPECT_THROW(yaml_to_message(mm, text, &m), std::runtime_error) << text;
  }
  EXPECT_THROW(load_message_type("sensor_msgs/msg/Nope"), std::runtime_error);
  EXPECT_THROW(load_message_type("no_such_pkg/msg/X"), std::runtime_error);
  EXPECT_THROW(load_message_type("../x/msg/X"), std::runtime_error);
}
