// Services and parameter services between two processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/WriteParams.h>
#include <korva_ros2_testing/raw_participant.hpp>
#include <rcl_interfaces/msg/log.hpp>
#include <rclcpp/detail/participant.hpp>
#include <rclcpp/detail/qos.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rmw_dds_common/msg/participant_entities_info.hpp>
#include <rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp>
#include <std_msgs/msg/int64.hpp>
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

// A type as a hand-written DDS application may have it: it writes fixed bytes (CDR header
// included) and reads anything.
class RawBytesType : public eprosima::fastdds::dds::TopicDataType
{
public:
  RawBytesType(const char * name, std::vector<uint8_t> bytes)
  : bytes_(std::move(bytes))
  {
    setName(name);
    m_typeSize = 256;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void *, eprosima::fastrtps::rtps::SerializedPayload_t * payload) override
  {
    std::memcpy(payload->data, bytes_.data(), bytes_.size());
    payload->length = static_cast<uint32_t>(bytes_.size());
    payload->encapsulation = bytes_.size() > 1 && bytes_[1] == 0 ? CDR_BE : CDR_LE;
    return true;
  }
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t *, void *) override {return true;}
  std::function<uint32_t()> getSerializedSizeProvider(void *) override
  {
    const auto n = static_cast<uint32_t>(bytes_.size());
    return [n] {return n;};
  }
  void * createData() override {return new int;}
  void deleteData(void * data) override {delete static_cast<int *>(data);}
  bool getKey(void *, eprosima::fastrtps::rtps::InstanceHandle_t *, bool) override {return false;}

private:
  std::vector<uint8_t> bytes_;
};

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
  // A new client: its request reaches the service once the two have matched.
  ASSERT_TRUE(raw->wait_for_service(10s));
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

// A client on the network may name, as the reader for its reply, a reader that never appears.
// The reply must wait for that reader without holding up the node: its timers keep their pace
// while such requests pour in, and a genuine request behind them is answered.
TEST_F(Session, ForgedRequestsWhoseReplyReaderNeverMatchesLeaveTheNodesTimersRunning)
{
  Peer peer([](rclcpp::Node::SharedPtr node) {
      static auto ticks = node->create_publisher<std_msgs::msg::Int64>("ticks", 10);
      static int64_t count = 0;
      static auto timer = node->create_wall_timer(5ms, [] {
            std_msgs::msg::Int64 m;
            m.data = ++count;
            ticks->publish(m);
          });
    }, "flooded");
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("watcher");
  std::mutex mutex;
  std::condition_variable cv;
  int64_t ticks = 0;
  auto sub = node->create_subscription<std_msgs::msg::Int64>(
    "ticks", 10, [&](const std_msgs::msg::Int64 &) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++ticks;
      }
      cv.notify_all();
    });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&] {exec.spin();});
  struct Stop
  {
    rclcpp::Executor & e;
    std::thread & t;
    ~Stop() {e.cancel(); t.join();}
  } stop{exec, spinner};

  auto asker = std::make_shared<rclcpp::Node>("asker");
  auto genuine = asker->create_client<rcl_interfaces::srv::ListParameters>(
    "/flooded/list_parameters");
  ASSERT_TRUE(genuine->wait_for_service(10s));

  namespace fdds = eprosima::fastdds::dds;
  korva_ros2_testing::RawParticipant raw;
  // No prefixes (count 0), depth 0 (a uint64 aligned to 8).
  raw.register_type(fdds::TypeSupport(new RawBytesType(
      "rcl_interfaces::srv::dds_::ListParameters_Request_",
      {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
  auto * writer = raw.publisher()->create_datawriter(
    raw.topic("rq/flooded/list_parametersRequest",
    "rcl_interfaces::srv::dds_::ListParameters_Request_"),
    rclcpp::detail::writer_qos(rmw_qos_profile_parameters));
  ASSERT_NE(writer, nullptr);
  fdds::PublicationMatchedStatus matched;
  for (auto end = std::chrono::steady_clock::now() + 10s;
    writer->get_publication_matched_status(matched) == ReturnCode_t::RETCODE_OK &&
    matched.current_count == 0 && std::chrono::steady_clock::now() < end; )
  {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(matched.current_count, 0);

  // The reply address: a reader GUID (entity kind 0x04) of a participant that does not exist.
  eprosima::fastrtps::rtps::WriteParams params;
  eprosima::fastrtps::rtps::GUID_t ghost;
  for (int k = 0; k < 12; ++k) {
    ghost.guidPrefix.value[k] = static_cast<uint8_t>(0xa0 + k);
  }
  ghost.entityId.value[2] = 0x99;
  ghost.entityId.value[3] = 0x04;

  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {return ticks > 0;}));
  // Ten forged requests per tick heard. Each used to hold the node's executor for the writer's
  // max_blocking_time (100 ms), so the 5 ms timer ticked at most once per 100 ms meanwhile.
  const int64_t start = ticks;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int forged = 0;
  while (ticks - start < 100 && std::chrono::steady_clock::now() < deadline) {
    const int64_t seen = ticks;
    lock.unlock();
    for (int k = 0; k < 10; ++k, ++forged) {
      int unused = 0;
      params.related_sample_identity().writer_guid(ghost);
      ASSERT_TRUE(writer->write(&unused, params));
    }
    lock.lock();
    cv.wait_until(lock, deadline, [&] {return ticks != seen;});
  }
  EXPECT_GE(ticks - start, 100) << "ticks heard while " << forged << " forged requests went out";
  lock.unlock();

  // Behind all of them on the same reader: answered once they were taken.
  auto f = genuine->async_send_request(
    std::make_shared<rcl_interfaces::srv::ListParameters::Request>());
  ASSERT_EQ(rclcpp::spin_until_future_complete(asker, f, 5s), rclcpp::FutureReturnCode::SUCCESS);
  const auto response = f.get();
  const auto & names = response->result.names;
  EXPECT_NE(std::find(names.begin(), names.end(), "use_sim_time"), names.end());
}

// A reply to a reader that has not matched yet is held, not waited for: it goes out when that
// reader matches, unless its time ran out first; a service holds a bounded number of them.
TEST_F(Session, RepliesToUnmatchedReadersAreHeldSentOnMatchOrDropped)
{
  namespace fdds = eprosima::fastdds::dds;
  using Trigger = std_srvs::srv::Trigger;
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("holder");
  std::atomic<int> served{0};
  auto service = node->create_service<Trigger>(
    "held", [&](std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> res) {
      res->success = true;
      ++served;
    });
  auto & endpoints = service->endpoints();
  endpoints.hold_responses_for(1h);  // the test decides when they expire
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&] {exec.spin();});
  struct Stop
  {
    rclcpp::Executor & e;
    std::thread & t;
    ~Stop() {e.cancel(); t.join();}
  } stop{exec, spinner};

  korva_ros2_testing::RawParticipant raw;
  raw.register_type(fdds::TypeSupport(new RawBytesType(
      "std_srvs::srv::dds_::Trigger_Request_", {0, 1, 0, 0, 0})));
  raw.register_type(fdds::TypeSupport(new RawBytesType(
      "std_srvs::srv::dds_::Trigger_Response_", {0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0})));
  auto * writer = raw.publisher()->create_datawriter(
    raw.topic("rq/heldRequest", "std_srvs::srv::dds_::Trigger_Request_"),
    rclcpp::detail::writer_qos(rmw_qos_profile_services_default));
  // Reply readers made but not enabled: their GUIDs exist, they match only once enabled.
  fdds::SubscriberQos late_qos;
  late_qos.entity_factory().autoenable_created_entities = false;
  auto * late = raw.participant()->create_subscriber(late_qos);
  auto * reply_topic = raw.topic("rr/heldReply", "std_srvs::srv::dds_::Trigger_Response_");
  const auto reader_qos = rclcpp::detail::reader_qos(rmw_qos_profile_services_default);
  auto * first = late->create_datareader(reply_topic, reader_qos);
  auto * second = late->create_datareader(reply_topic, reader_qos);
  ASSERT_TRUE(writer && first && second);
  fdds::PublicationMatchedStatus matched;
  const auto wait_until = [](const std::function<bool()> & done) {
      for (auto end = std::chrono::steady_clock::now() + 10s;
        !done() && std::chrono::steady_clock::now() < end; )
      {
        std::this_thread::sleep_for(5ms);
      }
      return done();
    };
  ASSERT_TRUE(wait_until([&] {
      writer->get_publication_matched_status(matched);
      return matched.current_count > 0;
    }));

  // Sends a request naming guid as its reply reader, once the one before was served (the
  // service keeps the last 10); returns its sequence number.
  int sent = 0;
  const auto request = [&](const eprosima::fastrtps::rtps::GUID_t & guid) {
      eprosima::fastrtps::rtps::WriteParams params;
      params.related_sample_identity().writer_guid(guid);
      int unused = 0;
      EXPECT_TRUE(wait_until([&] {return served == sent;}));
      EXPECT_TRUE(writer->write(&unused, params));
      ++sent;
      return params.sample_identity().sequence_number();
    };
  // Replies a reader got: the sequence numbers of the requests they answer.
  const auto replies = [](fdds::DataReader * reader) {
      std::vector<eprosima::fastrtps::rtps::SequenceNumber_t> got;
      int unused = 0;
      fdds::SampleInfo info;
      while (reader->take_next_sample(&unused, &info) == ReturnCode_t::RETCODE_OK) {
        if (info.valid_data) {
          got.push_back(info.related_sample_identity.sequence_number());
        }
      }
      return got;
    };

  // More replies to a reader that never appears than a service holds, then one to `first`:
  // the oldest make room, and the executor went on serving all the while.
  eprosima::fastrtps::rtps::GUID_t ghost = first->guid();
  ghost.entityId.value[2] ^= 0x5a;
  const int extra = 6;
  const int flood = static_cast<int>(rclcpp::detail::ServiceEndpoints::kMaxHeldResponses) + extra;
  for (int k = 0; k < flood; ++k) {
    request(ghost);
  }
  const auto first_seq = request(first->guid());
  ASSERT_TRUE(wait_until([&] {return served == sent;}));
  EXPECT_EQ(endpoints.held_responses(), rclcpp::detail::ServiceEndpoints::kMaxHeldResponses);

  // Sent once its reader matches.
  ASSERT_EQ(first->enable(), ReturnCode_t::RETCODE_OK);
  std::vector<eprosima::fastrtps::rtps::SequenceNumber_t> got;
  ASSERT_TRUE(wait_until([&] {
      for (auto sn : replies(first)) {
        got.push_back(sn);
      }
      return !got.empty();
    }));
  EXPECT_EQ(got, std::vector<eprosima::fastrtps::rtps::SequenceNumber_t>{first_seq});

  // Out of time before its reader matched: dropped. A later reply to the same reader, sent
  // after the earlier one would have been, is the only one that comes.
  const size_t ghosts = endpoints.held_responses();
  endpoints.hold_responses_for(0ns);
  const auto expired_seq = request(second->guid());
  ASSERT_TRUE(wait_until([&] {return served == sent;}));
  EXPECT_EQ(endpoints.held_responses(), ghosts + 1);
  ASSERT_EQ(second->enable(), ReturnCode_t::RETCODE_OK);
  ASSERT_TRUE(wait_until([&] {return endpoints.held_responses() == ghosts;}));
  const auto answered_seq = request(second->guid());
  got.clear();
  ASSERT_TRUE(wait_until([&] {
      for (auto sn : replies(second)) {
        got.push_back(sn);
      }
      return !got.empty();
    }));
  EXPECT_EQ(got, std::vector<eprosima::fastrtps::rtps::SequenceNumber_t>{answered_seq});
  EXPECT_NE(expired_seq, answered_seq);
}

// A peer on a big-endian host sends CDR_BE: its request is read as it meant it, and answered.
TEST_F(Session, BigEndianRequestsAreServed)
{
  namespace fdds = eprosima::fastdds::dds;
  using ListParameters = rcl_interfaces::srv::ListParameters;
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("big_endian_server");
  std::mutex mutex;
  std::vector<std::string> prefixes;
  uint64_t depth = 0;
  auto service = node->create_service<ListParameters>(
    "listing", [&](std::shared_ptr<ListParameters::Request> req,
    std::shared_ptr<ListParameters::Response>) {
      std::lock_guard<std::mutex> lock(mutex);
      prefixes = req->prefixes;
      depth = req->depth;
    });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&] {exec.spin();});
  struct Stop
  {
    rclcpp::Executor & e;
    std::thread & t;
    ~Stop() {e.cancel(); t.join();}
  } stop{exec, spinner};

  korva_ros2_testing::RawParticipant raw;
  raw.register_type(fdds::TypeSupport(new RawBytesType(
      "rcl_interfaces::srv::dds_::ListParameters_Request_",
      {0, 0, 0, 0,  // CDR_BE
        0, 0, 0, 1,  // one prefix
        0, 0, 0, 4, 'a', 'b', 'c', 0,  // "abc"
        0, 0, 0, 0,  // padding to 8
        0, 0, 0, 0, 0, 0, 0x01, 0x02})));  // depth 258
  auto * writer = raw.publisher()->create_datawriter(
    raw.topic("rq/listingRequest", "rcl_interfaces::srv::dds_::ListParameters_Request_"),
    rclcpp::detail::writer_qos(rmw_qos_profile_services_default));
  ASSERT_NE(writer, nullptr);
  fdds::PublicationMatchedStatus matched;
  for (auto end = std::chrono::steady_clock::now() + 10s;
    writer->get_publication_matched_status(matched) == ReturnCode_t::RETCODE_OK &&
    matched.current_count == 0 && std::chrono::steady_clock::now() < end; )
  {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(matched.current_count, 0);
  int unused = 0;
  ASSERT_TRUE(writer->write(&unused));
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end; ) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (depth != 0) {
        break;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(depth, 258u);
  EXPECT_EQ(prefixes, std::vector<std::string>{"abc"});
}
