// Timers and executors: periods, cancel/reset, timers made and dropped from other threads while
// spinning, futures, shutdown.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <mutex>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <korva/sim/wait.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/set_bool.hpp>
#include <std_srvs/srv/trigger.hpp>

using namespace std::chrono_literals;

namespace
{

class RclcppExecutors : public ::testing::Test
{
protected:
  void SetUp() override
  {
    rclcpp::init(0, nullptr);
    node_ = std::make_shared<rclcpp::Node>("executor_test");
  }
  void TearDown() override
  {
    node_.reset();
    rclcpp::shutdown();
  }

  // Spins the node for about `d` on this thread.
  void spin_for(std::chrono::milliseconds d)
  {
    rclcpp::executors::SingleThreadedExecutor exec;
    exec.add_node(node_);
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      exec.spin_once(end - std::chrono::steady_clock::now());
    }
  }

  // Spins the node on this thread until done() holds; false after the (generous) bound.
  bool spin_until(const std::function<bool()> & done, std::chrono::seconds bound = 30s)
  {
    rclcpp::executors::SingleThreadedExecutor exec;
    exec.add_node(node_);
    const auto end = std::chrono::steady_clock::now() + korva::sim::scaled(bound);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      exec.spin_once(10ms);
    }
    return true;
  }

  rclcpp::Node::SharedPtr node_;
};

// Call times of a timer made at t0 with this period.
struct TimerCalls
{
  std::chrono::steady_clock::time_point t0;
  std::chrono::nanoseconds period;
  std::vector<std::chrono::steady_clock::time_point> at;

  // The n-th call is never due before n periods have passed.
  bool neverEarly() const
  {
    for (size_t n = 1; n <= at.size(); ++n) {
      if (at[n - 1] - t0 < period * static_cast<int64_t>(n)) {
        return false;
      }
    }
    return true;
  }
  // Some `run` calls in a row came one period apart. A loaded machine may starve the executor
  // now and then, so the test looks for such a stretch instead of counting calls in a window.
  bool keptPeriod(size_t run) const
  {
    for (size_t i = 0; i + run <= at.size(); ++i) {
      if (at[i + run - 1] - at[i] <= period * static_cast<int64_t>(run - 1) + period / 2) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(RclcppExecutors, TimersKeepTheirPeriodInMillisecondsAndMicroseconds)
{
  using steady = std::chrono::steady_clock;
  TimerCalls ms{steady::now(), 20ms, {}};
  auto t1 = node_->create_wall_timer(20ms, [&] {ms.at.push_back(steady::now());});
  TimerCalls us{steady::now(), std::chrono::microseconds(2500), {}};
  auto t2 = node_->create_wall_timer(std::chrono::microseconds(2500), [&] {us.at.push_back(steady::now());});
  EXPECT_EQ(t1->get_period(), 20ms);
  EXPECT_EQ(t2->get_period(), std::chrono::microseconds(2500));

  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  const auto deadline = steady::now() + korva::sim::scaled(60s);
  while (!(ms.keptPeriod(5) && us.keptPeriod(20)) && steady::now() < deadline) {
    exec.spin_once(10ms);
  }
  EXPECT_TRUE(ms.keptPeriod(5)) << ms.at.size() << " calls";
  EXPECT_TRUE(us.keptPeriod(20)) << us.at.size() << " calls";
  EXPECT_TRUE(ms.neverEarly());
  EXPECT_TRUE(us.neverEarly());
}

TEST_F(RclcppExecutors, CancelStopsAndResetRestartsTheTimer)
{
  int calls = 0;
  rclcpp::TimerBase::SharedPtr timer;
  timer = node_->create_wall_timer(10ms, [&] {
        if (++calls == 3) {
          timer->cancel();
        }
      });
  ASSERT_TRUE(spin_until([&] {return calls >= 3;}));
  spin_for(50ms);  // five periods: a timer that kept running would have been called again
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(timer->is_canceled());
  timer->reset();
  EXPECT_FALSE(timer->is_canceled());
  EXPECT_TRUE(spin_until([&] {return calls >= 4;}));
}

TEST_F(RclcppExecutors, TimerCallbackMayTakeTheTimer)
{
  int calls = 0;
  auto timer = node_->create_wall_timer(5ms, [&](rclcpp::TimerBase & t) {
        ++calls;
        t.cancel();
      });
  ASSERT_TRUE(spin_until([&] {return calls >= 1;}));
  spin_for(50ms);  // ten periods
  EXPECT_EQ(calls, 1);
}

TEST_F(RclcppExecutors, TimersMadeAndDroppedFromAnotherThreadWhileSpinning)
{
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  std::thread spinner([&] {exec.spin();});

  // The executor sleeps with nothing to do; a new timer must wake it.
  std::promise<void> fired;
  auto first = node_->create_wall_timer(
    1ms, [&, done = false]() mutable {
      if (!done) {
        done = true;
        fired.set_value();
      }
    });
  EXPECT_EQ(fired.get_future().wait_for(korva::sim::scaled(30s)), std::future_status::ready);
  first.reset();

  std::atomic<int> calls{0};
  for (int i = 0; i < 50; ++i) {
    const int before = calls.load();
    auto t = node_->create_wall_timer(500us, [&] {++calls;});
    // Each new timer wakes the executor; once it has run, it is dropped while it may run again.
    ASSERT_TRUE(korva::sim::waitUntil([&] {return calls.load() > before;}, 30s, 0ms)) << "timer " << i;
    t.reset();  // destroyed while the executor may be running it
  }
  const int after_drop = calls.load();
  std::this_thread::sleep_for(20ms);
  exec.cancel();
  spinner.join();
  EXPECT_GT(after_drop, 25);
  EXPECT_LE(calls.load(), after_drop + 1);  // nothing runs once the last timer is gone
}

TEST_F(RclcppExecutors, SpinUntilFutureComplete)
{
  std::promise<int> promise;
  auto future = promise.get_future();
  auto timer = node_->create_wall_timer(10ms, [&, done = false]() mutable {
        if (!done) {
          done = true;
          promise.set_value(7);
        }
      });
  EXPECT_EQ(rclcpp::spin_until_future_complete(node_, future, korva::sim::scaled(30s)),
    rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(future.get(), 7);

  std::promise<void> never;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
    rclcpp::spin_until_future_complete(node_, never.get_future(), 50ms),
    rclcpp::FutureReturnCode::TIMEOUT);
  // Returned on its own time-out rather than hanging (a generous bound: the machine may be busy).
  EXPECT_LT(std::chrono::steady_clock::now() - start, korva::sim::scaled(30s));
}

TEST_F(RclcppExecutors, ShutdownEndsSpinAndSleep)
{
  std::thread stopper([] {
      std::this_thread::sleep_for(50ms);
      rclcpp::shutdown(nullptr, "test is done");
    });
  const auto start = std::chrono::steady_clock::now();
  rclcpp::spin(node_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, korva::sim::scaled(30s));
  stopper.join();
  EXPECT_FALSE(rclcpp::ok());
  EXPECT_EQ(rclcpp::contexts::get_global_default_context()->shutdown_reason(), "test is done");
  EXPECT_FALSE(rclcpp::sleep_for(1s));
}

TEST_F(RclcppExecutors, SigintShutsDownAndProgramHandlersReplaceOurs)
{
  raise(SIGINT);
  for (int i = 0; i < 200 && rclcpp::ok(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(rclcpp::ok());
  EXPECT_EQ(rclcpp::contexts::get_global_default_context()->shutdown_reason(), "signal handler");

  rclcpp::init(0, nullptr);
  static std::atomic<int> own{0};
  signal(SIGINT, [](int) {++own;});
  raise(SIGINT);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(own.load(), 1);
  EXPECT_TRUE(rclcpp::ok());
}

TEST_F(RclcppExecutors, ANodeBelongsToOneExecutor)
{
  rclcpp::executors::SingleThreadedExecutor a, b;
  a.add_node(node_);
  EXPECT_THROW(b.add_node(node_), std::runtime_error);
  a.remove_node(node_);
  EXPECT_NO_THROW(b.add_node(node_));
}

TEST_F(RclcppExecutors, MultiThreadedKeepsMutuallyExclusiveGroupsExclusive)
{
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::atomic<int> calls{0};
  auto body = [&] {
      if (++inside > 1) {
        ++overlap;
      }
      std::this_thread::sleep_for(2ms);
      --inside;
      ++calls;
    };
  auto t1 = node_->create_wall_timer(1ms, body);
  auto t2 = node_->create_wall_timer(1ms, body);
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 4);
  exec.add_node(node_);
  std::thread spinner([&] {exec.spin();});
  // Enough calls of both timers for an overlap to show, however slowly the machine runs them.
  EXPECT_TRUE(korva::sim::waitUntil([&] {return calls.load() > 50;}, 30s));
  exec.cancel();
  spinner.join();
  EXPECT_EQ(overlap.load(), 0);
}

}  // namespace

// ---- subscriptions delivered on the DDS thread while their executor sleeps (opt-in) ----

namespace
{

struct Arrival
{
  std::thread::id thread;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};

class Arrivals
{
public:
  void add(Arrival a)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(a);
  }
  std::vector<Arrival> wait_for(size_t n, std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (list_.size() >= n) {
          return list_;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }

private:
  std::mutex mutex_;
  std::vector<Arrival> list_;
};

// Publishes once a subscription has matched (a volatile writer skips readers it has not met).
void publish_matched(
  const rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr & pub, int value, size_t readers = 1)
{
  for (int i = 0; i < 500 && pub->get_subscription_count() < readers; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std_msgs::msg::Int32 m;
  m.data = value;
  pub->publish(m);
}

rclcpp::SubscriptionOptions direct()
{
  rclcpp::SubscriptionOptions o;
  o.deliver_on_middleware_thread = true;
  return o;
}

}  // namespace

TEST_F(RclcppExecutors, OptedInSubscriptionRunsOnTheDdsThreadOnlyWhileItsExecutorSleeps)
{
  Arrivals fast, normal;
  auto record = [](Arrivals & to) {
      return [&to](const std_msgs::msg::Int32 &) {
               to.add({std::this_thread::get_id(), std::chrono::steady_clock::now(), {}});
             };
    };
  auto pub = node_->create_publisher<std_msgs::msg::Int32>("gate_topic", rclcpp::QoS(10).reliable());
  auto sub_fast = node_->create_subscription<std_msgs::msg::Int32>(
    "gate_topic", rclcpp::QoS(10).reliable(), record(fast), direct());
  auto sub_normal = node_->create_subscription<std_msgs::msg::Int32>(
    "gate_topic", rclcpp::QoS(10).reliable(), record(normal));

  // Added to an executor that does not spin: nothing runs anywhere.
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  publish_matched(pub, 1, 2);
  EXPECT_TRUE(fast.wait_for(1, 300ms).empty());

  // spin_some runs both on the calling thread.
  exec.spin_some();
  auto f = fast.wait_for(1, korva::sim::scaled(30s));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].thread, std::this_thread::get_id());

  // Spinning and idle: the opted-in one runs on a DDS thread, the other on the executor's.
  std::promise<std::thread::id> spinner;
  std::thread spin([&] {
      spinner.set_value(std::this_thread::get_id());
      exec.spin();
    });
  const auto spin_id = spinner.get_future().get();
  std::this_thread::sleep_for(100ms);  // asleep in spin
  publish_matched(pub, 2, 2);
  f = fast.wait_for(2, korva::sim::scaled(30s));
  auto n = normal.wait_for(2, korva::sim::scaled(30s));
  exec.cancel();
  spin.join();
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_NE(f[1].thread, spin_id);  // the delivering thread: here the publisher's own
  EXPECT_EQ(n[1].thread, spin_id);
}

TEST_F(RclcppExecutors, OptedInSubscriptionNeverRunsBesideTheExecutorsCallbacks)
{
  std::atomic<bool> in_slow{false};
  std::atomic<bool> overlapped{false};
  std::atomic<int> slow_calls{0};
  Arrivals fast;
  std::chrono::steady_clock::time_point slow_end;
  auto pub_slow = node_->create_publisher<std_msgs::msg::Int32>("slow", rclcpp::QoS(10).reliable());
  auto pub_fast = node_->create_publisher<std_msgs::msg::Int32>("fast", rclcpp::QoS(10).reliable());
  auto slow = node_->create_subscription<std_msgs::msg::Int32>(
    "slow", rclcpp::QoS(10).reliable(), [&](const std_msgs::msg::Int32 &) {
      in_slow = true;
      ++slow_calls;
      std::this_thread::sleep_for(300ms);
      slow_end = std::chrono::steady_clock::now();
      in_slow = false;
    });
  auto quick = node_->create_subscription<std_msgs::msg::Int32>(
    "fast", rclcpp::QoS(10).reliable(), [&](const std_msgs::msg::Int32 &) {
      overlapped = overlapped || in_slow;
      fast.add({std::this_thread::get_id(), std::chrono::steady_clock::now(), {}});
    }, direct());
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  std::thread spin([&] {exec.spin();});
  publish_matched(pub_slow, 1);
  ASSERT_TRUE(korva::sim::waitUntil([&] {return in_slow.load();}, 30s, 1ms));
  publish_matched(pub_fast, 1);
  auto f = fast.wait_for(1, korva::sim::scaled(30s));
  exec.cancel();
  spin.join();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(overlapped);
  EXPECT_GE(f[0].start, slow_end);  // waited for the slow callback to end
  EXPECT_EQ(slow_calls, 1);
}

TEST_F(RclcppExecutors, OptedInCallbackMayDropItsOwnSubscription)
{
  std::atomic<int> calls{0};
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr sub;
  auto pub = node_->create_publisher<std_msgs::msg::Int32>("drop_me", rclcpp::QoS(10).reliable());
  sub = node_->create_subscription<std_msgs::msg::Int32>(
    "drop_me", rclcpp::QoS(10).reliable(), [&](const std_msgs::msg::Int32 &) {
      ++calls;
      sub.reset();  // the last reference but the one the DDS thread holds
    }, direct());
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  std::thread spin([&] {exec.spin();});
  std::this_thread::sleep_for(50ms);
  publish_matched(pub, 1);
  korva::sim::waitUntil([&] {return calls > 0 && pub->get_subscription_count() == 0;}, 30s, 5ms);
  EXPECT_EQ(pub->get_subscription_count(), 0u);
  std_msgs::msg::Int32 m;
  pub->publish(m);
  std::this_thread::sleep_for(100ms);
  exec.cancel();
  spin.join();
  EXPECT_EQ(calls, 1);
}

namespace
{

rclcpp::CallbackGroup::SharedPtr direct_group(const rclcpp::Node::SharedPtr & node)
{
  auto group = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  group->set_deliver_on_middleware_thread(true);
  return group;
}

using Trigger = std_srvs::srv::Trigger;

}  // namespace

TEST_F(RclcppExecutors, OptedInGroupServesOnTheDdsThreadAndWakesWaitingSpins)
{
  std::atomic<std::thread::id> served_on{};
  auto server_node = std::make_shared<rclcpp::Node>("direct_server");
  auto service = server_node->create_service<Trigger>(
    "direct_trigger", [&](std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> r) {
      served_on = std::this_thread::get_id();
      r->success = true;
    }, rmw_qos_profile_services_default, direct_group(server_node));
  rclcpp::executors::SingleThreadedExecutor server_exec;
  server_exec.add_node(server_node);
  std::promise<std::thread::id> spinner;
  std::thread spin([&] {
      spinner.set_value(std::this_thread::get_id());
      server_exec.spin();
    });
  const auto spin_id = spinner.get_future().get();

  auto client = node_->create_client<Trigger>("direct_trigger");
  ASSERT_TRUE(client->wait_for_service(korva::sim::scaled(30s)));
  rclcpp::executors::SingleThreadedExecutor client_exec;
  client_exec.add_node(node_);
  std::this_thread::sleep_for(50ms);  // the server's executor asleep in spin
  auto f = client->async_send_request(std::make_shared<Trigger::Request>());
  ASSERT_EQ(client_exec.spin_until_future_complete(f, korva::sim::scaled(30s)),
    rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_TRUE(f.get()->success);
  EXPECT_NE(served_on.load(), spin_id);

  // A waiting spin_once returns after a callback ran on the DDS thread on its behalf; a
  // spin_until_future_complete sees a future such a callback completed at once, not at the
  // end of its time slice.
  std::promise<void> got;
  auto got_future = got.get_future().share();
  int calls = 0;
  auto pub = node_->create_publisher<std_msgs::msg::Int32>("direct_done", rclcpp::QoS(10).reliable());
  rclcpp::SubscriptionOptions in_group;
  in_group.callback_group = direct_group(node_);
  auto sub = node_->create_subscription<std_msgs::msg::Int32>(
    "direct_done", rclcpp::QoS(10).reliable(), [&](const std_msgs::msg::Int32 &) {
      if (++calls == 1) {
        got.set_value();
      }
    }, in_group);
  auto once = std::async(std::launch::async, [&] {client_exec.spin_once();});
  std::this_thread::sleep_for(50ms);
  publish_matched(pub, 1);
  ASSERT_EQ(once.wait_for(korva::sim::scaled(30s)), std::future_status::ready) <<
    "spin_once slept through the callback";
  EXPECT_EQ(got_future.wait_for(0s), std::future_status::ready);

  std::mutex round_mutex;
  std::promise<void> * round = nullptr;
  auto round_sub = node_->create_subscription<std_msgs::msg::Int32>(
    "direct_done", rclcpp::QoS(10).reliable(), [&](const std_msgs::msg::Int32 &) {
      std::lock_guard<std::mutex> lock(round_mutex);
      if (round) {
        round->set_value();
        round = nullptr;
      }
    }, in_group);
  publish_matched(pub, 0, 2);
  constexpr int kRounds = 20;
  std::vector<std::chrono::steady_clock::time_point> ends{std::chrono::steady_clock::now()};
  for (int i = 0; i < kRounds; ++i) {
    std::promise<void> done;
    auto done_future = done.get_future();
    {
      std::lock_guard<std::mutex> lock(round_mutex);
      round = &done;
    }
    std::thread later([&] {
        std::this_thread::sleep_for(2ms);
        publish_matched(pub, i, 2);
      });
    EXPECT_EQ(client_exec.spin_until_future_complete(done_future, korva::sim::scaled(30s)),
      rclcpp::FutureReturnCode::SUCCESS);
    later.join();
    ends.push_back(std::chrono::steady_clock::now());
    std::lock_guard<std::mutex> lock(round_mutex);
    round = nullptr;
  }
  // Sleeping through each callback would cost a 100 ms slice per round; the median round
  // shows it however a busy machine stretches a few of them.
  EXPECT_LT(korva::sim::medianGap(ends), 100ms);
  server_exec.cancel();
  spin.join();
}

TEST_F(RclcppExecutors, OptedInServiceMayDropItselfInItsCallback)
{
  rclcpp::Service<Trigger>::SharedPtr service;
  std::atomic<int> calls{0};
  auto server_node = std::make_shared<rclcpp::Node>("drop_server");
  service = server_node->create_service<Trigger>(
    "drop_trigger", [&](std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> r) {
      ++calls;
      r->success = true;
      service.reset();  // the last reference but the one the DDS thread holds
    }, rmw_qos_profile_services_default, direct_group(server_node));
  rclcpp::executors::SingleThreadedExecutor server_exec;
  server_exec.add_node(server_node);
  std::thread spin([&] {server_exec.spin();});
  auto client = node_->create_client<Trigger>("drop_trigger");
  ASSERT_TRUE(client->wait_for_service(korva::sim::scaled(30s)));
  std::this_thread::sleep_for(50ms);
  auto f = client->async_send_request(std::make_shared<Trigger::Request>());
  for (int i = 0; i < 400 && (calls == 0 || client->service_is_ready()); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(client->service_is_ready());  // its endpoints are gone
  server_exec.cancel();
  spin.join();
}

// ---- the ready queue: what arrives is queued once per entity and run once per sample ----

namespace
{

// Values received per subscription, in order, with the callback's thread.
class Received
{
public:
  void add(char who, int value)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back({who, value});
  }
  std::vector<std::pair<char, int>> wait_for(size_t n, std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end && size() < n) {
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }
  size_t size()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<char, int>> list_;
};

}  // namespace

TEST_F(RclcppExecutors, BurstRunsOncePerSampleInOrderWhetherItArrivesAsleepOrSpinning)
{
  constexpr int kBurst = 400;
  struct Case
  {
    const char * name;
    size_t threads;
    bool spinning_while_sent;
  };
  const Case cases[] = {
    {"single, sent before spinning", 1, false},
    {"single, sent while spinning", 1, true},
    {"four threads, sent while spinning", 4, true},
  };
  int round = 0;
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = "burst_" + std::to_string(round++);
    Received got;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto pub = node_->create_publisher<std_msgs::msg::Int32>(topic, rclcpp::QoS(1000).reliable());
    auto sub = node_->create_subscription<std_msgs::msg::Int32>(
      topic, rclcpp::QoS(1000).reliable(), [&](const std_msgs::msg::Int32 & m) {
        overlap = overlap || ++inside > 1;
        got.add('a', m.data);
        --inside;
      });
    rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), c.threads);
    exec.add_node(node_);
    std::thread spinner;
    if (c.spinning_while_sent) {
      spinner = std::thread([&] {exec.spin();});
    }
    publish_matched(pub, 0);
    for (int i = 1; i < kBurst; ++i) {
      std_msgs::msg::Int32 m;
      m.data = i;
      pub->publish(m);
    }
    if (!c.spinning_while_sent) {
      std::this_thread::sleep_for(200ms);
      spinner = std::thread([&] {exec.spin();});
    }
    auto list = got.wait_for(kBurst, korva::sim::scaled(30s));
    std::this_thread::sleep_for(50ms);  // nothing more may come
    exec.cancel();
    spinner.join();
    exec.remove_node(node_);
    list = got.wait_for(kBurst, 0ms);
    ASSERT_EQ(list.size(), static_cast<size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_EQ(list[i].second, i);
    }
    EXPECT_FALSE(overlap);
  }
}

TEST_F(RclcppExecutors, EntitiesOfOneExclusiveGroupTakeTurnsAndNeverOverlap)
{
  auto group = node_->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  rclcpp::SubscriptionOptions options;
  options.callback_group = group;
  Received got;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto record = [&](char who) {
      return [&, who](const std_msgs::msg::Int32 & m) {
               overlap = overlap || ++inside > 1;
               std::this_thread::sleep_for(1ms);
               got.add(who, m.data);
               --inside;
             };
    };
  auto pub_a = node_->create_publisher<std_msgs::msg::Int32>("turn_a", rclcpp::QoS(10).reliable());
  auto pub_b = node_->create_publisher<std_msgs::msg::Int32>("turn_b", rclcpp::QoS(10).reliable());
  auto sub_a = node_->create_subscription<std_msgs::msg::Int32>(
    "turn_a", rclcpp::QoS(10).reliable(), record('a'), options);
  auto sub_b = node_->create_subscription<std_msgs::msg::Int32>(
    "turn_b", rclcpp::QoS(10).reliable(), record('b'), options);
  rclcpp::executors::MultiThreadedExecutor exec(rclcpp::ExecutorOptions(), 4);
  exec.add_node(node_);
  // All ready before anything runs: a first, then b.
  for (int i = 0; i < 3; ++i) {
    publish_matched(pub_a, i);
  }
  for (int i = 0; i < 3; ++i) {
    publish_matched(pub_b, i);
  }
  std::this_thread::sleep_for(200ms);
  std::thread spinner([&] {exec.spin();});
  auto list = got.wait_for(6, korva::sim::scaled(30s));
  exec.cancel();
  spinner.join();
  ASSERT_EQ(list.size(), 6u);
  // Each entity's samples in order, and the two interleave: neither runs all of its samples
  // while the other waits. (Which one a free thread picks next is a race between threads, so
  // strict alternation is not promised.)
  std::map<char, std::vector<int>> per;
  for (const auto & [who, value] : list) {
    per[who].push_back(value);
  }
  EXPECT_EQ(per['a'], (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(per['b'], (std::vector<int>{0, 1, 2}));
  auto position = [&](char who, int value) {
      return std::find(list.begin(), list.end(), std::make_pair(who, value)) - list.begin();
    };
  EXPECT_LT(position('b', 0), position('a', 2));
  EXPECT_LT(position('a', 0), position('b', 2));
  EXPECT_FALSE(overlap);
}

TEST_F(RclcppExecutors, QueuedEntityDroppedOrMovedToAnotherExecutor)
{
  Received got;
  auto pub_a = node_->create_publisher<std_msgs::msg::Int32>("gone_a", rclcpp::QoS(10).reliable());
  auto pub_b = node_->create_publisher<std_msgs::msg::Int32>("gone_b", rclcpp::QoS(10).reliable());
  auto sub_a = node_->create_subscription<std_msgs::msg::Int32>(
    "gone_a", rclcpp::QoS(10).reliable(), [&](const std_msgs::msg::Int32 & m) {got.add('a', m.data);});
  auto sub_b = node_->create_subscription<std_msgs::msg::Int32>(
    "gone_b", rclcpp::QoS(10).reliable(), [&](const std_msgs::msg::Int32 & m) {got.add('b', m.data);});

  // Both queued on the first executor, which never spins; a is dropped, the node moves on.
  auto first = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
  first->add_node(node_);
  publish_matched(pub_a, 1);
  publish_matched(pub_b, 1);
  std::this_thread::sleep_for(100ms);
  sub_a.reset();
  first->remove_node(node_);
  rclcpp::executors::SingleThreadedExecutor second;
  second.add_node(node_);
  std::thread spinner([&] {second.spin();});
  auto list = got.wait_for(1, korva::sim::scaled(30s));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], std::make_pair('b', 1));

  // Later samples reach the new executor; the old one, spun, finds nothing of this node.
  publish_matched(pub_b, 2);
  list = got.wait_for(2, korva::sim::scaled(30s));
  first->spin_some();
  first.reset();
  second.cancel();
  spinner.join();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], std::make_pair('b', 2));
  EXPECT_EQ(got.size(), 2u);
}

// Samples that arrive while nobody spins wait for the executor as the history keeps them: the
// newest `depth` for keep-last, all for keep-all, oldest first, each intact. The texts shrink, so
// a buffer reused for a later sample must not keep the tail of an earlier one; messages handed
// out as shared_ptr stay the callback's.
TEST_F(RclcppExecutors, SamplesWaitingForTheExecutorKeepTheHistoryAndStayIntact)
{
  constexpr int kSent = 10;
  auto text = [](int i) {return std::string(static_cast<size_t>(2 * (kSent - i)), 'a' + i);};
  struct Case
  {
    const char * name;
    rclcpp::QoS qos;
    bool shared;
    int first;  // of what arrives
  };
  const Case cases[] = {
    {"keep last 3, by reference", rclcpp::QoS(3).reliable(), false, kSent - 3},
    {"keep last 3, shared", rclcpp::QoS(3).reliable(), true, kSent - 3},
    {"keep all, by reference", rclcpp::QoS(rclcpp::KeepAll()).reliable(), false, 0},
  };
  int round = 0;
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = "kept_" + std::to_string(round++);
    std::vector<std::string> got;
    std::vector<std::shared_ptr<std_msgs::msg::String>> held;
    auto pub = node_->create_publisher<std_msgs::msg::String>(topic, c.qos);
    rclcpp::SubscriptionBase::SharedPtr sub;
    if (c.shared) {
      sub = node_->create_subscription<std_msgs::msg::String>(
        topic, c.qos, [&](std_msgs::msg::String::SharedPtr m) {held.push_back(m);});
    } else {
      sub = node_->create_subscription<std_msgs::msg::String>(
        topic, c.qos, [&](const std_msgs::msg::String & m) {got.push_back(m.data);});
    }
    rclcpp::executors::SingleThreadedExecutor exec;
    exec.add_node(node_);
    ASSERT_TRUE(korva::sim::waitUntil([&] {return pub->get_subscription_count() == 1;}, 30s));
    for (int i = 0; i < kSent; ++i) {
      std_msgs::msg::String m;
      m.data = text(i);
      pub->publish(m);
    }
    ASSERT_TRUE(pub->wait_for_all_acked(korva::sim::scaled(30s)));
    exec.spin_all(korva::sim::scaled(30s));
    for (const auto & m : held) {
      got.push_back(m->data);
    }
    std::vector<std::string> want;
    for (int i = c.first; i < kSent; ++i) {
      want.push_back(text(i));
    }
    EXPECT_EQ(got, want);
    exec.remove_node(node_);
  }
}

// Each sample arrives while the executor sleeps, so the listener takes it for the executor into a
// reused message: shrinking texts show a buffer that kept an earlier tail.
TEST_F(RclcppExecutors, SamplesTakenForASleepingExecutorArriveIntactAndInOrder)
{
  constexpr int kSent = 20;
  auto text = [](int i) {return std::string(static_cast<size_t>(kSent - i), 'a' + i % 26);};
  std::mutex m;
  std::vector<std::string> got;
  auto pub = node_->create_publisher<std_msgs::msg::String>("one_by_one", rclcpp::QoS(5).reliable());
  auto sub = node_->create_subscription<std_msgs::msg::String>(
    "one_by_one", rclcpp::QoS(5).reliable(), [&](const std_msgs::msg::String & msg) {
      std::lock_guard<std::mutex> lock(m);
      got.push_back(msg.data);
    });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  std::thread spinner([&] {exec.spin();});
  ASSERT_TRUE(korva::sim::waitUntil([&] {return pub->get_subscription_count() == 1;}, 30s));
  auto count = [&] {
      std::lock_guard<std::mutex> lock(m);
      return got.size();
    };
  for (int i = 0; i < kSent; ++i) {
    std_msgs::msg::String msg;
    msg.data = text(i);
    pub->publish(msg);
    if (!korva::sim::waitUntil([&] {return count() == static_cast<size_t>(i + 1);}, 30s, 1ms)) {
      ADD_FAILURE() << "sample " << i << " did not arrive";
      break;
    }
  }
  exec.cancel();
  spinner.join();
  std::vector<std::string> want;
  for (int i = 0; i < kSent; ++i) {
    want.push_back(text(i));
  }
  EXPECT_EQ(got, want);
}

namespace
{
// The times a thread gave up the processor (slept) so far.
long voluntary_switches(pid_t tid)
{
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}
}  // namespace

// An arrival wakes the executor of the entity it is for, not every executor of the context:
// a second executor with nothing to do sleeps through another node's messages (a blocking
// service call's executor used to wake for every other reply and sample of the process).
TEST_F(RclcppExecutors, ArrivalsWakeOnlyTheirOwnExecutor)
{
  std::atomic<int> got{0};
  auto pub = node_->create_publisher<std_msgs::msg::Int32>("only_mine", 10);
  auto sub = node_->create_subscription<std_msgs::msg::Int32>(
    "only_mine", 10, [&](const std_msgs::msg::Int32 &) {++got;});
  rclcpp::executors::SingleThreadedExecutor busy;
  busy.add_node(node_);
  std::thread busy_thread([&] {busy.spin();});

  auto idle_node = std::make_shared<rclcpp::Node>("idle");
  rclcpp::executors::SingleThreadedExecutor idle;
  idle.add_node(idle_node);
  std::atomic<pid_t> idle_tid{0};
  std::thread idle_thread([&] {
      idle_tid = static_cast<pid_t>(syscall(SYS_gettid));
      idle.spin();
    });
  ASSERT_TRUE(korva::sim::waitUntil([&] {return idle_tid.load() != 0;}, 10s));

  // One at a time, each taken before the next is sent: each is an arrival of its own.
  constexpr int kMessages = 200;
  ASSERT_TRUE(korva::sim::waitUntil([&] {return pub->get_subscription_count() > 0;}, 10s));
  const long before = voluntary_switches(idle_tid);
  for (int i = 0; i < kMessages; ++i) {
    std_msgs::msg::Int32 m;
    m.data = i;
    pub->publish(m);
    ASSERT_TRUE(korva::sim::waitUntil([&] {return got.load() == i + 1;}, 10s, 1ms));
  }
  const long slept = voluntary_switches(idle_tid) - before;
  EXPECT_LT(slept, kMessages / 4) << "the idle executor woke for others' messages";

  idle.cancel();
  busy.cancel();
  idle_thread.join();
  busy_thread.join();
}

// What arrives while the executor is busy leaves the reader at once (into the subscription's
// own keep-last queue): a flood no longer overruns the reader's history while the executor
// takes from it one sample at a time, beside the DDS thread that holds its lock.
// The server's executor is held in a callback while two clients call: their requests leave the
// reader (the executor would otherwise meet the DDS thread at the reader's lock), and each
// reply still reaches its own caller, in order.
TEST_F(RclcppExecutors, RequestsLeaveTheReaderWhileTheServerIsBusyAndRepliesFindTheirCallers)
{
  using SetBool = std_srvs::srv::SetBool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_first{false};
  std::atomic<int> served{0};
  auto service = node_->create_service<SetBool>(
    "busy_server", [&](std::shared_ptr<SetBool::Request> req, std::shared_ptr<SetBool::Response> res) {
      if (served++ == 0) {
        in_first = true;
        released.wait();
      }
      res->success = req->data;
      res->message = std::to_string(served.load());
    });
  rclcpp::executors::SingleThreadedExecutor server_exec;
  server_exec.add_node(node_);
  std::thread server_spinner([&] {server_exec.spin();});

  auto callers = std::make_shared<rclcpp::Node>("busy_callers");
  auto a = callers->create_client<SetBool>("busy_server");
  auto b = callers->create_client<SetBool>("busy_server");
  ASSERT_TRUE(a->wait_for_service(10s));
  ASSERT_TRUE(b->wait_for_service(10s));
  rclcpp::executors::SingleThreadedExecutor client_exec;
  client_exec.add_node(callers);
  std::thread client_spinner([&] {client_exec.spin();});

  auto call = [](rclcpp::Client<SetBool> & client, bool value) {
      auto req = std::make_shared<SetBool::Request>();
      req->data = value;
      return client.async_send_request(req).future.share();
    };
  std::vector<std::shared_future<SetBool::Response::SharedPtr>> from_a, from_b;
  from_a.push_back(call(*a, true));
  ASSERT_TRUE(korva::sim::waitUntil([&] {return in_first.load();}, 10s));
  for (int i = 0; i < 2; ++i) {
    from_a.push_back(call(*a, true));
    from_b.push_back(call(*b, false));
  }
  auto & endpoints = service->endpoints();
  EXPECT_TRUE(korva::sim::waitUntil([&] {return endpoints.taken_ahead() == 4;}, 10s));
  EXPECT_EQ(endpoints.left_in_reader(), 0u);

  release.set_value();
  auto answered = [](const std::shared_future<SetBool::Response::SharedPtr> & f) {
      return f.wait_for(korva::sim::scaled(10s)) == std::future_status::ready;
    };
  // Each caller's calls are served in the order it sent them (served counts them).
  for (auto * calls : {&from_a, &from_b}) {
    int last = 0;
    for (const auto & f : *calls) {
      ASSERT_TRUE(answered(f));
      EXPECT_EQ(f.get()->success, calls == &from_a);
      const int at = std::stoi(f.get()->message);
      EXPECT_GT(at, last);
      last = at;
    }
  }
  EXPECT_EQ(served.load(), 5);
  client_exec.cancel();
  server_exec.cancel();
  client_spinner.join();
  server_spinner.join();
}

TEST_F(RclcppExecutors, ArrivalsLeaveTheReaderWhileTheExecutorIsBusy)
{
  std::mutex m;
  std::vector<int> got;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_first{false};
  auto pub = node_->create_publisher<std_msgs::msg::Int32>("drained", 10);
  auto sub = node_->create_subscription<std_msgs::msg::Int32>(
    "drained", 10, [&](const std_msgs::msg::Int32 & msg) {
      if (msg.data == 0) {
        in_first = true;
        released.wait();  // the executor is busy meanwhile
      }
      std::lock_guard<std::mutex> lock(m);
      got.push_back(msg.data);
    });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  std::thread spinner([&] {exec.spin();});
  ASSERT_TRUE(korva::sim::waitUntil([&] {return pub->get_subscription_count() > 0;}, 10s));

  std_msgs::msg::Int32 msg;
  msg.data = 0;
  pub->publish(msg);
  ASSERT_TRUE(korva::sim::waitUntil([&] {return in_first.load();}, 10s));
  constexpr int kBurst = 5;
  for (int i = 1; i <= kBurst; ++i) {
    msg.data = i;
    pub->publish(msg);
  }
  EXPECT_TRUE(pub->wait_for_all_acked(korva::sim::scaled(10s)));
  EXPECT_EQ(sub->get_dds_reader()->get_unread_count(), 0u);

  release.set_value();
  EXPECT_TRUE(korva::sim::waitUntil([&] {
      std::lock_guard<std::mutex> lock(m);
      return got.size() == kBurst + 1;
    }, 10s));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
  exec.cancel();
  spinner.join();
}
