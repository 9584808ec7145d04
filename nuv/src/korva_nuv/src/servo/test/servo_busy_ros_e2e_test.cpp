// The real program under a busy ROS 2 user: a client of our own layer listing the parameters
// 1000 times a second, `ros2 param get` processes coming and going every half second and a plain
// DDS reader of joint/state joining for 1.5 s every few seconds. Readers come and go while the
// program's writers still repair what they sent them: the DDS stack must keep working throughout,
// and the torque must still switch off over ROS 2 afterwards.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <korva/sim/board_preload.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/device_board.hpp>
#include <korva/sim/program.hpp>
#include <korva/sim/ros_up.hpp>
#include <korva/sim/topic_listener.hpp>
#include <korva/sim/trigger_call.hpp>
#include <korva/sim/wait.hpp>
#include <korva_ros2_testing/raw_participant.hpp>
#include <rcl_interfaces/srv/list_parameters.hpp>
#include <rclcpp/detail/message_type.hpp>
#include <sensor_msgs/msg/joint_state.hpp>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

const std::string kPrefix = "/korva/servo/id001";
const std::string kNode = "/korva_servo_id001_nuv_srv";

// Runs body(stop) on a thread of its own until the object goes.
class Load {
 public:
  template <class Body>
  explicit Load(Body body) : thread_([this, body] { body(stop_); }) {}
  ~Load() {
    stop_ = true;
    thread_.join();
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits until t or until stop is set.
void sleepUntil(Clock::time_point t, const std::atomic<bool>& stop) {
  while (!stop && Clock::now() < t) std::this_thread::sleep_for(std::min<Clock::duration>(t - Clock::now(), 20ms));
}

// ListParameters at `rate` calls a second, answers counted; requests left unanswered pile up no
// further than a few thousand, so a program that stops answering costs the client nothing.
void listParameters(korva::sim::ListenerNode& node, int rate, std::atomic<long>& answered,
                    const std::atomic<bool>& stop) {
  auto client = node->create_client<rcl_interfaces::srv::ListParameters>(kNode + "/list_parameters");
  if (!client->wait_for_service(10s)) return;
  const auto period = std::chrono::nanoseconds(1000000000 / rate);
  auto next = Clock::now();
  for (long sent = 0; !stop; ++sent) {
    client->async_send_request(std::make_shared<rcl_interfaces::srv::ListParameters::Request>(),
                               [&answered](auto) { ++answered; });
    if (sent % 1000 == 999 && sent - answered > 5000) client->prune_pending_requests();
    next += period;
    if (next > Clock::now()) std::this_thread::sleep_until(next);
  }
}

// A `ros2 param get` started every half second; each lives as long as it takes.
void paramGets(const std::atomic<bool>& stop) {
  std::deque<std::unique_ptr<korva::sim::Program>> running;
  auto next = Clock::now();
  while (!stop) {
    running.push_back(std::make_unique<korva::sim::Program>(
        std::vector<std::string>{KORVA_ROS2_TOOL, "param", "get", kNode, "use_sim_time"}));
    while (!running.empty() && running.front()->wait(0ms) != -1) running.pop_front();
    if (running.size() > 6) running.pop_front();  // one that hangs is killed
    next += 500ms;
    sleepUntil(next, stop);
  }
}

// A plain Fast DDS participant whose reader of joint/state (reliable) joins for 1.5 s every 3 s;
// the samples of each visit are appended to visits.
void plainReaders(std::vector<long>& visits, std::mutex& m, const std::atomic<bool>& stop) {
  namespace fdds = eprosima::fastdds::dds;
  using rosidl_typesupport_introspection_cpp::get_message_type_support_handle;
  korva_ros2_testing::RawParticipant raw;
  fdds::TypeSupport type(new rclcpp::detail::MessageType(
      rclcpp::detail::message_members(get_message_type_support_handle<sensor_msgs::msg::JointState>())));
  raw.register_type(type);
  fdds::Topic* topic = raw.topic("rt" + kPrefix + "/joint/state", type.get_type_name());
  fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
  qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  while (!stop) {
    const auto next = Clock::now() + 3s;
    long samples = 0;
    fdds::DataReader* reader = raw.subscriber()->create_datareader(topic, qos);
    sensor_msgs::msg::JointState state;
    fdds::SampleInfo info;
    for (const auto until = Clock::now() + 1500ms; !stop && Clock::now() < until;) {
      while (reader->take_next_sample(&state, &info) == ReturnCode_t::RETCODE_OK) ++samples;
      std::this_thread::sleep_for(10ms);
    }
    raw.subscriber()->delete_datareader(reader);
    if (stop) break;
    {
      std::lock_guard<std::mutex> lock(m);
      visits.push_back(samples);
    }
    sleepUntil(next, stop);
  }
}

// Keeps every core busy at a lower priority, as a board's other work does: programs that get
// little time fall behind and ask for repairs, as the lock-up needed.
class BusyCores {
 public:
  BusyCores() {
    // The processors this test may run on, not the machine's (a CI runner pinned to a few),
    // but the one the servo's real-time loop takes and one for the servo's and the clients'
    // DDS threads: on two cores the loop alone leaves them short enough.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    for (int i = 0; i < usable - 2; ++i) {
      spinners_.push_back(std::make_unique<korva::sim::Program>(
          std::vector<std::string>{"/usr/bin/nice", "-n", "5", "/bin/sh", "-c", "while :; do :; done"}));
    }
  }

 private:
  std::vector<std::unique_ptr<korva::sim::Program>> spinners_;
};

TEST(ServoBusyRos, JointStateAndServicesOutlastBusyClientsAndReadersComingAndGoing) {
  // The stack used to lock up for good 27-61 s into such a load: three runs of 90 s leave no room
  // for luck.
  constexpr int kRuns = 3;
  for (int run = 1; run <= kRuns && !HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    korva::sim::BoardRoot board;
    korva::sim::layDeviceBoard(board, "servo", KORVA_CONFIG_TREE, KORVA_STUBS_BIN);
    board.write("/sim/board.yaml",
                "devices:\n"
                "  - kind: i2c\n    path: /dev/i2c-0\n    chips:\n      - {model: AS5048B, address: 0x40}\n"
                "  - kind: servo_plant\n    angle: 0.5\n");
    korva::sim::ListenerNode listener{"servo_busy_listener"};
    korva::sim::TopicListener<sensor_msgs::msg::JointState> states(listener, kPrefix + "/joint/state",
                                                                    rclcpp::QoS(10));
    // Without the real-time privilege: the control loop, which never idles, then shares the
    // processors with the DDS threads instead of taking one whole, which on a machine of two
    // would leave them short whatever the middleware does.
    auto command = korva::sim::boardCommand({KORVA_SERVO_PROGRAM});
    command.insert(command.begin(), {"/usr/bin/setpriv", "--bounding-set", "-sys_nice", "--inh-caps", "-sys_nice"});
    korva::sim::Program program(command);
    ASSERT_TRUE(program.waitFor("NUV Servo Ready.", 15s)) << program.output();
    ASSERT_TRUE(states.waitCount(1, 10s));

    std::atomic<long> answered{0};
    std::vector<long> visits;
    std::mutex visits_mutex;
    const auto from = Clock::now();
    {
      korva::sim::ListenerNode client_node{"servo_busy_client"};
      BusyCores cores;
      Load calls([&](const std::atomic<bool>& stop) { listParameters(client_node, 1000, answered, stop); });
      Load gets([](const std::atomic<bool>& stop) { paramGets(stop); });
      Load plain([&](const std::atomic<bool>& stop) { plainReaders(visits, visits_mutex, stop); });
      std::this_thread::sleep_for(90s);  // the load's length, not a wait for a condition
    }
    const auto to = Clock::now();

    // joint/state reached the test's own reader in every 5 s window, and every plain reader.
    std::vector<Clock::time_point> at = states.arrivals(from);
    at.insert(at.begin(), from);
    at.push_back(to);
    Clock::duration gap{};
    for (size_t i = 1; i < at.size(); ++i) gap = std::max(gap, at[i] - at[i - 1]);
    EXPECT_LT(gap, 5s) << "longest gap " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                       << " ms; ListParameters answered " << answered;
    {
      std::lock_guard<std::mutex> lock(visits_mutex);
      EXPECT_GE(visits.size(), 20u);
      // A reader may match too late for a 1.5 s visit on a busy machine, but two visits in a row
      // (a 4.5 s span) without a joint state mean the program's DDS side stopped.
      for (size_t i = 1; i < visits.size(); ++i) {
        EXPECT_FALSE(visits[i - 1] == 0 && visits[i] == 0) << "plain readers " << i << " and " << i + 1;
      }
    }

    const auto off = korva::sim::trigger(listener, kPrefix + "/setTorqueDisable");
    EXPECT_TRUE(off.first) << off.second;
  }
}

}  // namespace
