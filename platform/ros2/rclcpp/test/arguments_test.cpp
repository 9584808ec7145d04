// The ROS command line: what rclcpp::init and NodeOptions accept, refuse, and how remapping
// renames nodes, topics and services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rcl_interfaces/msg/log.hpp>
#include <rclcpp/rclcpp.hpp>

namespace
{

// Runs rclcpp::init on "prog" + args; "" when accepted, else the exception's what().
std::string init_with(const std::vector<std::string> & args, std::string * kind = nullptr)
{
  // The pointers borrow the strings in args, which outlive the init call.
  std::vector<const char *> argv{"prog"};
  for (const auto & a : args) {
    argv.push_back(a.c_str());
  }
  // Only the two refusal types are turned into text; another exception escapes and fails the test.
  try {
    rclcpp::init(static_cast<int>(argv.size()), argv.data());
  } catch (const rclcpp::exceptions::UnknownROSArgsError & e) {
    if (kind) {*kind = "unknown";}
    return e.what();
  } catch (const rclcpp::exceptions::RCLInvalidROSArgsError & e) {
    if (kind) {*kind = "invalid";}
    return e.what();
  }
  // Cleared on success too, so a caller that reuses its string does not read the kind of an
  // earlier refusal.
  if (kind) {*kind = "";}
  return "";
}

// Used for trace output only, so the space left at the end does no harm.
std::string join(const std::vector<std::string> & args)
{
  std::string out;
  for (const auto & a : args) {
    out += a + " ";
  }
  return out;
}

// Feeds each argument list to init and compares the kind of outcome, not the wording, which
// RefusalsSayWhatRclSays covers.
TEST(RosArgs, AcceptedUnknownAndInvalid)
{
  struct Case
  {
    std::vector<std::string> args;
    std::string kind;  // "": accepted, "unknown", "invalid"
  };
  // The rows go from accepted to unknown to invalid. Unknown means a word in the ROS section that
  // is no known flag; invalid means a known flag whose value is absent or does not parse. A "--"
  // closes the section, which is why "--custom" after it is accepted while "--custom-ros-arg"
  // inside it is unknown.
  const std::vector<Case> cases = {
    {{"plain", "-d", "--", "x"}, ""},
    {{"--ros-args", "-r", "__node:=node_name"}, ""},
    {{"--ros-args", "--remap", "old_name:__node:=nodename123"}, ""},
    {{"--ros-args", "-r", "__ns:=/foo/bar", "-r", "__ns:=/"}, ""},
    {{"--ros-args", "-r", "nodename:__ns:=/foobar", "-r", "_:=kq"}, ""},
    {{"--ros-args", "-r", "~/foo:=~/bar", "-r", "/foo/bar:=bar", "-r", "node:/foo123:=/bar123"}, ""},
    {{"--ros-args", "-r", "rostopic:=/foo/bar", "-r", "rosservice:=baz"}, ""},
    {{"--ros-args", "-r", "rostopic://rostopic:=rosservice", "-r", "rosservice:///a:=b"}, ""},
    {{"--ros-args", "-p", "foo:=bar", "--param", "node:foo.bar:=[1, 2]"}, ""},
    {{"--ros-args", "-p", "qos_overrides./foo/bar.publisher.history:=keep_last"}, ""},
    {{"--ros-args", "--log-level", "Info", "--log-level", "my-node:=WARN"}, ""},
    {{"--ros-args", "--log-config-file", "f", "-e", "/enclave", "--enclave", "/"}, ""},
    {{"--ros-args", "--enable-stdout-logs", "--enable-rosout-logs", "--disable-external-lib-logs"},
      ""},
    {{"--ros-args", "--ros-args", "-r", "a:=b", "--", "--custom", "--ros-args", "--"}, ""},
    {{"--ros-args", "--custom-ros-arg"}, "unknown"},
    {{"--ros-args", "__node:=node_name"}, "unknown"},
    {{"--ros-args", "file_name.yaml"}, "unknown"},
    {{"--ros-args", "--loglevel", "foo"}, "unknown"},
    {{"--ros-args", "stdout-logs"}, "unknown"},
    {{"--ros-args", "-r"}, "invalid"},
    {{"--ros-args", "-r", ":"}, "invalid"},
    {{"--ros-args", "-r", "1:="}, "invalid"},
    {{"--ros-args", "-r", "foo:="}, "invalid"},
    {{"--ros-args", "-r", ":=bar"}, "invalid"},
    {{"--ros-args", "-r", "__node:=/foo/bar"}, "invalid"},
    {{"--ros-args", "-r", "__ns:="}, "invalid"},
    {{"--ros-args", "-r", "~:__node:=nodename"}, "invalid"},
    {{"--ros-args", "-r", "f{oo:=/bar"}, "invalid"},
    {{"--ros-args", "-r", "foo:=/b ar"}, "invalid"},
    {{"--ros-args", "-r", "rostopic::=rosservice"}, "invalid"},
    {{"--ros-args", "-r", "foo:=\\1"}, "invalid"},
    {{"--ros-args", "-p"}, "invalid"},
    {{"--ros-args", "-p", "foo:="}, "invalid"},
    {{"--ros-args", "-p", "__ns:=foo"}, "invalid"},
    {{"--ros-args", "--param", "f oo:=/bar"}, "invalid"},
    {{"--ros-args", "-p", "a:=[1, x]"}, "invalid"},
    {{"--ros-args", "-e"}, "invalid"},
    {{"--ros-args", "--params-file"}, "invalid"},
    {{"--ros-args", "--params-file", "/nonexistent/params.yaml"}, "invalid"},
    {{"--ros-args", "--log-config-file"}, "invalid"},
    {{"--ros-args", "--log-level"}, "invalid"},
    {{"--ros-args", "--log-level", "foo"}, "invalid"},
    {{"--ros-args", "--log-level", ":=debug"}, "invalid"},
  };
  for (const auto & c : cases) {
    // Names the failing row, since all rows share the same expectations.
    SCOPED_TRACE(join(c.args));
    std::string kind;
    const std::string what = init_with(c.args, &kind);
    EXPECT_EQ(kind, c.kind) << what;
    // A refused init must leave the default context not running, not half started.
    EXPECT_EQ(rclcpp::ok(), c.kind.empty());
    // Needed before the next row, because init refuses a context that is already initialised.
    rclcpp::shutdown();
  }
}

// Pins the full text of the exceptions. Invalid arguments carry the "failed to initialize rcl: "
// prefix; unknown ones are gathered into one list without it, so the first row names '--foo' and
// 'bar' but leaves out the valid rule "-r a:=b" between them.
TEST(RosArgs, RefusalsSayWhatRclSays)
{
  struct Case
  {
    std::vector<std::string> args;
    std::string what;
  };
  // The index in a message counts characters of the rule, not of the command line. "foo" is
  // scanned to its end, so the index is 3; in "__node:=my-node" the first 8 characters are
  // "__node:=" and the bad '-' comes after "my", at 10. The flag is echoed as it was typed, "-r"
  // or "--remap".
  const std::vector<Case> cases = {
    {{"--ros-args", "--foo", "-r", "a:=b", "bar"}, "found unknown ROS arguments: '--foo', 'bar'"},
    {{"--ros-args", "-r"},
      "failed to initialize rcl: Couldn't parse trailing -r flag. No remap rule found."},
    {{"--ros-args", "-r", "foo"},
      "failed to initialize rcl: Couldn't parse remap rule: '-r foo'. Error: "
      "Expected lexeme type (19) not found, search ended at index 3"},
    {{"--ros-args", "-r", "__node:=my-node"},
      "failed to initialize rcl: Couldn't parse remap rule: '-r __node:=my-node'. Error: "
      "Expected lexeme type (1) not found, search ended at index 10"},
    {{"--ros-args", "--remap", "__ns:=x"},
      "failed to initialize rcl: Couldn't parse remap rule: '--remap __ns:=x'. Error: "
      "Expected lexeme type 19, got 18 at index 6"},
    {{"--ros-args", "-r", "*:=x"},
      "failed to initialize rcl: Couldn't parse remap rule: '-r *:=x'. Error: "
      "Wildcard '*' is not implemented"},
    {{"--ros-args", "-r", "foo:=~"},
      "failed to initialize rcl: Couldn't parse remap rule: '-r foo:=~'. Error: error not set"},
    {{"--ros-args", "-p", "rate"},
      "failed to initialize rcl: Couldn't parse parameter override rule: '-p rate'. Error: "
      "Expected lexeme type (22) not found, search ended at index 4"},
    {{"--ros-args", "--log-level", "loud"},
      "failed to initialize rcl: Couldn't parse log level: '--log-level loud'. Error: "
      "Argument does not use a valid severity level"},
    {{"--ros-args", "--log-level"},
      "failed to initialize rcl: Couldn't parse trailing log level flag: '--log-level'. "
      "No log level provided."},
    {{"--ros-args", "--enclave"},
      "failed to initialize rcl: Couldn't parse trailing --enclave flag. No enclave path provided."},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(join(c.args));
    EXPECT_EQ(init_with(c.args), c.what);
    // No shutdown follows, as each row is expected to be refused and so leaves nothing running.
    EXPECT_FALSE(rclcpp::ok());
  }
}

// Starts a context per row, makes the same node "talker" and compares its full name and the names
// that "chatter" resolves to as a topic and as a service.
TEST(RosArgs, RemapsRenameNodesTopicsAndServices)
{
  struct Case
  {
    std::vector<std::string> args;
    std::string node, topic, service;  // "talker" in "/", topic "chatter", service "chatter"
  };
  const std::vector<Case> cases = {
    {{}, "/talker", "/chatter", "/chatter"},
    {{"--ros-args", "-r", "__node:=y"}, "/y", "/chatter", "/chatter"},
    {{"--ros-args", "-r", "__ns:=/x", "-r", "__node:=y"}, "/x/y", "/x/chatter", "/x/chatter"},
    {{"--ros-args", "-r", "__name:=a", "-r", "__node:=b"}, "/a", "/chatter", "/chatter"},
    // The namespace rule is matched against the renamed node.
    {{"--ros-args", "-r", "__node:=y", "-r", "talker:__ns:=/no", "-r", "y:__ns:=/q"},
      "/q/y", "/q/chatter", "/q/chatter"},
    {{"--ros-args", "-r", "chatter:=/news"}, "/talker", "/news", "/news"},
    {{"--ros-args", "-r", "rostopic://chatter:=news", "-r", "rosservice://chatter:=~/priv"},
      "/talker", "/news", "/talker/priv"},
    // Matches and replacements are expanded in the node's (remapped) namespace.
    {{"--ros-args", "-r", "__ns:=/x", "-r", "/chatter:=no", "-r", "chatter:=talk"},
      "/x/talker", "/x/talk", "/x/talk"},
    {{"--ros-args", "-r", "other:chatter:=no", "-r", "talker:chatter:=mine"},
      "/talker", "/mine", "/mine"},
    // The old form, outside --ros-args, still remaps (with a warning).
    {{"--ros-args", "--", "chatter:=old"}, "/talker", "/old", "/old"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(join(c.args));
    // Stops the test here, since the node below cannot be made without a running context.
    ASSERT_EQ(init_with(c.args), "");
    auto node = std::make_shared<rclcpp::Node>("talker");
    EXPECT_EQ(node->get_fully_qualified_name(), c.node);
    EXPECT_EQ(node->resolve_topic_name("chatter"), c.topic);
    EXPECT_EQ(node->resolve_service_name("chatter"), c.service);
    // With true as second argument the name is expanded but not remapped, so it stays "chatter" in
    // the node's namespace whatever the rules say. The root namespace already ends in a slash: "/"
    // gives "/chatter", while "/x" needs one added to give "/x/chatter".
    EXPECT_EQ(node->resolve_topic_name("chatter", true), std::string(node->get_namespace()) +
      (std::string(node->get_namespace()) == "/" ? "" : "/") + "chatter");
    // What the node creates carries the resolved name.
    auto pub = node->create_publisher<rcl_interfaces::msg::Log>("chatter", 1);
    EXPECT_EQ(pub->get_topic_name(), c.topic);
    // Lets go of the node before its context ends; the next row needs a new init with its own
    // arguments.
    node.reset();
    rclcpp::shutdown();
  }
}

// Rules given to a node are tried before those given to init, and the global ones still apply
// where the node has no match.
TEST(RosArgs, NodeArgumentsComeBeforeGlobalOnes)
{
  ASSERT_EQ(init_with({"--ros-args", "-r", "__node:=global", "-r", "chatter:=/g"}), "");
  // Both levels rename the node and the local rule wins, giving "/local"; only the global level
  // has a rule for "chatter", so that one is used.
  auto local = std::make_shared<rclcpp::Node>(
    "talker", rclcpp::NodeOptions().arguments({"--ros-args", "-r", "__node:=local"}));
  // Wrapped in std::string so that the text is compared, not two char pointers.
  EXPECT_EQ(local->get_fully_qualified_name(), std::string("/local"));
  EXPECT_EQ(local->resolve_topic_name("chatter"), "/g");
  // Without global arguments neither "__node:=global" nor "chatter:=/g" applies, so the names are
  // just expanded in "/ns".
  auto alone = std::make_shared<rclcpp::Node>(
    "talker", "/ns", rclcpp::NodeOptions().use_global_arguments(false));
  EXPECT_EQ(alone->get_fully_qualified_name(), std::string("/ns/talker"));
  EXPECT_EQ(alone->resolve_topic_name("chatter"), "/ns/chatter");
  EXPECT_THROW(
    rclcpp::Node("n", rclcpp::NodeOptions().arguments({"--ros-args", "--nope"})),
    rclcpp::exceptions::UnknownROSArgsError);
  // Caught by hand because the text matters too: from a node the prefix is "failed to parse
  // arguments: ", where init says "failed to initialize rcl: ".
  try {
    rclcpp::Node("n", rclcpp::NodeOptions().arguments({"--ros-args", "-r", "bad"}));
    // Without this the test would pass when nothing is thrown.
    ADD_FAILURE() << "no exception";
  } catch (const rclcpp::exceptions::RCLInvalidROSArgsError & e) {
    EXPECT_EQ(
      std::string(e.what()),
      "failed to parse arguments: Couldn't parse remap rule: '-r bad'. Error: "
      "Expected lexeme type (19) not found, search ended at index 3");
  }
  rclcpp::shutdown();
}

TEST(RosArgs, LogLevelsAndRemovedArguments)
{
  const char * argv[] = {"prog", "in", "--ros-args", "--log-level", "warn", "--log-level",
    "talker:=debug", "--", "out", "old:=new"};
  // The count must match the ten entries of argv.
  auto rest = rclcpp::init_and_remove_ros_arguments(10, argv);
  // "old:=new" is removed although it follows "--", since the old remap form counts as a ROS
  // argument there; "in" and "out" stay in order.
  EXPECT_EQ(rest, (std::vector<std::string>{"prog", "in", "out"}));
  // The level set by name beats the general one, whichever loggers the latter covers; "other" has
  // no entry of its own and falls back to warn.
  EXPECT_EQ(rclcpp::get_logger("talker").get_effective_level(), rclcpp::Logger::Level::Debug);
  EXPECT_EQ(rclcpp::get_logger("other").get_effective_level(), rclcpp::Logger::Level::Warn);
  rclcpp::shutdown();
}

}  // namespace
