// Node, namespace and topic names: validation and expansion as ROS 2 does them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

namespace
{

// Checks names by building real nodes, publishers and subscriptions, and by calling the expansion
// function directly, mostly from tables of inputs with either an expected result or an expected
// failure. Each test runs between its own init and shutdown, and the nodes are locals of the test
// body, so they are gone before shutdown runs.
class RclcppNames : public ::testing::Test
{
protected:
  void SetUp() override {rclcpp::init(0, nullptr);}
  void TearDown() override {rclcpp::shutdown();}
};

TEST_F(RclcppNames, NodeNamesAndNamespaces)
{
  struct Case
  {
    std::string name, ns;
    const char * error;  // nullptr: valid; else "node" or "namespace"
    // Compared only when error is nullptr, so the failing rows leave it empty.
    std::string fqn;
  };
  // An empty namespace counts as the root, and "robot" gains its leading slash. The long rows test
  // length alone, as their characters are valid: a node name of 256, and a namespace of 246 made
  // of the slash plus 245 letters.
  const std::vector<Case> cases = {
    {"talker", "", nullptr, "/talker"},
    {"talker", "/", nullptr, "/talker"},
    {"talker", "robot", nullptr, "/robot/talker"},
    {"_t2", "/a/b_c", nullptr, "/a/b_c/_t2"},
    {"", "", "node", ""},
    {"my-node", "", "node", ""},
    {"2fast", "", "node", ""},
    {std::string(256, 'n'), "", "node", ""},
    {"ok", "/a/", "namespace", ""},
    {"ok", "/a//b", "namespace", ""},
    {"ok", "/a/1b", "namespace", ""},
    {"ok", "/a-b", "namespace", ""},
    {"ok", "/" + std::string(245, 'n'), "namespace", ""},
  };
  for (const auto & c : cases) {
    // Cutting to 20 characters keeps the trace readable for the very long names.
    SCOPED_TRACE(c.name.substr(0, 20) + " in " + c.ns.substr(0, 20));
    if (!c.error) {
      rclcpp::Node node(c.name, c.ns);
      EXPECT_EQ(node.get_fully_qualified_name(), c.fqn);
    } else if (std::string(c.error) == "node") {
      EXPECT_THROW(rclcpp::Node(c.name, c.ns), rclcpp::exceptions::InvalidNodeNameError);
    } else {
      EXPECT_THROW(rclcpp::Node(c.name, c.ns), rclcpp::exceptions::InvalidNamespaceError);
    }
  }
}

TEST_F(RclcppNames, InvalidNodeNameMessagePointsAtTheCharacter)
{
  try {
    rclcpp::Node node("my-node");
    FAIL() << "no exception";
  } catch (const rclcpp::exceptions::InvalidNodeNameError & e) {
    // The caret line has five spaces: two for the indent, one for the opening quote and two for
    // "my", which puts the caret under the '-' at index 2.
    EXPECT_STREQ(
      e.what(),
      "Invalid node name: node name must not contain characters other than alphanumerics or "
      "'_':\n  'my-node'\n     ^\n");
    EXPECT_EQ(e.invalid_index, 2u);
  }
  // An invalid_argument, as in rclcpp.
  EXPECT_THROW(rclcpp::Node("a b"), std::invalid_argument);
}

TEST_F(RclcppNames, NodeLoggerNameFollowsNamespace)
{
  EXPECT_STREQ(rclcpp::Node("n").get_logger().get_name(), "n");
  // The leading slash is dropped and the other separators become dots, so "/a/b" with "n" gives
  // "a.b.n".
  EXPECT_STREQ(rclcpp::Node("n", "/a/b").get_logger().get_name(), "a.b.n");
}

TEST_F(RclcppNames, TopicExpansion)
{
  struct Case
  {
    std::string name, ns, expanded;  // expanded empty: must throw InvalidTopicNameError
  };
  // Relative names are prefixed with the namespace, "~" becomes namespace plus node name, and
  // absolute names stay as they are. The root namespace must not add a second slash, so "~/priv"
  // gives "/node/priv". "{ns}" already brings its own leading slash, so "{ns}/x" is not prefixed
  // again.
  const std::vector<Case> cases = {
    {"chatter", "/", "/chatter"},
    {"chatter", "/ns", "/ns/chatter"},
    {"a/b", "/ns", "/ns/a/b"},
    {"/abs", "/ns", "/abs"},
    {"~", "/ns", "/ns/node"},
    {"~/priv", "/ns", "/ns/node/priv"},
    {"~/priv", "/", "/node/priv"},
    {"{node}/x", "/ns", "/ns/node/x"},
    {"{ns}/x", "/ns", "/ns/x"},
    {"{ns}/x", "/", "/x"},
    {"{namespace}/y", "/ns", "/ns/y"},
    {"", "/ns", ""},
    {"1abc", "/ns", ""},
    {"foo/", "/ns", ""},
    {"a b", "/ns", ""},
    {"a-b", "/ns", ""},
    {"foo//bar", "/ns", ""},
    {"~foo", "/ns", ""},
    {"a/~", "/ns", ""},
    {"{bad", "/ns", ""},
    {"bad}", "/ns", ""},
    {"{1x}", "/ns", ""},
    {"{unknown}", "/ns", ""},
    {"/a/1b", "/ns", ""},
    {std::string(250, 'x'), "/", ""},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE("'" + c.name.substr(0, 20) + "' in " + c.ns);
    if (c.expanded.empty()) {
      EXPECT_THROW(
        rclcpp::expand_topic_or_service_name(c.name, "node", c.ns),
        rclcpp::exceptions::InvalidTopicNameError);
    } else {
      EXPECT_EQ(rclcpp::expand_topic_or_service_name(c.name, "node", c.ns), c.expanded);
    }
  }
}

TEST_F(RclcppNames, PublishersAndSubscriptionsUseResolvedNames)
{
  auto node = std::make_shared<rclcpp::Node>("node", "/robot");
  auto pub = node->create_publisher<builtin_interfaces::msg::Time>("~/clock_out", 1);
  EXPECT_STREQ(pub->get_topic_name(), "/robot/node/clock_out");
  auto sub = node->create_subscription<builtin_interfaces::msg::Time>(
    "stamp", 1, [](const builtin_interfaces::msg::Time &) {});
  EXPECT_STREQ(sub->get_topic_name(), "/robot/stamp");
  // The name is checked when the publisher is created, so a bad one throws here and not at the
  // first publish.
  EXPECT_THROW(
    node->create_publisher<builtin_interfaces::msg::Time>("bad name", 1),
    rclcpp::exceptions::InvalidTopicNameError);
}

}  // namespace
