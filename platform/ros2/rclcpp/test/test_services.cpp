// Services and parameter services between two processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <rcl_interfaces/msg/log.hpp>
#include <rclcpp/detail/participant.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rmw_dds_common/msg/participant_entities_info.hpp>
#include <rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp>
#include <std_srvs/srv/set_bool.hpp>
#include <std_srvs/srv/trigger.hpp>

using namespace std::chrono_literals;

namespace
{

// A second process with its own ROS session; it is killed when this goes out of scope.
class Peer
{
public:
  explicit Peer(const std::function<void(rclcpp::Node::SharedPtr)> & setup,
    const std::string & name = "peer")
  {
    pid_ = fork();
    if (pid_ == 0) {
      rclcpp::init(0, nullptr);
      auto node = std::make_shared<rclcpp::Node>(name);
      setup(node);
      rclcpp::spin(node);
      _exit(0);
    }
  }
  ~Peer()
  {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

private:
  pid_t pid_;
};

void serve_param_node(rclcpp::Node::SharedPtr node)
{
  rcl_interfaces::msg::ParameterDescriptor range;
  range.integer_range.resize(1);
  range.integer_range[0].from_value = 0;
  range.integer_range[0].to_value = 100;
  range.integer_range[0].step = 1;
  node->declare_parameter("rate", 10, range);
  node->declare_parameter("frame", std::string("base"));
  static auto keep = node;
}

// Peers fork before this process starts any thread (DDS, signals), so each test inits itself.
class Session : public ::testing::Test
{
protected:
  void TearDown() override {rclcpp::shutdown();}
};

}  // namespace

TEST_F(Session, TriggerAndSetBoolAcrossProcesses)
{
  Peer peer([](rclcpp::Node::SharedPtr node) {
      static auto trigger = node->create_service<std_srvs::srv::Trigger>(
        "trigger", [](std::shared_ptr<std_srvs::srv::Trigger::Request>,
        std::shared_ptr<std_srvs::srv::Trigger::Response> res) {
          res->success = true;
          res->message = "triggered";
        });
      static auto set_bool = node->create_service<std_srvs::srv::SetBool>(
        "set_bool", [](std::shared_ptr<rmw_request_id_t> header,
        std::shared_ptr<std_srvs::srv::SetBool::Request> req,
        std::shared_ptr<std_srvs::srv::SetBool::Response> res) {
          res->success = req->data;
          res->message = header->sequence_number > 0 ? "seen" : "no id";
        });
    });
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("caller");
  auto trigger = node->create_client<std_srvs::srv::Trigger>("trigger");
  auto set_bool = node->create_client<std_srvs::srv::SetBool>("/set_bool");
  ASSERT_TRUE(trigger->wait_for_service(10s));
  ASSERT_TRUE(set_bool->wait_for_service(10s));

  auto future = trigger->async_send_request(std::make_shared<std_srvs::srv::Trigger::Request>());
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, future, 5s), rclcpp::FutureReturnCode::SUCCESS);
  auto response = future.get();
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "triggered");

  // Several in flight, answered through the callback form, each to its own request.
  std::atomic<int> answered{0};
  for (bool value : {true, false, true}) {
    auto req = std::make_shared<std_srvs::srv::SetBool::Request>();
    req->data = value;
    set_bool->async_send_request(req, [value, &answered](
        rclcpp::Client<std_srvs::srv::SetBool>::SharedFuture f) {
        EXPECT_EQ(f.get()->success, value);
        EXPECT_EQ(f.get()->message, "seen");
        ++answered;
      });
  }
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (answered < 3 && std::chrono::steady_clock::now() < end) {
    rclcpp::spin_some(node);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(answered, 3);
}

TEST_F(Session, ParametersThroughServicesFromAnotherProcess)
{
  Peer peer(serve_param_node, "param_node");
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("tool");
  std::vector<rcl_interfaces::msg::ParameterEvent> events;
  auto sub = node->create_subscription<rcl_interfaces::msg::ParameterEvent>(
    "/parameter_events", rclcpp::ParameterEventsQoS(),
    [&events](const rcl_interfaces::msg::ParameterEvent & e) {
      if (e.node == "/param_node") {
        events.push_back(e);
      }
    });
  rclcpp::SyncParametersClient client(node, "/param_node");
  ASSERT_TRUE(client.wait_for_service(10s));

  auto names = client.list_parameters({}, 0, 5s).names;
  EXPECT_EQ(names, (std::vector<std::string>{"frame", "rate", "use_sim_time"}));
  EXPECT_EQ(client.get_parameter<int64_t>("rate"), 10);
  EXPECT_EQ(client.get_parameter<std::string>("frame"), "base");
  EXPECT_EQ(client.get_parameters({"rate", "missing"}, 5s).size(), 0u);
  EXPECT_EQ(client.describe_parameters({"rate"}, 5s).at(0).integer_range.at(0).to_value, 100);

  auto ok = client.set_parameters({rclcpp::Parameter("rate", 50)}, 5s);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(ok[0].successful);
  auto refused = client.set_parameters(
    {rclcpp::Parameter("rate", 500), rclcpp::Parameter("frame", 3),
      rclcpp::Parameter("nope", 1)}, 5s);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].reason, "Parameter {rate} doesn't comply with integer range.");
  EXPECT_EQ(refused[1].reason,
    "Wrong parameter type, parameter {frame} is of type {string}, setting it to {integer} is "
    "not allowed.");
  EXPECT_EQ(refused[2].reason, "parameter 'nope' cannot be set because it was not declared");
  EXPECT_EQ(client.set_parameters_atomically({rclcpp::Parameter("nope", 1)}, 5s).reason,
    "One or more parameters were not declared before setting");
  EXPECT_EQ(client.get_parameter<int64_t>("rate"), 50);

  // A malformed value from the network (unknown type code) is refused, and the node lives on.
  auto raw = node->create_client<rcl_interfaces::srv::SetParameters>("/param_node/set_parameters");
  auto req = std::make_shared<rcl_interfaces::srv::SetParameters::Request>();
  req->parameters.resize(1);
  req->parameters[0].name = "rate";
  req->parameters[0].value.type = 200;
  auto f = raw->async_send_request(req);
  ASSERT_EQ(rclcpp::spin_until_future_complete(node, f, 5s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_FALSE(f.get()->results.at(0).successful);
  EXPECT_EQ(client.get_parameter<int64_t>("rate"), 50);

  // The peer's declaration events may arrive too; wait for the one that reports the change.
  auto change = [&events]() {
    return std::find_if(events.begin(), events.end(),
      [](const rcl_interfaces::msg::ParameterEvent & e) {return !e.changed_parameters.empty();});
  };
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (change() == events.end() && std::chrono::steady_clock::now() < end) {
    rclcpp::spin_some(node);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(change(), events.end());
  ASSERT_EQ(change()->changed_parameters.size(), 1u);
  EXPECT_EQ(change()->changed_parameters[0].name, "rate");
  EXPECT_EQ(change()->changed_parameters[0].value.integer_value, 50);
}

// A node's own services match its clients inside the participant: no discovery round to wait for.
TEST_F(Session, OwnParameterServicesAreReadyAtOnce)
{
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("self", rclcpp::NodeOptions().arguments(
      {"--ros-args", "-p", "gain:=2.5"}).automatically_declare_parameters_from_overrides(true));
  rclcpp::SyncParametersClient client(node);
  ASSERT_TRUE(client.service_is_ready());
  EXPECT_DOUBLE_EQ(client.get_parameter<double>("gain"), 2.5);
  EXPECT_TRUE(client.set_parameters({rclcpp::Parameter("gain", 3.0)}, 2s).at(0).successful);
  EXPECT_DOUBLE_EQ(node->get_parameter("gain").as_double(), 3.0);
}

TEST_F(Session, GraphListsRemoteNodesTopicsAndServices)
{
  Peer peer([](rclcpp::Node::SharedPtr node) {
      static auto pub = node->create_publisher<rcl_interfaces::msg::ParameterEvent>("chatter", 10);
      static auto srv = node->create_service<std_srvs::srv::Trigger>(
        "poke", [](std::shared_ptr<std_srvs::srv::Trigger::Request>,
        std::shared_ptr<std_srvs::srv::Trigger::Response>) {});
    }, "talker");
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("observer", "/ns");
  const auto end = std::chrono::steady_clock::now() + 10s;
  auto has = [](const std::vector<std::string> & v, const std::string & s) {
      return std::find(v.begin(), v.end(), s) != v.end();
    };
  while (std::chrono::steady_clock::now() < end &&
    (!has(node->get_node_names(), "/talker") || node->count_publishers("/chatter") == 0 ||
    node->get_service_names_and_types().count("/poke") == 0))
  {
    std::this_thread::sleep_for(20ms);
  }
  auto nodes = node->get_node_names();
  EXPECT_TRUE(has(nodes, "/talker"));
  EXPECT_TRUE(has(nodes, "/ns/observer"));
  EXPECT_EQ(node->count_publishers("/chatter"), 1u);
  EXPECT_EQ(node->count_subscribers("/chatter"), 0u);
  auto topics = node->get_topic_names_and_types();
  ASSERT_EQ(topics.count("/chatter"), 1u);
  EXPECT_EQ(topics["/chatter"], (std::vector<std::string>{"rcl_interfaces/msg/ParameterEvent"}));
  auto services = node->get_service_names_and_types();
  EXPECT_EQ(services["/poke"], (std::vector<std::string>{"std_srvs/srv/Trigger"}));
  EXPECT_EQ(services["/talker/list_parameters"],
    (std::vector<std::string>{"rcl_interfaces/srv/ListParameters"}));
}

// A service's request topic "rq" + name + "Request" travels in discovery, which carries at most
// 251 characters of a topic name: the longest service name a peer can see is 242 characters,
// and a longer one is refused when it is created, not left for nobody to find.
TEST_F(Session, LongestServiceNameIsSeenByPeersAndALongerOneIsRefused)
{
  const std::string longest = "/" + std::string(241, 's');
  Peer peer([longest](rclcpp::Node::SharedPtr node) {
      static auto srv = node->create_service<std_srvs::srv::Trigger>(
        longest, [](std::shared_ptr<std_srvs::srv::Trigger::Request>,
        std::shared_ptr<std_srvs::srv::Trigger::Response>) {});
    }, "server");
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("observer");
  auto noop = [](std::shared_ptr<std_srvs::srv::Trigger::Request>,
      std::shared_ptr<std_srvs::srv::Trigger::Response>) {};
  try {
    node->create_service<std_srvs::srv::Trigger>(longest + "s", noop);
    ADD_FAILURE() << "a service name of 243 characters was taken";
  } catch (const rclcpp::exceptions::InvalidServiceNameError & e) {
    EXPECT_NE(std::string(e.what()).find("service name length should not exceed '242'"), std::string::npos)
      << e.what();
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && node->get_service_names_and_types().count(longest) == 0) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(node->get_service_names_and_types().count(longest), 1u);
}

TEST_F(Session, DiscoveryInfoListsANodesWritersWhileTheyLive)
{
  namespace fdds = eprosima::fastdds::dds;
  using rmw_dds_common::msg::ParticipantEntitiesInfo;
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("gid_node");
  auto pub = node->create_publisher<rcl_interfaces::msg::Log>("gid_topic", 10);
  const auto guid = pub->get_dds_writer()->guid();

  // A plain DDS reader gets the samples a ROS 2 peer would (our graph drops its own).
  auto participant = rclcpp::contexts::get_global_default_context()->participant();
  const auto * members = static_cast<const rosidl_typesupport_introspection_cpp::MessageMembers *>(
    rosidl_typesupport_introspection_cpp::get_message_type_support_handle<ParticipantEntitiesInfo>()
    ->data);
  fdds::DataReaderQos rq = participant->dds_subscriber()->get_default_datareader_qos();
  rq.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
  rq.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  rq.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
  auto * reader = participant->create_reader(
    "ros_discovery_info", members, rq, nullptr, fdds::StatusMask::none());

  // Latest state of gid_node as announced: whether the writer is listed with it.
  std::optional<bool> listed;
  auto wait_for = [&](bool want) {
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < end && listed != want) {
        ParticipantEntitiesInfo info;
        fdds::SampleInfo sample;
        while (reader->take_next_sample(&info, &sample) == ReturnCode_t::RETCODE_OK) {
          if (!sample.valid_data ||
            std::memcmp(info.gid.data.data(), guid.guidPrefix.value, 12) != 0)
          {
            continue;
          }
          for (const auto & n : info.node_entities_info_seq) {
            if (n.node_name == "gid_node" && n.node_namespace == "/") {
              listed = std::any_of(n.writer_gid_seq.begin(), n.writer_gid_seq.end(),
                  [&](const rmw_dds_common::msg::Gid & g) {
                    return std::memcmp(g.data.data(), guid.guidPrefix.value, 12) == 0 &&
                    std::memcmp(g.data.data() + 12, guid.entityId.value, 4) == 0 &&
                    std::all_of(g.data.begin() + 16, g.data.end(), [](auto b) {return b == 0;});
                  });
              // The parameter services are the node's too.
              EXPECT_GE(n.reader_gid_seq.size(), 6u);
            }
          }
        }
        std::this_thread::sleep_for(20ms);
      }
      return listed == want;
    };
  EXPECT_TRUE(wait_for(true));
  pub.reset();
  EXPECT_TRUE(wait_for(false));
  participant->delete_reader(reader);
}

TEST_F(Session, LoggingMacrosFeedRosout)
{
  Peer peer([](rclcpp::Node::SharedPtr node) {
      static auto timer = node->create_wall_timer(20ms, [node] {
          RCLCPP_WARN(node->get_logger(), "battery at %d%%", 12);
        });
    }, "logger_node");
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("rosout_reader");
  rcl_interfaces::msg::Log got;
  auto sub = node->create_subscription<rcl_interfaces::msg::Log>(
    "/rosout", rclcpp::RosoutQoS(), [&got](const rcl_interfaces::msg::Log & m) {
      if (m.name == "logger_node") {
        got = m;
      }
    });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got.msg.empty() && std::chrono::steady_clock::now() < end) {
    rclcpp::spin_some(node);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(got.msg, "battery at 12%");
  EXPECT_EQ(got.level, rcl_interfaces::msg::Log::WARN);
  EXPECT_NE(got.file.find("test_services.cpp"), std::string::npos);
  EXPECT_GT(got.line, 0u);
}

TEST_F(Session, CommandLineOverridesReachEveryNode)
{
  const char * argv[] = {"prog", "--ros-args", "-p", "rate:=7", "-p", "other:rate:=9", "-p",
    "name:='007'"};
  rclcpp::init(8, argv);
  auto node = std::make_shared<rclcpp::Node>("reader");
  EXPECT_EQ(node->declare_parameter("rate", 1), 7);
  EXPECT_EQ(node->declare_parameter("name", std::string("x")), "007");
  auto other = std::make_shared<rclcpp::Node>("other");
  EXPECT_EQ(other->declare_parameter("rate", 1), 9);
  // A node that ignores global arguments keeps its defaults.
  auto local = std::make_shared<rclcpp::Node>("local", rclcpp::NodeOptions().use_global_arguments(false));
  EXPECT_EQ(local->declare_parameter("rate", 1), 1);
}
