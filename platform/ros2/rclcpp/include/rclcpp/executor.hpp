#ifndef RCLCPP__EXECUTOR_HPP_
#define RCLCPP__EXECUTOR_HPP_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/executor_options.hpp"
#include "rclcpp/future_return_code.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/detail/executor_gate.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/utilities.hpp"

namespace rclcpp
{

// Runs the waitables (subscriptions, timers, ...) of its nodes. It sleeps on its own wake
// signal until data arrives, a timer is due, something is added, it is cancelled or the
// context shuts down.
class Executor
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Executor)

  explicit Executor(const rclcpp::ExecutorOptions & options = rclcpp::ExecutorOptions());
  virtual ~Executor();
  Executor(const Executor &) = delete;
  Executor & operator=(const Executor &) = delete;

  virtual void spin() = 0;

  // Throws std::runtime_error if the node is already in an executor.
  virtual void add_node(rclcpp::Node::SharedPtr node_ptr, bool notify = true);
  virtual void remove_node(rclcpp::Node::SharedPtr node_ptr, bool notify = true);

  // Runs one piece of ready work, waiting up to timeout (negative: forever) for it.
  virtual void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  // Runs the work that is ready now, without waiting; 0 means no time limit.
  virtual void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));
  // Like spin_some, but repeats until nothing is ready or max_duration (> 0) has passed.
  virtual void spin_all(std::chrono::nanoseconds max_duration);

  void spin_node_once(
    rclcpp::Node::SharedPtr node, std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  void spin_node_some(rclcpp::Node::SharedPtr node);

  template<typename FutureT, typename TimeRepT = int64_t, typename TimeT = std::milli>
  FutureReturnCode spin_until_future_complete(
    const FutureT & future,
    std::chrono::duration<TimeRepT, TimeT> timeout = std::chrono::duration<TimeRepT, TimeT>(-1))
  {
    using namespace std::chrono_literals;
    if (future.wait_for(0s) == std::future_status::ready) {
      return FutureReturnCode::SUCCESS;
    }
    const auto timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    const auto end = std::chrono::steady_clock::now() + timeout_ns;
    SpinGuard guard(*this);
    AwaitGuard awaiting(*this);
    while (rclcpp::ok(context_) && spinning_.load()) {
      // Read before the future: a callback on a DDS thread that completes it after this
      // counts as new work, so run_one returns instead of sleeping through it.
      const uint64_t direct_since = direct_runs();
      if (future.wait_for(0s) == std::future_status::ready) {
        return FutureReturnCode::SUCCESS;
      }
      auto slice = std::chrono::nanoseconds(100ms);  // also notices futures set elsewhere
      if (timeout_ns >= 0ns) {
        auto left = end - std::chrono::steady_clock::now();
        if (left <= 0ns) {
          return FutureReturnCode::TIMEOUT;
        }
        slice = std::min<std::chrono::nanoseconds>(slice, left);
      }
      run_one(slice, &direct_since);
    }
    if (future.wait_for(0s) == std::future_status::ready) {
      return FutureReturnCode::SUCCESS;
    }
    return FutureReturnCode::INTERRUPTED;
  }

  // Makes spin() return soon; safe from any thread.
  void cancel();
  bool is_spinning() const {return spinning_.load();}

protected:
  // Marks the executor spinning for its lifetime; throws if it already was.
  class SpinGuard
  {
public:
    explicit SpinGuard(Executor & executor);
    ~SpinGuard();

private:
    Executor & executor_;
  };

  // While alive, callbacks run on DDS threads for this executor wake it (see ExecutorGate).
  class AwaitGuard
  {
public:
    explicit AwaitGuard(Executor & executor) : gate_(*executor.gate_) {gate_.add_awaiter();}
    ~AwaitGuard() {gate_.remove_awaiter();}

private:
    detail::ExecutorGate & gate_;
  };
  uint64_t direct_runs() const {return gate_->direct_runs();}

  // Runs at most one ready waitable, waiting up to timeout (negative: until work or cancel).
  // True if something ran, here or, with direct_since (an AwaitGuard alive), on a DDS thread
  // since direct_runs() read that value.
  bool run_one(std::chrono::nanoseconds timeout, const uint64_t * direct_since = nullptr);
  // One pass over what is ready now; returns how many ran.
  size_t run_ready(std::chrono::steady_clock::time_point until);
  // Multi-threaded executors wake peers after a callback so a released group is seen.
  void set_notify_after_execute(bool notify) {notify_after_execute_ = notify;}

  rclcpp::Context::SharedPtr context_;
  std::atomic<bool> spinning_{false};

private:
  std::shared_ptr<detail::WakeSignal> wake() const;
  // The waitables of the nodes; only those that are polled rather than queued unless `all`.
  void collect(std::vector<Waitable::SharedPtr> & out, bool all);
  // Queues every announcing waitable that has work (a node joined: nothing was announced here).
  void sweep();
  // Takes up to `limit` entries off the ready queue and runs the first that can run (all that
  // can if `all`); entries blocked by a busy group go back to the front. Returns how many ran.
  size_t run_queued(size_t limit, bool all);
  bool try_execute(const Waitable::SharedPtr & waitable);

  mutable std::mutex nodes_mutex_;
  std::vector<rclcpp::Node::WeakPtr> nodes_;
  // Lets opted-in subscriptions run on the DDS thread while this executor sleeps.
  std::shared_ptr<detail::ExecutorGate> gate_;
  std::atomic<size_t> rotation_{0};
  bool notify_after_execute_ = false;
};

namespace executor
{
using rclcpp::FutureReturnCode;
}

}  // namespace rclcpp

#endif  // RCLCPP__EXECUTOR_HPP_
