// Topics over Fast DDS: callback kinds, QoS matching, late joiners, a reliable burst and two
// processes exchanging every kind of message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <geometry_msgs/msg/twist.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <sensor_msgs/msg/imu.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/empty.hpp>
#include <std_msgs/msg/float64_multi_array.hpp>
#include <std_msgs/msg/string.hpp>

using namespace std::chrono_literals;
using std_msgs::msg::String;

namespace
{

// Gives each test a fresh rclcpp context, one node in namespace /t and a single-threaded executor.
// Most tests poll: spin_until runs callbacks on the test's own thread until a condition over
// captured locals holds, so those locals need no lock. PublishFromOtherThreadsWhileSpinning spins
// on a second thread instead and counts atomically. Tests that need another process call
// start_peer, which forks KORVA_TEST_PEER and blocks until it reports in; TearDown ends it and
// checks its exit status. Topic names without a leading slash resolve under /t, while those shared
// with the peer are absolute.
class RclcppTransport : public ::testing::Test
{
protected:
  void SetUp() override
  {
    rclcpp::init(0, nullptr);
    node_ = std::make_shared<rclcpp::Node>("transport_test", "/t");
    executor_.add_node(node_);
  }
  void TearDown() override
  {
    // Runs even when a failed ASSERT ended the test body early, so the peer is not left behind.
    stop_peer();
    node_.reset();
    rclcpp::shutdown();
  }

  // Spins until pred holds or the timeout passes.
  bool spin_until(std::function<bool()> pred, std::chrono::milliseconds timeout = 30000ms)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the clock, so one that already holds succeeds whatever the
    // timeout. It is called again after every spin, which lets callers put repeated work such as
    // publishing inside it.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      // Waits at most 10 ms for work, which bounds how late a change made outside callbacks, such
      // as a new match, is noticed.
      executor_.spin_once(10ms);
    }
    return true;
  }

  // Starts the peer program and waits for its "ready" line.
  void start_peer(const std::vector<std::string> & args)
  {
    int out[2];
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(pipe(out), 0);
    peer_ = fork();
    ASSERT_GE(peer_, 0);
    if (peer_ == 0) {
      // The pipe becomes the peer's stdout, so its first output is what the parent's read waits
      // for.
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(KORVA_TEST_PEER));
      for (auto & a : args) {
        // execv takes non-const pointers. They point into args, which stays alive until the new
        // program replaces this one.
        argv.push_back(const_cast<char *>(a.c_str()));
      }
      argv.push_back(nullptr);
      execv(KORVA_TEST_PEER, argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied from
      // the test process; the parent then sees end of file.
      _exit(127);
    }
    // The parent must drop its write end: while it is open, a peer that dies early would never
    // produce end of file and the read below would block forever.
    close(out[1]);
    char buf[16] = {};
    // Returns 0 if the peer exited without writing. Reading one byte less than the buffer keeps
    // the last zero, so buf is always a terminated string.
    ASSERT_GT(read(out[0], buf, sizeof(buf) - 1), 0) << "peer did not start";
    close(out[0]);
    EXPECT_EQ(std::string(buf), "ready\n");
  }

  // SIGTERM goes through the peer's rclcpp signal handler: it must shut down and exit 0.
  void stop_peer()
  {
    // Besides skipping tests without a peer, this keeps -1 away from kill(), which would signal
    // every process the user may signal.
    if (peer_ <= 0) {
      return;
    }
    kill(peer_, SIGTERM);
    int status = 0;
    waitpid(peer_, &status, 0);
    // Makes a second call a no-op, so the pid is not signalled after it has been reaped.
    peer_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
  }

  rclcpp::Node::SharedPtr node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  pid_t peer_ = -1;
};

TEST_F(RclcppTransport, EveryCallbackKindGetsTheMessage)
{
  auto pub = node_->create_publisher<String>("kinds", 10);
  EXPECT_STREQ(pub->get_topic_name(), "/t/kinds");
  std::vector<std::string> got;
  // The returned pointer must be kept: dropping it ends the subscription.
  auto s1 = node_->create_subscription<String>(
    "kinds", 10, [&](String::SharedPtr m) {got.push_back("shared " + m->data);});
  auto s2 = node_->create_subscription<String>(
    "/t/kinds", 10, [&](String::ConstSharedPtr m) {got.push_back("const " + m->data);});
  auto s3 = node_->create_subscription<String>(
    "kinds", 10, [&](const String & m) {got.push_back("ref " + m.data);});
  auto s4 = node_->create_subscription<String>(
    "kinds", 10, [&](String::UniquePtr m) {got.push_back("unique " + m->data);});
  auto s5 = node_->create_subscription<String>(
    "kinds", 10, [&](const String::ConstSharedPtr & m) {got.push_back("cref " + m->data);});
  // Default durability is volatile, so a subscription matched after the publish would miss the
  // message.
  ASSERT_TRUE(spin_until([&] {return pub->get_subscription_count() == 5;}));

  String msg;
  msg.data = "a";
  pub->publish(msg);
  auto owned = std::make_unique<String>();
  owned->data = "b";
  pub->publish(std::move(owned));
  // Two messages to five subscriptions make 10 entries.
  ASSERT_TRUE(spin_until([&] {return got.size() == 10;})) << got.size();
  // Order between subscriptions is not fixed, so contents are compared. A multiset still shows one
  // entry arriving twice in place of another.
  std::multiset<std::string> expect;
  for (const char * k : {"shared ", "const ", "ref ", "unique ", "cref "}) {
    expect.insert(std::string(k) + "a");
    expect.insert(std::string(k) + "b");
  }
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), expect);
}

TEST_F(RclcppTransport, PublishFromOtherThreadsWhileSpinning)
{
  // Depth 400 holds all 4 x 100 messages, so none is overwritten if the reader falls behind.
  auto pub = node_->create_publisher<String>("threads", rclcpp::QoS(400).reliable());
  std::atomic<int> count{0};
  auto sub = node_->create_subscription<String>(
    "threads", rclcpp::QoS(400).reliable(), [&](const String &) {++count;});
  ASSERT_TRUE(spin_until([&] {return pub->get_subscription_count() == 1;}));
  // From here the executor belongs to this thread. It cannot be spun twice at once, so the wait
  // below sleeps instead of calling spin_until.
  std::thread spinner([&] {executor_.spin();});
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
        String m;
        m.data = "x";
        for (int i = 0; i < 100; ++i) {
          pub->publish(m);
        }
      });
  }
  for (auto & w : writers) {
    w.join();
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (count < 400 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  // spin() returns only once cancelled, so this must come before the join.
  executor_.cancel();
  spinner.join();
  EXPECT_EQ(count.load(), 400);
}

// Requested vs offered, as DDS matches them.
TEST_F(RclcppTransport, ReliabilityAndDurabilityMatchAsInDds)
{
  struct Case
  {
    const char * name;
    rclcpp::QoS pub;
    rclcpp::QoS sub;
    // True when the publisher offers at least what the subscription requests, in both reliability
    // and durability.
    bool match;
  };
  // QoS(5) starts out reliable and volatile, so cases built from it vary only the policy they
  // name.
  const std::vector<Case> cases = {
    {"reliable_to_reliable", rclcpp::QoS(5).reliable(), rclcpp::QoS(5).reliable(), true},
    {"reliable_to_best_effort", rclcpp::QoS(5).reliable(), rclcpp::QoS(5).best_effort(), true},
    {"best_effort_to_reliable", rclcpp::QoS(5).best_effort(), rclcpp::QoS(5).reliable(), false},
    {"best_effort_to_best_effort", rclcpp::SensorDataQoS(), rclcpp::SensorDataQoS(), true},
    {"volatile_to_transient_local", rclcpp::QoS(5), rclcpp::QoS(5).transient_local(), false},
    {"transient_local_to_volatile", rclcpp::QoS(5).transient_local(), rclcpp::QoS(5), true},
    {"system_defaults", rclcpp::SystemDefaultsQoS(), rclcpp::SystemDefaultsQoS(), true},
    {"rmw_sensor_data_to_reliable",
      rclcpp::QoS(
        rclcpp::QoSInitialization::from_rmw(rmw_qos_profile_sensor_data),
        rmw_qos_profile_sensor_data),
      rclcpp::QoS(5).reliable(), false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    // A topic per case keeps endpoints of different cases from matching each other.
    const std::string topic = std::string("match_") + c.name;
    auto pub = node_->create_publisher<String>(topic, c.pub);
    int received = 0;
    auto sub = node_->create_subscription<String>(topic, c.sub, [&](const String &) {++received;});
    if (c.match) {
      ASSERT_TRUE(spin_until([&] {return pub->get_subscription_count() == 1;}));
      String m;
      m.data = "m";
      // Best effort may lose the first sample right after matching: send until one arrives.
      EXPECT_TRUE(spin_until([&] {pub->publish(m); return received > 0;}));
    } else {
      // The condition never holds, so this simply spins for 500 ms, giving discovery time to
      // produce a match that should not happen.
      spin_until([] {return false;}, 500ms);
      EXPECT_EQ(pub->get_subscription_count(), 0u);
      EXPECT_EQ(sub->get_publisher_count(), 0u);
    }
  }
}

TEST_F(RclcppTransport, LateSubscriberGetsTransientLocalDataFromOtherProcess)
{
  start_peer({"latch", "kept for late joiners"});
  std::this_thread::sleep_for(300ms);  // the sample is written before we exist
  std::string got;
  // The request must be transient local too: a volatile reader would get only samples written
  // after it matched.
  auto sub = node_->create_subscription<String>(
    "/latched", rclcpp::QoS(1).transient_local(), [&](const String & m) {got = m.data;});
  ASSERT_TRUE(spin_until([&] {return !got.empty();}));
  EXPECT_EQ(got, "kept for late joiners");
}

TEST_F(RclcppTransport, ThousandReliableMessagesInABurstArriveQuickly)
{
  const int n = 1000;
  std::vector<int> seen;
  std::vector<std::chrono::steady_clock::time_point> at;
  // Created before the peer starts, with room for the whole burst, so unread samples are not
  // pushed out by newer ones.
  auto sub = node_->create_subscription<String>(
    "/burst", rclcpp::QoS(n).reliable(), [&](const String & m) {
      at.push_back(std::chrono::steady_clock::now());
      seen.push_back(std::stoi(m.data));
    });
  start_peer({"burst", std::to_string(n)});
  ASSERT_TRUE(spin_until([&] {return static_cast<int>(seen.size()) >= n;}, 60000ms))
    << seen.size();
  for (int i = 0; i < n; ++i) {
    // Checks loss, order and duplicates together: 0, 1, 1 would fail at index 2.
    ASSERT_EQ(seen[i], i);
  }
  // A lost sample is repaired on the writer's next heartbeat: ours come every 100 ms, Fast DDS's
  // default every 3 s. No gap in the burst may come near the default's, however busy the machine.
  std::chrono::steady_clock::duration stall{};
  // Starts at the second arrival, so peer startup and discovery before the first message do not
  // count as a gap.
  for (size_t i = 1; i < at.size(); ++i) {
    stall = std::max(stall, at[i] - at[i - 1]);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(at.back() - at.front());
  std::printf("1000 reliable messages arrived within %lld ms, longest gap %lld ms\n",
    static_cast<long long>(took.count()),
    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()));
  // The limit leaves room for several 100 ms repair rounds yet stays well below 3 s.
  EXPECT_LT(stall, 1000ms);
}

// A test that hands one message to another process and goes on only once it is there.
TEST_F(RclcppTransport, WaitForAllAckedHoldsUntilTheReaderHasTheMessage)
{
  start_peer({"echo"});
  auto pub = node_->create_publisher<String>("/in/string", 10);
  ASSERT_TRUE(spin_until([&] {return pub->get_subscription_count() == 1;}, 30000ms));
  EXPECT_TRUE(pub->wait_for_all_acked(0ms));  // nothing published yet

  // A stopped reader acknowledges nothing. kill() returns before every thread has stopped, and a
  // receive thread still running would acknowledge: wait for the stop report.
  ASSERT_EQ(kill(peer_, SIGSTOP), 0);
  int status = 0;
  // WUNTRACED makes waitpid report a stop; without it the call would wait for the peer to exit.
  ASSERT_EQ(waitpid(peer_, &status, WUNTRACED), peer_);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  String m;
  m.data = "held";
  pub->publish(m);
  const bool acked_while_stopped = pub->wait_for_all_acked(300ms);
  // Resume before judging the result: SIGTERM stays pending in a stopped process, so stop_peer
  // would wait forever.
  ASSERT_EQ(kill(peer_, SIGCONT), 0);
  EXPECT_FALSE(acked_while_stopped);
  EXPECT_TRUE(pub->wait_for_all_acked(30000ms));
}

// One round trip through the peer for a message type. got may hold several copies, because
// unanswered messages are sent again.
template<typename T>
struct Exchange
{
  typename rclcpp::Publisher<T>::SharedPtr pub;
  typename rclcpp::Subscription<T>::SharedPtr sub;
  std::vector<T> got;
};

template<typename T>
std::shared_ptr<Exchange<T>> exchange(rclcpp::Node & node, const std::string & kind)
{
  auto e = std::make_shared<Exchange<T>>();
  e->pub = node.create_publisher<T>("/in/" + kind, 10);
  // Captures a raw pointer because the subscription is owned by the Exchange itself; a shared
  // pointer here would form a cycle that never frees. The heap allocation keeps that address
  // fixed.
  e->sub = node.create_subscription<T>(
    "/out/" + kind, 10, [raw = e.get()](const T & m) {raw->got.push_back(m);});
  return e;
}

TEST_F(RclcppTransport, TwoProcessesExchangeEveryKindOfMessage)
{
  start_peer({"echo"});
  auto str = exchange<String>(*node_, "string");
  auto empty = exchange<std_msgs::msg::Empty>(*node_, "empty");
  auto array = exchange<std_msgs::msg::Float64MultiArray>(*node_, "array");
  auto image = exchange<sensor_msgs::msg::Image>(*node_, "image");
  auto imu = exchange<sensor_msgs::msg::Imu>(*node_, "imu");
  auto joints = exchange<sensor_msgs::msg::JointState>(*node_, "joints");
  auto twist = exchange<geometry_msgs::msg::Twist>(*node_, "twist");
  // Both directions must be matched: our writer with the peer's reader, and our reader with its
  // writer.
  auto matched = [&] {
      auto both = [](auto & e) {
          return e->pub->get_subscription_count() == 1 && e->sub->get_publisher_count() == 1;
        };
      return both(str) && both(empty) && both(array) && both(image) && both(imu) &&
             both(joints) && both(twist);
    };
  ASSERT_TRUE(spin_until(matched, 30000ms));

  String s;
  s.data = "grüße, with UTF-8 and \"quotes\"";
  std_msgs::msg::Float64MultiArray a;
  a.layout.dim.resize(1);
  a.layout.dim[0].label = "x";
  a.layout.dim[0].size = 3;
  a.layout.dim[0].stride = 3;
  // 1e300 is beyond float range, so any narrowing on the way would show.
  a.data = {1.5, -2.25, 1e300};
  sensor_msgs::msg::Image img;
  img.header.stamp.sec = 12;
  img.header.stamp.nanosec = 345;
  img.header.frame_id = "camera";
  img.height = 480;
  img.width = 640;
  img.encoding = "rgb8";
  img.step = 640 * 3;
  // 921600 bytes, far more than one UDP datagram can carry.
  img.data.resize(640 * 480 * 3);
  for (size_t i = 0; i < img.data.size(); ++i) {
    // Wraps modulo 256, so index 37 gives 259 - 256 = 3. The pattern repeats only every 256 bytes,
    // which exposes most shifted or misplaced pieces.
    img.data[i] = static_cast<uint8_t>(i * 7);
  }
  sensor_msgs::msg::Imu u;
  u.orientation.w = 1.0;
  u.angular_velocity.z = 0.5;
  u.orientation_covariance[8] = 0.01;
  u.header.frame_id = "imu";
  sensor_msgs::msg::JointState j;
  // An empty string between two others and, below, an empty array beside filled ones check that
  // lengths survive the trip.
  j.name = {"a", "", "joint_c"};
  j.position = {0.1, 0.2, 0.3};
  j.effort = {};
  geometry_msgs::msg::Twist t;
  t.linear.x = 1.0;
  t.angular.z = -1.0;

  // The peer's echo writers may match our readers a moment after we see them: resend what
  // has not come back yet.
  auto send_missing = [&] {
      if (str->got.empty()) {str->pub->publish(s);}
      if (empty->got.empty()) {empty->pub->publish(std_msgs::msg::Empty());}
      if (array->got.empty()) {array->pub->publish(a);}
      if (image->got.empty()) {image->pub->publish(img);}
      if (imu->got.empty()) {imu->pub->publish(u);}
      if (joints->got.empty()) {joints->pub->publish(j);}
      if (twist->got.empty()) {twist->pub->publish(t);}
    };
  // Set one second back so the first check already exceeds 300 ms and sends at once.
  auto last_send = std::chrono::steady_clock::now() - 1s;
  ASSERT_TRUE(
    spin_until(
      [&] {
        // The condition runs after every short spin; this gate limits resends to about three a
        // second.
        if (std::chrono::steady_clock::now() - last_send > 300ms) {
          send_missing();
          last_send = std::chrono::steady_clock::now();
        }
        return str->got.size() && empty->got.size() && array->got.size() && image->got.size() &&
        imu->got.size() && joints->got.size() && twist->got.size();
      }, 10000ms));
  // Only the first reply of each kind is compared, as later ones can be repeats. Empty has no
  // content, so its arrival is the whole check.
  EXPECT_EQ(str->got[0], s);
  EXPECT_EQ(array->got[0], a);
  EXPECT_TRUE(image->got[0] == img);
  EXPECT_EQ(imu->got[0], u);
  EXPECT_EQ(joints->got[0], j);
  EXPECT_EQ(twist->got[0], t);
}

TEST_F(RclcppTransport, PublishAfterShutdownIsQuiet)
{
  auto pub = node_->create_publisher<String>("late", 10);
  // The node and publisher outlive the context here, as when a thread still publishes while the
  // process is going down. TearDown then calls shutdown a second time.
  rclcpp::shutdown();
  EXPECT_NO_THROW(pub->publish(String()));
}

}  // namespace
