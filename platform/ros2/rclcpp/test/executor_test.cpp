// Timers and executors: periods, cancel/reset, timers made and dropped from other threads while
// spinning, futures, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>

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

  rclcpp::Node::SharedPtr node_;
};

TEST_F(RclcppExecutors, TimersKeepTheirPeriodInMillisecondsAndMicroseconds)
{
  int ms_calls = 0;
  int us_calls = 0;
  auto t1 = node_->create_wall_timer(20ms, [&] {++ms_calls;});
  auto t2 = node_->create_wall_timer(std::chrono::microseconds(2500), [&] {++us_calls;});
  EXPECT_EQ(t1->get_period(), 20ms);
  spin_for(210ms);
  EXPECT_GE(ms_calls, 8);
  EXPECT_LE(ms_calls, 11);
  EXPECT_GE(us_calls, 60);
  EXPECT_LE(us_calls, 85);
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
  spin_for(100ms);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(timer->is_canceled());
  timer->reset();
  EXPECT_FALSE(timer->is_canceled());
  spin_for(25ms);
  EXPECT_GE(calls, 4);
}

TEST_F(RclcppExecutors, TimerCallbackMayTakeTheTimer)
{
  int calls = 0;
  auto timer = node_->create_wall_timer(5ms, [&](rclcpp::TimerBase & t) {
        ++calls;
        t.cancel();
      });
  spin_for(50ms);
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
  EXPECT_EQ(fired.get_future().wait_for(2s), std::future_status::ready);
  first.reset();

  std::atomic<int> calls{0};
  for (int i = 0; i < 50; ++i) {
    auto t = node_->create_wall_timer(500us, [&] {++calls;});
    std::this_thread::sleep_for(2ms);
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
  EXPECT_EQ(rclcpp::spin_until_future_complete(node_, future, 2s), rclcpp::FutureReturnCode::SUCCESS);
  EXPECT_EQ(future.get(), 7);

  std::promise<void> never;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
    rclcpp::spin_until_future_complete(node_, never.get_future(), 50ms),
    rclcpp::FutureReturnCode::TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(RclcppExecutors, ShutdownEndsSpinAndSleep)
{
  std::thread stopper([] {
      std::this_thread::sleep_for(50ms);
      rclcpp::shutdown(nullptr, "test is done");
    });
  const auto start = std::chrono::steady_clock::now();
  rclcpp::spin(node_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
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
  std::this_thread::sleep_for(100ms);
  exec.cancel();
  spinner.join();
  EXPECT_GT(calls.load(), 10);
  EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
