// The ros2 tool against a node in another process, output compared with ROS 2's layout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/program.hpp>
#include <korva_ros2_testing/raw_participant.hpp>
#include <korva/sim/wait.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <rclcpp/detail/message_type.hpp>
#include <rclcpp/detail/participant.hpp>
#include <rclcpp/rclcpp.hpp>
#include <diagnostic_msgs/msg/diagnostic_status.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float32.hpp>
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

namespace
{

size_t occurrences(const std::string & text, const std::string & part)
{
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

// A call of the tool and what it must give: its status, and its merged output, either exactly
// the parts one after the other or holding them in this order.
struct ToolCase
{
  std::string args;
  int status;
  std::vector<std::string> parts;
  bool exact;
};

void expectOutput(const ToolCase & c)
{
  int status = -1;
  const std::string out = run(c.args, &status);
  EXPECT_EQ(status, c.status) << c.args << "\n" << out;
  std::string whole;
  size_t at = 0;
  for (const auto & part : c.parts) {
    whole += part;
    const size_t found = out.find(part, at);
    if (!c.exact) {
      EXPECT_NE(found, std::string::npos) << c.args << ": no\n" << part << "\nin\n" << out;
    }
    at = found == std::string::npos ? at : found + part.size();
  }
  if (c.exact) {
    EXPECT_EQ(out, whole) << c.args;
  }
}

class Target : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The node announces itself at its start and then only once an hour: a call that finds it
    // found it through its answer to the call's own announcement, never through a periodic one.
    profile_ = std::filesystem::temp_directory_path() /
      ("korva_ros2_tool_test_" + std::to_string(getpid()) + ".xml");
    std::ofstream(profile_) << kHourlyAnnouncements;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("FASTRTPS_DEFAULT_PROFILES_FILE", profile_.c_str(), 1);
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
      rcl_interfaces::msg::ParameterDescriptor ro;
      ro.read_only = true;
      ro.additional_constraints = "set at start";
      node->declare_parameter("limits.max_speed", 1.5, ro);
      node->declare_parameter("name", std::string("left arm"));
      auto pub = node->create_publisher<sensor_msgs::msg::JointState>("joint_states", 10);
      auto diag = node->create_publisher<diagnostic_msgs::msg::DiagnosticStatus>("diag", 10);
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
          diagnostic_msgs::msg::DiagnosticStatus d;
          d.level = 1;
          d.name = "motor";
          d.values.resize(2);
          d.values[0].key = "temp";
          d.values[0].value = "40";
          diag->publish(d);
        });
      rclcpp::spin(node);
      _exit(0);
    }
    // The tool looks the node up in the graph without waiting for it: let it show up first.
    ASSERT_TRUE(korva::sim::waitUntil([] {return run("node list").find("/arm\n") != std::string::npos;},
      120s, 0ms)) << "/arm did not show up";
  }
  void TearDown() override
  {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove(profile_);
  }
  static constexpr const char * kHourlyAnnouncements =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n"
    "  <participant profile_name=\"hourly\" is_default_profile=\"true\">\n"
    "    <rtps><builtin><discovery_config>\n"
    "      <leaseDuration><sec>7200</sec></leaseDuration>\n"
    "      <leaseAnnouncement><sec>3600</sec></leaseAnnouncement>\n"
    "    </discovery_config></builtin></rtps>\n"
    "  </participant>\n"
    "</profiles>\n";
  std::filesystem::path profile_;
  pid_t pid_ = 0;
};

}  // namespace

TEST_F(Target, ListsAndEchoes)
{
  EXPECT_NE(run("node list").find("/arm\n"), std::string::npos);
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

namespace
{

// Each call's new participant hears the running node's answer to its first announcement: the
// node's next periodic one is an hour away, so a lost answer leaves the call without the node.
// The loss came and went in runs of calls: sixteen in a row.
void expectEveryCallFindsTheNodeAtOnce()
{
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(run("node list"), "/arm\n") << "call " << i;
  }
}

}  // namespace

TEST_F(Target, EveryCallFindsTheNodeAtOnce)
{
  expectEveryCallFindsTheNodeAtOnce();
}

namespace
{

// Multicast on this namespace's loopback; never on a loopback the test does not own.
bool multicastOnOwnLoopback()
{
  const char * own = std::getenv("KORVA_TEST_NETNS");
  if (!own || std::strcmp(own, "1") != 0) {
    return false;
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_MULTICAST);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) {
    close(s);
  }
  return ok;
}

// A board on a network: no ROS_LOCALHOST_ONLY, so multicast discovery over the builtin
// transports (UDPv4 and shared memory), and the same answer must not be lost there.
class NetworkTarget : public Target
{
protected:
  void SetUp() override
  {
    if (!multicastOnOwnLoopback()) {
      GTEST_SKIP() << "needs a network namespace of its own";
    }
    unsetenv("ROS_LOCALHOST_ONLY");
    Target::SetUp();
  }
  void TearDown() override
  {
    if (pid_ > 0) {
      Target::TearDown();
    }
  }
};

}  // namespace

TEST_F(NetworkTarget, EveryCallFindsTheNodeAtOnce)
{
  expectEveryCallFindsTheNodeAtOnce();
}

TEST_F(Target, ParamVerbs)
{
  EXPECT_EQ(run("param list /arm"), "  gains\n  limits.max_speed\n  name\n  rate\n  use_sim_time\n");
  EXPECT_EQ(run("param get /arm rate"), "Integer value is: 5\n");
  EXPECT_EQ(run("param get /arm gains"), "Double values are: array('d', [0.5, 2.0])\n");
  EXPECT_EQ(run("param get /arm use_sim_time"), "Boolean value is: False\n");
  EXPECT_EQ(run("param set /arm rate 20"), "Set parameter successful\n");
  EXPECT_EQ(run("param get /arm rate"), "Integer value is: 20\n");
  // Failures go to stderr (stdout stays empty); a refused value is the node's answer, reported
  // with status 0, as ros2cli does.
  int status = 1;
  EXPECT_EQ(run("param set /arm rate 200", &status, false), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run("param set /arm rate 200", &status),
    "Setting parameter failed: Parameter {rate} doesn't comply with integer range.\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run("param get /arm nosuch", &status, false), "");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(run("param get /arm nosuch", &status), "Parameter not set\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(run("param set /arm rate 30", &status), "Set parameter successful\n");
  EXPECT_EQ(status, 0);
  // The value is read as PyYAML reads it: these are strings there, not numbers.
  for (const char * text : {"nan", "inf", "1e3", "\"'5'\""}) {
    EXPECT_EQ(run(std::string("param set /arm name ") + text), "Set parameter successful\n")
      << text;
  }
  EXPECT_EQ(run("param get /arm name"), "String value is: 5\n");
  EXPECT_EQ(run("param set /arm rate 0x1F"), "Set parameter successful\n");
  EXPECT_EQ(run("param get /arm rate"), "Integer value is: 31\n");
  EXPECT_EQ(run("param set /arm rate 30"), "Set parameter successful\n");
  EXPECT_EQ(run("param describe /arm rate"),
    "Parameter name: rate\n"
    "  Type: integer\n"
    "  Description: joint update rate\n"
    "  Constraints:\n"
    "    Min value: 1\n"
    "    Max value: 100\n"
    "    Step: 1\n");
  // An absent node is reported from the settled graph, without the old 5 s wait for it to
  // appear (which alone took longer than the bound below, every time). A busy machine may hold
  // up one call: the quicker of two shows it.
  for (const char * verb : {"get /nobody rate", "list /nobody", "dump /nobody",
      "describe /nobody rate"})
  {
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(run(std::string("param ") + verb, &status), "Node not found\n") << verb;
      EXPECT_EQ(status, 1) << verb;
      quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_LT(quickest, korva::sim::scaled(5s)) << verb;
  }
}

namespace
{

// Runs the tool with args once peer (in a child process) has called its ready(); the peer
// then goes on until killed. The tool's output; its status in *status.
// seconds: how long the tool took.
std::string runBeside(const std::function<void(const std::function<void()> &)> & peer,
  const std::string & args, int * status, double * seconds = nullptr)
{
  int up[2];
  if (pipe(up) != 0) {
    return "no pipe";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    rclcpp::init(0, nullptr);
    peer([&up] {(void)!write(up[1], "u", 1);});
    _exit(0);
  }
  close(up[1]);
  char byte = 0;
  const bool ready = read(up[0], &byte, 1) == 1;
  close(up[0]);
  const auto start = std::chrono::steady_clock::now();
  const std::string out = ready ? run(args, status) : "peer did not start";
  if (seconds) {
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

// A ROS participant found before it announces its nodes (slow on a loaded machine) is waited
// for: its node is there, not "Node not found".
TEST(Graph, NodesAnnouncedLateAreWaitedFor)
{
  int status = -1;
  const std::string out = runBeside([](const std::function<void()> & ready) {
        rclcpp::contexts::get_global_default_context()->participant();
        ready();  // its participant is up
        // Well past the tool's quiet spell: without the wait it would answer "Node not found".
        std::this_thread::sleep_for(2500ms);
        auto node = std::make_shared<rclcpp::Node>("late");
        rclcpp::spin(node);
      }, "param get /late use_sim_time", &status);
  EXPECT_EQ(out, "Boolean value is: False\n");
  EXPECT_EQ(status, 0);
}

// A ROS participant whose nodes list an endpoint discovery has not brought yet (slow on a loaded
// machine) is waited for, however long after the participant appeared the endpoint comes: the
// graph verbs answer from its endpoints, not from what had come when they gave up.
TEST(Graph, ListedEndpointsArrivingLateAreWaitedFor)
{
  int status = -1;
  const std::string out = runBeside([](const std::function<void()> & ready) {
        auto node = std::make_shared<rclcpp::Node>("slow_endpoints");
        // Listed with the node before discovery has it: a writer id this participant never made.
        rclcpp::detail::Gid pending{};
        const auto prefix = node->get_context()->participant()->dds_participant()->guid().guidPrefix;
        std::memcpy(pending.data(), prefix.value, 12);
        pending[12] = 0x00, pending[13] = 0xff, pending[14] = 0xff, pending[15] = 0x03;
        rclcpp::Node::EntityGids gids;
        gids.writers.push_back(pending);
        auto unlist = node->register_entity(gids);
        ready();  // its node is listed
        // Past the wait for a participant's nodes: the listed endpoint still holds the answer back.
        std::this_thread::sleep_for(7s);
        auto pub = node->create_publisher<std_msgs::msg::String>("late", 10);
        unlist();
        rclcpp::spin(node);
      }, "topic type /late", &status);
  EXPECT_EQ(out, "std_msgs/msg/String\n");
  EXPECT_EQ(status, 0);
}

// A plain DDS participant announces no nodes, so nothing says how many endpoints it has: its
// topics are waited for as they come, not taken as none once it is seen.
TEST(Graph, PlainDdsParticipantsTopicsAreAllListed)
{
  constexpr int kTopics = 200;
  int status = -1;
  const std::string out = runBeside([](const std::function<void()> & ready) {
        korva_ros2_testing::RawParticipant raw;
        using rosidl_typesupport_introspection_cpp::get_message_type_support_handle;
        eprosima::fastdds::dds::TypeSupport type(new rclcpp::detail::MessageType(
            rclcpp::detail::message_members(get_message_type_support_handle<std_msgs::msg::String>())));
        raw.register_type(type);
        for (int i = 0; i < kTopics; ++i) {
          raw.publisher()->create_datawriter(
            raw.topic("rt/plain_" + std::to_string(i), type.get_type_name()),
            eprosima::fastdds::dds::DATAWRITER_QOS_DEFAULT);
        }
        ready();
        pause();
      }, "topic list", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(occurrences(out, "/plain_"), static_cast<size_t>(kTopics)) << out;
}

// A topic of a type the tool does not know is named as Humble names it, for echo and hz.
TEST(Graph, TopicOfAnUnknownTypeIsNamed)
{
  for (const char * verb : {"topic echo /thing", "topic hz /thing"}) {
    int status = -1;
    const std::string out = runBeside([](const std::function<void()> & ready) {
          korva_ros2_testing::RawParticipant raw;
          using rosidl_typesupport_introspection_cpp::get_message_type_support_handle;
          auto * thing = new rclcpp::detail::MessageType(rclcpp::detail::message_members(
              get_message_type_support_handle<std_msgs::msg::String>()));
          thing->setName("nosuch_msgs::msg::dds_::Thing_");
          eprosima::fastdds::dds::TypeSupport type(thing);
          raw.register_type(type);
          raw.publisher()->create_datawriter(raw.topic("rt/thing", type.get_type_name()),
            eprosima::fastdds::dds::DATAWRITER_QOS_DEFAULT);
          ready();
          pause();
        }, verb, &status);
    EXPECT_EQ(out, "The message type 'nosuch_msgs/msg/Thing' is invalid\n") << verb;
    EXPECT_EQ(status, 1) << verb;
  }
}

// A plain DDS participant that has no endpoints may never have one: the list verbs give it
// ros2cli's spin time (0.5 s unless --spin-time says), not the wait for a participant's nodes.
TEST(Graph, PlainParticipantWithoutEndpointsIsGivenTheSpinTime)
{
  const struct
  {
    const char * args;
    double spin_time;
  } cases[] = {
    {"node list", 0.5},
    {"topic list", 0.5},
    {"service list", 0.5},
    {"node list --spin-time 1.5", 1.5},
  };
  for (const auto & c : cases) {
    int status = -1;
    double seconds = 0;
    const std::string out = runBeside([](const std::function<void()> & ready) {
          korva_ros2_testing::RawParticipant raw;
          ready();
          pause();
        }, c.args, &status, &seconds);
    EXPECT_EQ(status, 0) << c.args << "\n" << out;
    EXPECT_EQ(out.find("/plain"), std::string::npos) << c.args << "\n" << out;
    EXPECT_GE(seconds, c.spin_time - 0.5) << c.args;
    // The wait it must not make is the graph's 5 s for a ROS participant's nodes: in the plain
    // build the bound stays under it and leaves the rest to the tool's start and end on a busy
    // machine. A sanitizer stretches those past it.
    EXPECT_LT(seconds, c.spin_time + 3.0 * korva::sim::kTimeScale) << c.args;
  }
}

// ros2cli's layouts of the other parameter verbs.
TEST_F(Target, ParamLayouts)
{
  const struct
  {
    const char * args;
    const char * out;
  } cases[] = {
    {"param get /arm rate --hide-type", "5\n"},
    {"param get --hide-type /arm gains", "array('d', [0.5, 2.0])\n"},
    {"param get /arm name --hide-type", "left arm\n"},
    {"param get /arm name", "String value is: left arm\n"},
    {"param describe /arm gains limits.max_speed",
     "Parameter name: gains\n"
     "  Type: double array\n"
     "  Constraints:\n"
     "Parameter name: limits.max_speed\n"
     "  Type: double\n"
     "  Constraints:\n"
     "    Read only: true\n"
     "    Additional constraints: set at start\n"},
    {"param dump /arm",
     "/arm:\n"
     "  ros__parameters:\n"
     "    gains:\n"
     "    - 0.5\n"
     "    - 2.0\n"
     "    limits:\n"
     "      max_speed: 1.5\n"
     "    name: left arm\n"
     "    rate: 5\n"
     "    use_sim_time: false\n"
     "\n"},
  };
  for (const auto & c : cases) {
    int status = -1;
    EXPECT_EQ(run(c.args, &status), c.out) << c.args;
    EXPECT_EQ(status, 0) << c.args;
  }
}

// Graph verbs: topic type/info/list -v and node info.
TEST_F(Target, GraphVerbs)
{
  const std::string qos_reliable_volatile =
    "QoS profile:\n"
    "  Reliability: RELIABLE\n"
    "  History (Depth): UNKNOWN\n"
    "  Durability: VOLATILE\n"
    "  Lifespan: Infinite\n"
    "  Deadline: Infinite\n"
    "  Liveliness: AUTOMATIC\n"
    "  Liveliness lease duration: Infinite\n\n";
  const ToolCase cases[] = {
    {"topic type /joint_states", 0, {"sensor_msgs/msg/JointState\n"}, true},
    {"topic type /nosuch", 1, {""}, true},
    {"topic info /say", 0, {"Type: std_msgs/msg/String\nPublisher count: 0\n"
       "Subscription count: 1\n"}, true},
    {"topic info /nosuch", 1, {"Unknown topic '/nosuch'\n"}, true},
    {"topic info -v /say", 0, {"Type: std_msgs/msg/String\n\nPublisher count: 0\n\n"
       "Subscription count: 1\n\n"
       "Node name: arm\nNode namespace: /\nTopic type: std_msgs/msg/String\n"
       "Endpoint type: SUBSCRIPTION\nGID: ", ".00.00.00.00.00.00.00.00\n" + qos_reliable_volatile},
      false},
    {"topic list -v", 0, {"Published topics:\n", " * /joint_states [sensor_msgs/msg/JointState] "
       "1 publisher\n", "\nSubscribed topics:\n", " * /say [std_msgs/msg/String] 1 subscriber\n"},
      false},
    {"node info /arm", 0, {"/arm\n  Subscribers:\n", "    /say: std_msgs/msg/String\n"
       "  Publishers:\n", "    /diag: diagnostic_msgs/msg/DiagnosticStatus\n"
       "    /heard: std_msgs/msg/String\n    /joint_states: sensor_msgs/msg/JointState\n",
       "  Service Servers:\n", "    /arm/set_parameters: rcl_interfaces/srv/SetParameters\n",
       "    /enable: std_srvs/srv/SetBool\n  Service Clients:\n\n"
       "  Action Servers:\n\n  Action Clients:\n\n"}, false},
    {"node info /nobody", 1, {"Unable to find node '/nobody'\n"}, true},
  };
  for (const auto & c : cases) {
    expectOutput(c);
  }
}

// topic echo's output options, and byte fields as Python's one-character strings.
TEST_F(Target, EchoOptions)
{
  const struct
  {
    const char * args;
    const char * out;
  } cases[] = {
    {"topic echo /diag --once",
     "level: \"\\x01\"\nname: motor\nmessage: ''\nhardware_id: ''\nvalues:\n"
     "- key: temp\n  value: '40'\n- key: ''\n  value: ''\n---\n"},
    {"topic echo /diag --once --no-arr",
     "level: \"\\x01\"\nname: motor\nmessage: ''\nhardware_id: ''\n"
     "values: '<sequence type: diagnostic_msgs/msg/KeyValue, length: 2>'\n---\n"},
    {"topic echo --csv /diag --once", "b'\\x01',motor,,,temp,40,,\n"},
    {"topic echo /joint_states --once --csv --no-arr",
     "7,0,base,<sequence type: string, length: 2>,<sequence type: double, length: 2>,"
     "<sequence type: double, length: 0>,<sequence type: double, length: 0>\n"},
    {"topic echo /joint_states --once --field header", "stamp:\n  sec: 7\n  nanosec: 0\n"
     "frame_id: base\n---\n"},
    {"topic echo /joint_states --once --field header.frame_id", "base\n---\n"},
    {"topic echo /joint_states --once --field position", "array('d', [0.5, -1.25])\n---\n"},
    {"topic echo /joint_states --once --field header.stamp.sec --csv", "7\n"},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(run(c.args), c.out) << c.args;
  }
  int status = 0;
  EXPECT_EQ(run("topic echo /joint_states --once --field header.nope", &status),
    "Invalid field 'header.nope': 'Header' object has no attribute 'nope'\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(run("topic echo /joint_states --field .", &status), "Invalid field value '.'\n");
  EXPECT_EQ(status, 1);
}

TEST_F(Target, ServiceCallAndTopicPub)
{
  // The wait line shows once if the server is slow to show up (a loaded machine).
  std::string call = run("service call /enable std_srvs/srv/SetBool '{data: true}'");
  const std::string waiting_for_service = "waiting for service to become available...\n";
  if (call.compare(0, waiting_for_service.size(), waiting_for_service) == 0) {
    call.erase(0, waiting_for_service.size());
  }
  EXPECT_EQ(call,
    "requester: making request: std_srvs.srv.SetBool_Request(data=True)\n\n"
    "response:\nstd_srvs.srv.SetBool_Response(success=True, message=\"it's done\")\n\n");
  // The wait line shows (once a second) only while the subscription has not matched yet.
  std::string pub = run("topic pub --once /say std_msgs/msg/String '{data: hello}'");
  const std::string waiting = "Waiting for at least 1 matching subscription(s)...\n";
  while (pub.compare(0, waiting.size(), waiting) == 0) {
    pub.erase(0, waiting.size());
  }
  EXPECT_EQ(pub, "publisher: beginning loop\npublishing #1: std_msgs.msg.String(data='hello')\n\n");
  EXPECT_EQ(run("topic echo /heard std_msgs/msg/String --once"), "data: hello\n---\n");
  // -p N prints the N-th, 2N-th... message.
  EXPECT_EQ(run("topic pub -w 0 -t 5 -p 2 -r 50 /say std_msgs/msg/String '{data: n}'"),
    "publisher: beginning loop\npublishing #2: std_msgs.msg.String(data='n')\n\n"
    "publishing #4: std_msgs.msg.String(data='n')\n\n");
  EXPECT_NE(run("topic pub /say std_msgs/msg/String '{nope: 1}'").find("nope"), std::string::npos);
}

// Humble's everyday options beyond the basics, with Humble's output: the node arguments every
// discovering verb takes (there is no daemon here, so --no-daemon changes nothing), and each
// verb's own.
TEST_F(Target, HumbleOptions)
{
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("korva_ros2_dump_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string dump = run("param dump /arm", nullptr, false);
  const ToolCase cases[] = {
    {"node list --no-daemon --spin-time 0.5", 0, {"/arm\n"}, true},
    {"node list -c", 0, {"1\n"}, true},
    // Hidden ones too: the tool's own node among them.
    {"node list --all", 0, {"/_ros2cli_", "\n/arm\n"}, false},
    {"topic list --no-daemon -s", 0, {"/joint_states\n"}, false},
    {"topic type --no-daemon /joint_states", 0, {"sensor_msgs/msg/JointState\n"}, true},
    {"param get --no-daemon /arm rate", 0, {"Integer value is: 5\n"}, true},
    {"topic echo /joint_states --once --flow-style --no-daemon", 0,
      {"{header: {stamp: {sec: 7, nanosec: 0}, frame_id: base}, name: [shoulder, elbow], "
        "position: [0.5, -1.25], velocity: [], effort: []}\n---\n"}, true},
    {"topic echo /diag --once --flow-style", 0,
      {"{level: \"\\x01\", name: motor, message: '', hardware_id: '', values: [{key: temp, "
        "value: '40'}, {key: '', value: ''}]}\n---\n"}, true},
    {"service type /enable", 0, {"std_srvs/srv/SetBool\n"}, true},
    {"service type /nosuch", 1, {""}, true},
    {"service call -r 0 /enable std_srvs/srv/SetBool", 1, {"rate must be greater than zero\n"},
      true},
    {"param list /arm --param-type", 0, {"  gains (type: double array)\n"
        "  limits.max_speed (type: double)\n  name (type: string)\n  rate (type: integer)\n"
        "  use_sim_time (type: boolean)\n"}, true},
    {"param dump /arm --print", 0,
      {"WARNING: '--print' is deprecated; this utility prints to stdout by default\n", dump},
      true},
    {"param dump /arm --output-dir " + dir.string(), 0,
      {"WARNING: '--output-dir' is deprecated; use redirection to save to a file\n"
        "Saving to:  " + (dir / "arm.yaml").string() + "\n"}, true},
    {"param dump /arm --output-dir /nonexistent", 1, {"'/nonexistent' is not a valid directory.\n"},
      true},
    // Where Humble has no daemon option, neither do we.
    {"topic pub --no-daemon /t std_msgs/msg/String", 2, {"unrecognized arguments: --no-daemon\n"},
      false},
    {"node list -h", 0, {"  -h, --help            show this help message and exit\n"
        "  --spin-time SPIN_TIME\n"
        "                        Spin time in seconds to wait for discovery (only\n"
        "                        applies when not using an already running daemon)\n"
        "  -s, --use-sim-time    Enable ROS simulation time\n"
        "  --no-daemon           Do not spawn nor use an already running daemon\n"
        "  -a, --all             Display all nodes even hidden ones\n"
        "  -c, --count-nodes     Only display the number of nodes discovered\n"}, false},
    {"service call -h", 0, {"  -r N, --rate N  Repeat the call at a specific rate in Hz\n"},
      false},
    {"service --help", 0, {"  call  Call a service\n  list  Output a list of available services\n"
        "  type  Output a service's type\n"}, false},
  };
  for (const auto & c : cases) {
    expectOutput(c);
  }
  // The file holds what stdout would (print()'s last newline aside).
  std::ifstream saved(dir / "arm.yaml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}) + "\n", dump);
  fs::remove_all(dir);

  // -r repeats the call at the rate until stopped.
  korva::sim::Program repeat({KORVA_ROS2_TOOL, "service", "call", "-r", "20", "/enable",
      "std_srvs/srv/SetBool", "{data: true}"});
  EXPECT_TRUE(korva::sim::waitUntil([&] {
      return occurrences(repeat.output(), "response:\nstd_srvs.srv.SetBool_Response(success=True") >= 3;
    }, 60s)) << repeat.output();
}

// The verbs' own options of Humble beyond the everyday ones, with Humble's output.
TEST_F(Target, VerbOptionsAsHumble)
{
  namespace fs = std::filesystem;
  const std::string no_str =
    "header:\n  stamp:\n    sec: 7\n    nanosec: 0\n  frame_id: '<string length: <4>>'\n"
    "name:\n- '<string length: <8>>'\n- '<string length: <5>>'\nposition:\n- 0.5\n- -1.25\n"
    "velocity: []\neffort: []\n---\n";
  // Where the tool looks for interface files, as a path reads once normalised.
  const std::string share = (fs::path(KORVA_ROS2_TOOL).parent_path().parent_path() / "share")
    .lexically_normal().string();
  const ToolCase cases[] = {
    // Repeated on the verb, as Humble has it.
    {"service list --include-hidden-services", 0, {"/arm/get_parameters\n", "/enable\n"}, false},
    // A regular expression matched at the start of each name, as Python's re.match.
    {"param list /arm --filter 'l.*'", 0, {"  limits.max_speed\n"}, true},
    {"param list /arm --filter a", 0, {""}, true},
    // Python's re syntax that POSIX's lacks is refused, not matched as something else.
    {"param list /arm --filter 'r\\d*'", 1,
      {"--filter: this tool does not support the regular expression syntax '\\d'\n"}, true},
    {"param list /arm --filter '(?i)RATE'", 1,
      {"--filter: this tool does not support the regular expression syntax '(?'\n"}, true},
    {"param list --filter ra", 0, {"/arm:\n  rate\n"}, true},
    {"param list /arm --param-prefixes limits name --param-type", 0,
      {"  limits.max_speed (type: double)\n  name (type: string)\n"}, true},
    {"param list /arm --param-prefixes", 2,
      {"argument --param-prefixes: expected at least one argument\n"}, false},
    {"param get /arm rate --include-hidden-nodes", 0, {"Integer value is: 5\n"}, true},
    {"param set --include-hidden-nodes /arm name right", 0, {"Set parameter successful\n"}, true},
    {"topic echo /joint_states --once --no-str", 0, {no_str}, true},
    {"topic echo /joint_states --once --no-str --csv", 0,
      {"7,0,<string length: <4>>,<string length: <8>>,<string length: <5>>,0.5,-1.25,,\n"}, true},
    {"topic echo /joint_states --once --no-lost-messages --field header.frame_id", 0,
      {"base\n---\n"}, true},
    {"topic echo /joint_states --once --lost-messages --field header.frame_id", 0,
      {"WARNING: '--lost-messages' is deprecated; lost messages are reported by default\n",
        "base\n---\n"}, true},
    {"topic echo /joint_states --once --field header.stamp --filter "
      "'m.sec == 7 and m.nanosec < 1'", 0, {"sec: 7\nnanosec: 0\n---\n"}, true},
    {"topic echo /joint_states --filter 'm.header ==' --once", 1,
      {"SyntaxError: invalid syntax: m.header ==\n"}, true},
    {"topic echo /joint_states --once --filter 'm.nope'", 1,
      {"AttributeError: 'JointState' object has no attribute 'nope'\n"}, true},
    // The bytes on the wire: encapsulation, then the empty string's length and terminator.
    {"topic echo /heard std_msgs/msg/String --once --raw", 0,
      {"b'\\x00\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00'\n---\n"}, true},
    {"topic echo /heard std_msgs/msg/String --once --raw --csv --filter 'len(m) == 9'", 0,
      {"b'\\x00\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00'\n"}, true},
    {"topic echo /heard std_msgs/msg/String --once --raw --field data", 1,
      {"Invalid field 'data': 'bytes' object has no attribute 'data'\n"}, true},
    // The float given, as Python's message holds it; the float32 is what goes out.
    {"topic pub -w 0 -t 1 /f std_msgs/msg/Float32 'data: 0.4'", 0,
      {"publisher: beginning loop\npublishing #1: std_msgs.msg.Float32(data=0.4)\n\n"}, true},
    {"topic hz -h", 0, {"  --filter EXPR         only measure messages matching the specified "
        "Python\n                        expression\n  --wall-time           calculates rate"}, false},
    {"interface show std_msgs/msg/Nope", 1,
      {"Could not find the interface '" + share + "/std_msgs/msg/Nope.idl'\n"}, true},
  };
  for (const auto & c : cases) {
    expectOutput(c);
  }

  // Messages the filter refuses are not printed: the node sends '' until told otherwise.
  korva::sim::Program echo({KORVA_ROS2_TOOL, "topic", "echo", "/heard", "std_msgs/msg/String",
      "--once", "--filter", "m.data.startswith('go')"});
  ASSERT_TRUE(korva::sim::waitUntil([] {
      return run("topic info /heard").find("Subscription count: 1\n") != std::string::npos;
    }, 60s, 0ms));
  EXPECT_TRUE(korva::sim::waitUntil([] {
      return run("topic echo /heard std_msgs/msg/String --once --field data") == "\n---\n";
    }, 60s, 0ms));  // the refused ones reach it meanwhile
  run("topic pub -t 1 /say std_msgs/msg/String '{data: gone}'");
  EXPECT_EQ(echo.wait(60s), 0) << echo.output();
  EXPECT_EQ(echo.output(), "data: gone\n---\n");
}

// Ctrl-C ends the verbs that run until stopped with status 2, as ros2cli ends a
// KeyboardInterrupt (signal.SIGINT).
TEST_F(Target, CtrlCEndsWithStatusTwo)
{
  const struct
  {
    std::vector<std::string> args;
    const char * running;  // shown once it runs
  } cases[] = {
    {{"topic", "echo", "/joint_states"}, "---\n"},
    {{"topic", "hz", "/joint_states", "--filter", "m.header.stamp.sec == 7"}, "average rate: "},
    {{"topic", "pub", "-n", "talker", "-r", "20", "/chatter", "std_msgs/msg/String"},
      "publishing #2:"},
    {{"service", "call", "/nobody", "std_srvs/srv/SetBool"},
      "waiting for service to become available...\n"},
  };
  // Beside the hz that counts every message, one whose filter refuses them all prints nothing.
  korva::sim::Program refused({KORVA_ROS2_TOOL, "topic", "hz", "/joint_states", "--filter",
      "m.header.stamp.sec == 8"});
  for (const auto & c : cases) {
    std::vector<std::string> args{KORVA_ROS2_TOOL};
    args.insert(args.end(), c.args.begin(), c.args.end());
    korva::sim::Program tool(args);
    ASSERT_TRUE(tool.waitFor(c.running, 60s)) << c.args[1] << ": " << tool.output();
    if (c.args[1] == "pub") {  // -n names its node
      EXPECT_NE(run("node list").find("/talker\n"), std::string::npos);
    }
    tool.signal(SIGINT);
    const int status = tool.wait(30s);
    ASSERT_TRUE(WIFEXITED(status)) << c.args[1];
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.args[1] << ": " << tool.output();
  }
  EXPECT_EQ(refused.output(), "");
}

// QoS options reach the wire (as another process sees them) and hz averages over its window.
TEST_F(Target, QosOptionsAndHzWindow)
{
  korva::sim::Program pub({KORVA_ROS2_TOOL, "topic", "pub", "-r", "20", "--qos-reliability",
      "best_effort", "--qos-durability", "volatile", "/qos", "std_msgs/msg/String"});
  korva::sim::Program echo({KORVA_ROS2_TOOL, "topic", "echo", "/qos", "std_msgs/msg/String",
      "--qos-reliability", "reliable", "--qos-durability", "transient_local"});
  korva::sim::Program hz({KORVA_ROS2_TOOL, "topic", "hz", "/joint_states", "-w", "3"});
  std::string info;
  korva::sim::waitUntil([&] {
      info = run("topic info -v /qos");
      // An endpoint can be discovered before its node's name arrives: wait for both.
      return info.find("Subscription count: 1") != std::string::npos &&
      info.find("Publisher count: 1") != std::string::npos &&
      info.find("Node name: _NODE_NAME_UNKNOWN_") == std::string::npos;
    }, 60s, 0ms);
  const auto pub_at = info.find("Endpoint type: PUBLISHER");
  const auto sub_at = info.find("Endpoint type: SUBSCRIPTION");
  ASSERT_NE(pub_at, std::string::npos) << info;
  ASSERT_NE(sub_at, std::string::npos) << info;
  // The tool's endpoints are listed with its own (hidden) node, as ros2cli's are.
  EXPECT_EQ(info.find("Node name: _NODE_NAME_UNKNOWN_"), std::string::npos) << info;
  EXPECT_NE(info.find("Node name: _ros2cli_"), std::string::npos) << info;
  EXPECT_NE(info.find("Reliability: BEST_EFFORT\n  History (Depth): UNKNOWN\n"
    "  Durability: VOLATILE", pub_at), std::string::npos) << info;
  EXPECT_NE(info.find("Reliability: RELIABLE\n  History (Depth): UNKNOWN\n"
    "  Durability: TRANSIENT_LOCAL", sub_at), std::string::npos) << info;
  korva::sim::waitUntil([&] {return hz.output().find("window: 3\n") != std::string::npos;}, 60s);
  EXPECT_NE(hz.output().find("average rate: "), std::string::npos) << hz.output();
  EXPECT_NE(hz.output().find("window: 3\n"), std::string::npos) << hz.output();
  EXPECT_EQ(hz.output().find("window: 4"), std::string::npos) << hz.output();
}

// Help at every level, and usage errors that name what was wrong; none of these needs the graph.
TEST(Cli, HelpAndUsageErrors)
{
  // interface show - reads the type from a pipe, as after `ros2 topic type`.
  char piped[] = "/tmp/ros2_tool_stdin_XXXXXX";
  const int fd = mkstemp(piped);
  ASSERT_GE(fd, 0);
  const std::string header = " std_msgs/msg/Header\n";
  ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
  close(fd);
  const std::string show_piped = std::string("interface show - < ") + piped;
  const struct
  {
    const char * args;
    int status;
    const char * part;  // found in the merged output
  } cases[] = {
    {"", 0, "Commands:\n  interface  Show information about ROS interfaces\n"},
    {"topic", 0, "usage: ros2 topic [-h] [--include-hidden-topics]\n"},
    {"topic --help", 0, "  echo  Output messages from a topic\n  hz    Print the average"},
    {"topic echo -h", 0, "  --no-arr              Don't print array fields of messages\n"},
    {"topic hz -h", 0, "  --window WINDOW, -w WINDOW\n                        window size"},
    {"param get /n x -h", 0, "  --no-daemon           Do not spawn nor use an already running daemon\n"
     "  --include-hidden-nodes\n                        Consider hidden nodes as well\n"
     "  --hide-type           Hide the type information\n"},
    {"topic bogus", 2, "ros2 topic: error: argument Call `ros2 topic <command> -h` for more "
     "detailed usage.: invalid choice: 'bogus' (choose from 'echo', 'hz', 'info', 'list', 'pub',"
     " 'type')\n"},
    {"nodes list", 2, "invalid choice: 'nodes' (choose from 'interface', 'node', 'param', "
     "'service', 'topic')\n"},
    {"topic echo /t --nope", 2, "\nros2: error: unrecognized arguments: --nope\n"},
    {"topic hz -w 0 /t", 2, "ros2 topic hz: error: argument --window/-w: value must be a "
     "positive integer\n"},
    {"topic echo -l x /t", 2, "ros2 topic echo: error: argument --truncate-length/-l: value must "
     "be non-negative integer\n"},
    {"topic pub -t x /t std_msgs/msg/String", 2, "ros2 topic pub: error: argument -t/--times: "
     "invalid nonnegative_int value: 'x'\n"},
    {"topic hz /t -w", 2, "ros2 topic hz: error: argument --window/-w: expected one argument\n"},
    {"topic echo --qos-profile fast /t", 2, "argument --qos-profile: invalid choice: 'fast' "
     "(choose from 'unknown', 'system_default', 'sensor_data', 'services_default', 'parameters', "
     "'parameter_events', 'action_status_default')\n"},
    {"param describe /n", 2, "ros2 param describe: error: the following arguments are required: "
     "parameter_names\n"},
    {"topic pub -1 -t 3 /t std_msgs/msg/String", 2, "ros2 topic pub: error: argument -t/--times:"
     " not allowed with argument -1/--once\n"},
    // The definition's own comments; a nested one's only with --all-comments.
    {"interface show std_msgs/msg/Header", 0,
     "# Standard metadata for higher-level stamped data types.\n"
     "# This is generally used to communicate timestamped data\n"
     "# in a particular coordinate frame.\n\n"
     "# Two-integer timestamp that is expressed as seconds and nanoseconds.\n"
     "builtin_interfaces/Time stamp\n\tint32 sec\n\tuint32 nanosec\n\n"
     "# Transform frame with which this data is associated.\nstring frame_id\n"},
    {"interface show --no-comments std_msgs/msg/Header", 0,
     "builtin_interfaces/Time stamp\n\tint32 sec\n\tuint32 nanosec\nstring frame_id\n"},
    {"interface show --all-comments std_msgs/msg/Header", 0,
     "builtin_interfaces/Time stamp\n"
     "\t# This message communicates ROS Time defined here:\n"
     "\t# https://design.ros2.org/articles/clock_and_time.html\n\n"
     "\t# The seconds component, valid over all int32 values.\n\tint32 sec\n\n"
     "\t# The nanoseconds component, valid in the range [0, 10e9).\n\tuint32 nanosec\n\n"
     "# Transform frame"},
    {"interface show --no-comments std_srvs/srv/SetBool", 0,
     "bool data\n---\nbool success\nstring message\n"},
    {show_piped.c_str(), 0, "builtin_interfaces/Time stamp\n\tint32 sec\n"},
    {"interface show - < /dev/null", 2, "ros2 interface show: error: the passed value is empty\n"},
    {"interface show ''", 2, "ros2 interface show: error: the passed value is empty\n"},
    {"interface show nosuch/msg/X", 1, "Unknown package 'nosuch'\n"},
    {"interface show std_msgs/String", 1,
     "Invalid name 'std_msgs/String'. Expected three parts separated by '/'\n"},
  };
  for (const auto & c : cases) {
    int status = -1;
    const std::string out = run(c.args, &status);
    EXPECT_EQ(status, c.status) << c.args << "\n" << out;
    EXPECT_NE(out.find(c.part), std::string::npos) << c.args << "\n" << out;
  }
  unlink(piped);
}

// Every interface we generate, the distribution's variants and every nested type included,
// shows in full.
TEST(Cli, InterfaceShowResolvesEveryInterface)
{
  namespace fs = std::filesystem;
  std::vector<std::string> types;
  for (const auto & pkg : fs::directory_iterator(KORVA_INTERFACES_DIR)) {
    if (!fs::exists(pkg.path() / "msg") && !fs::exists(pkg.path() / "srv")) {
      continue;  // not an interface package
    }
    for (const fs::path & sub : {fs::path(), fs::path(KORVA_ROS_DISTRO)}) {
      for (const char * kind : {"msg", "srv"}) {
        const fs::path dir = pkg.path() / sub / kind;
        if (!fs::exists(dir)) {
          continue;
        }
        for (const auto & f : fs::directory_iterator(dir)) {
          types.push_back(pkg.path().filename().string() + "/" + kind + "/" + f.path().stem().string());
        }
      }
    }
  }
  ASSERT_FALSE(types.empty());
  for (const auto & type : {"sensor_msgs/msg/Range", "sensor_msgs/msg/NavSatFix", "rcl_interfaces/msg/Log"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
  }
  for (const auto & type : types) {
    int status = -1;
    const std::string out = run("interface show " + type, &status);
    EXPECT_EQ(status, 0) << type << "\n" << out;
  }
  // A nested variant is shown inside its user.
  EXPECT_NE(run("interface show sensor_msgs/msg/NavSatFix").find("NavSatStatus status\n\tint8 STATUS_NO_FIX"),
    std::string::npos);
}

// Humble's texts for what topic pub and service call refuse: on stderr, status 1, before any
// waiting for a peer.
TEST(Cli, PubAndCallRefuseWithHumblesTexts)
{
  const ToolCase cases[] = {
    {"topic pub /x std_msgs/msg/Nope", 1, {"The passed message type is invalid\n"}, true},
    {"topic pub /x nope", 1, {"The passed message type is invalid\n"}, true},
    {"topic echo /x std_msgs/msg/Nope", 1, {"The passed message type is invalid\n"}, true},
    {"topic pub /x std_msgs/msg/String 5", 1,
      {"The passed value needs to be a dictionary in YAML format\n"}, true},
    {"topic pub /x std_msgs/msg/String \"\"", 1,
      {"The passed value needs to be a dictionary in YAML format\n"}, true},
    {"topic pub -1 /x std_msgs/msg/String '{nope: 1}'", 1,
      {"Failed to populate field: 'String' object has no attribute 'nope'\n"}, true},
    {"topic pub -1 /x sensor_msgs/msg/JointState '{header: 5}'", 1,
      {"Failed to populate field: Value '5' is expected to be a dictionary but is a int\n"}, true},
    {"topic pub -1 /x sensor_msgs/msg/JointState '{header: {stamp: [1, a]}}'", 1,
      {"Failed to populate field: Value '[1, 'a']' is expected to be a dictionary but is a "
        "list\n"}, true},
    {"topic pub -1 /x std_msgs/msg/Empty '{structure_needs_at_least_one_member: 1}'", 1,
      {"Failed to populate field: 'Empty' object has no attribute "
        "'structure_needs_at_least_one_member'\n"}, true},
    {"service call /x std_srvs/srv/Nope", 1, {"The passed service type is invalid\n"}, true},
    {"service call /x std_msgs/msg/String", 1, {"The passed type is not a service\n"}, true},
    {"service call /x std_srvs/srv/SetBool 5", 1,
      {"Failed to populate field: Value '5' is expected to be a dictionary but is a int\n"}, true},
    {"service call /x std_srvs/srv/SetBool '{nope: 2}'", 1,
      {"Failed to populate field: 'SetBool_Request' object has no attribute 'nope'\n"}, true},
    // Expanded by topic pub only, as in Humble.
    {"service call /x rcl_interfaces/srv/ListParameters '{depth: now}'", 1,
      {"Failed to populate field: "}, false},
  };
  for (const auto & c : cases) {
    expectOutput(c);
  }
}

// topic pub's "header: auto" and "stamp: now" take the time of each publication.
TEST(TopicPub, HeaderAutoAndStampNowTakeThePublicationTime)
{
  for (const char * values : {"'{header: auto, name: [a]}'", "'{header: {stamp: now}}'"}) {
    const auto before = std::chrono::system_clock::now();
    int status = -1;
    const std::string out = run(std::string("topic pub -w 0 -t 2 -r 20 --keep-alive 0.01 /x "
        "sensor_msgs/msg/JointState ") + values, &status);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(status, 0) << out;
    std::vector<double> stamps;
    for (size_t at = out.find("Time(sec="); at != std::string::npos;
      at = out.find("Time(sec=", at + 1))
    {
      long sec = 0, nanosec = 0;
      ASSERT_EQ(std::sscanf(out.c_str() + at, "Time(sec=%ld, nanosec=%ld)", &sec, &nanosec), 2);
      stamps.push_back(sec + nanosec * 1e-9);
    }
    ASSERT_EQ(stamps.size(), 2u) << out;
    const auto seconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
      };
    EXPECT_GE(stamps[0], seconds(before) - 0.001) << out;
    EXPECT_LE(stamps[1], seconds(after)) << out;
    EXPECT_GT(stamps[1], stamps[0]) << out;  // each publication its own time
  }
}

// As ros2cli: a call whose server is not there says so at once, not after a second.
TEST(ServiceCall, SaysAtOnceThatItWaits)
{
  // A busy machine may hold up one start: the quicker of two shows it.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    korva::sim::Program call({KORVA_ROS2_TOOL, "service", "call", "/nobody", "std_srvs/srv/SetBool"});
    ASSERT_TRUE(call.waitFor("waiting for service to become available...\n", 30s)) << call.output();
    quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
    call.signal(SIGINT);
    call.wait(30s);
  }
  EXPECT_LT(quickest, korva::sim::scaled(std::chrono::milliseconds(900)));
}

// Every message of a bounded run reaches a reliable subscriber that is already running, however
// soon after start the publisher writes. (A best-effort one, echo's choice with no publisher
// there, drops what comes before its own side has matched, and nothing tells the publisher when
// that is.)
TEST(TopicPub, BoundedRunsDeliverEveryMessage)
{
  korva::sim::Program echo({KORVA_ROS2_TOOL, "topic", "echo", "--qos-reliability", "reliable",
      "/relay", "std_msgs/msg/String"});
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
  korva::sim::waitUntil([&] {return count() >= expected;}, 30s);
  EXPECT_EQ(count(), expected) << echo.output();
}

// On a loaded machine a reliable subscriber's own side of the match can come well after the
// publisher's (its discovery thread gets to the writer's announcement late): what reached it
// before is dropped there and has to be sent again, so the writer's one-deep history must still
// hold it then. Here the subscriber's discovery thread is held a while on each new writer, before
// it pairs the writer with the reader.
TEST(TopicPub, ReliableSubscriberMatchingLateGetsEveryMessage)
{
  int got[2], up[2];
  ASSERT_EQ(pipe(got), 0);
  ASSERT_EQ(pipe(up), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rclcpp::detail::Participant participant(
      std::strtoul(std::getenv("ROS_DOMAIN_ID"), nullptr, 10));
    // Called on the discovery thread before it pairs the writer with the reader. Not scaled: the
    // tool waits a fixed second for the first message's acknowledgment.
    participant.set_discovery_sink([](const rclcpp::detail::DiscoveryEvent & e) {
        if (e.kind == rclcpp::detail::DiscoveryEvent::kEndpointFound && e.writer &&
          e.dds_topic == "rt/relay")
        {
          std::this_thread::sleep_for(300ms);
        }
      });
    struct Counter : eprosima::fastdds::dds::DataReaderListener
    {
      int fd = -1;
      std_msgs::msg::String msg;
      void on_data_available(eprosima::fastdds::dds::DataReader * reader) override
      {
        eprosima::fastdds::dds::SampleInfo info;
        while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
          if (info.valid_data) {
            (void)!write(fd, "m", 1);
          }
        }
      }
    } counter;
    counter.fd = got[1];
    rmw_qos_profile_t qos = rmw_qos_profile_default;  // reliable, volatile
    qos.depth = 100;
    using rosidl_typesupport_introspection_cpp::get_message_type_support_handle;
    participant.create_reader("rt/relay", rclcpp::detail::message_members(
        get_message_type_support_handle<std_msgs::msg::String>()), qos, &counter);
    (void)!write(up[1], "u", 1);
    pause();
    _exit(0);
  }
  close(got[1]);
  close(up[1]);
  char byte = 0;
  ASSERT_EQ(read(up[0], &byte, 1), 1);  // the reader is there
  close(up[0]);
  // Some runs match only once the held thread goes on (they are not late), some get by anyway
  // (the subscriber's data thread waits behind the held one and may take the first message after
  // the match): several runs.
  for (int i = 0; i < 6 && !HasFailure(); ++i) {
    int status = -1;
    const std::string out =
      run("topic pub -t 10 -r 20 /relay std_msgs/msg/String '{data: x}'", &status);
    EXPECT_EQ(status, 0) << out;
    int n = 0;
    pollfd more{got[0], POLLIN, 0};
    while (n < 10 && poll(&more, 1, static_cast<int>(korva::sim::scaled(10000ms).count())) == 1 &&
      read(got[0], &byte, 1) == 1)
    {
      ++n;
    }
    EXPECT_EQ(n, 10) << out;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(got[0]);
}

// An endpoint whose QoS cannot match is refused by the middleware; each side says so once on
// its node's logger, as rclcpp's and rclpy's default handlers do: a program (rclcpp's words,
// on its console and /rosout) and the tool (rclpy's).
TEST(QosWarnings, EachSideWarnsOnceOfAnIncompatibleEndpoint)
{
  namespace fs = std::filesystem;
  const fs::path log = fs::temp_directory_path() /
    ("korva_ros2_qos_warnings_" + std::to_string(getpid()) + ".log");
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    rclcpp::init(0, nullptr);
    auto node = std::make_shared<rclcpp::Node>("servo");
    auto goal = node->create_subscription<std_msgs::msg::Float32>(
      "goal", rclcpp::QoS(10).reliable(), [](const std_msgs::msg::Float32 &) {});
    auto state = node->create_publisher<std_msgs::msg::String>("state", rclcpp::QoS(10));
    auto timer = node->create_wall_timer(100ms, [&] {state->publish(std_msgs::msg::String());});
    rclcpp::spin(node);
    _exit(0);
  }
  const struct
  {
    std::vector<std::string> tool;
    std::string tool_says, program_says;
  } cases[] = {
    {{"topic", "pub", "-r", "20", "--qos-reliability", "best_effort", "/goal",
        "std_msgs/msg/Float32", "{data: 1.5}"},
      "]: New subscription discovered on topic '/goal', requesting incompatible QoS. No messages "
      "will be sent to it. Last incompatible policy: RELIABILITY\n",
      "[servo]: New publisher discovered on topic '/goal', offering incompatible QoS. No messages "
      "will be sent to it. Last incompatible policy: RELIABILITY_QOS_POLICY\n"},
    {{"topic", "echo", "--qos-durability", "transient_local", "/state", "std_msgs/msg/String"},
      "]: New publisher discovered on topic '/state', offering incompatible QoS. No messages "
      "will be received from it. Last incompatible policy: DURABILITY\n",
      "[servo]: New subscription discovered on topic '/state', requesting incompatible QoS. No "
      "messages will be sent to it. Last incompatible policy: DURABILITY_QOS_POLICY\n"},
  };
  std::vector<std::unique_ptr<korva::sim::Program>> tools;
  for (const auto & c : cases) {
    std::vector<std::string> args{KORVA_ROS2_TOOL};
    args.insert(args.end(), c.tool.begin(), c.tool.end());
    tools.push_back(std::make_unique<korva::sim::Program>(args));
  }
  auto program_log = [&] {
      std::ifstream in(log);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
  auto all_said = [&] {
      for (size_t i = 0; i < tools.size(); ++i) {
        if (tools[i]->output().find(cases[i].tool_says) == std::string::npos ||
          program_log().find(cases[i].program_says) == std::string::npos)
        {
          return false;
        }
      }
      return true;
    };
  EXPECT_TRUE(korva::sim::waitUntil(all_said, 60s))
    << tools[0]->output() << "\n" << tools[1]->output() << "\n" << program_log();
  // All keep running side by side a while longer (the publisher's count shows it; the program
  // announces itself again meanwhile) and say no more.
  EXPECT_TRUE(korva::sim::waitUntil(
      [&] {return tools[0]->output().find("publishing #80:") != std::string::npos;}, 60s));
  for (size_t i = 0; i < tools.size(); ++i) {
    tools[i]->signal(SIGINT);
    tools[i]->wait(30s);
    EXPECT_EQ(occurrences(tools[i]->output(), cases[i].tool_says), 1u) << tools[i]->output();
    EXPECT_EQ(occurrences(program_log(), cases[i].program_says), 1u) << program_log();
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fs::remove(log);
}
