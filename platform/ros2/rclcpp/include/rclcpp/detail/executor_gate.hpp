#ifndef RCLCPP__DETAIL__EXECUTOR_GATE_HPP_
#define RCLCPP__DETAIL__EXECUTOR_GATE_HPP_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rclcpp/detail/wake_signal.hpp"

namespace rclcpp
{
class Waitable;
namespace detail
{

// Lets a DDS thread run an opted-in entity's callback itself while the executor that owns it
// sleeps with nothing to do, saving the cross-thread wake. The executor's
// threads report themselves active or idle; a DDS thread may claim the gate only while no
// executor thread is active and at least one is waiting (so nothing runs while nobody spins),
// and executor threads do not become active while it is claimed. Callbacks therefore never
// run beside the executor's own, as a single-threaded executor promises.
class ExecutorGate
{
public:
  // What this executor's threads sleep on (it follows the context's signal).
  WakeSignal & signal() {return *signal_;}
  const std::shared_ptr<WakeSignal> & signal_ptr() const {return signal_;}

  // Executor thread: becomes active, waiting while a DDS thread holds the gate.
  void enter_active(WakeSignal & signal);
  void leave_active();
  // Executor thread, around a wait on the signal.
  void active_to_idle();
  void idle_to_active(WakeSignal & signal);

  // DDS thread: true if it may run callbacks now; then release() afterwards.
  bool try_claim();
  void release(WakeSignal & signal);

  // Waitables that announced work, oldest first, so the executor does not poll every
  // entity of every node per callback. An entry is a hint: the executor checks it is ready,
  // still alive and still its own before running it.
  void push(std::weak_ptr<Waitable> waitable);
  // Back to the front, in their order (ones that could not run yet: a busy group).
  void push_front(std::vector<std::weak_ptr<Waitable>> & waitables);
  bool pop(std::weak_ptr<Waitable> & out);
  size_t queued() const;
  // Set when a node joins: its entities may have work that was never announced here.
  void request_sweep() {sweep_.store(true);}
  bool take_sweep() {return sweep_.load() && sweep_.exchange(false);}

  // Callbacks run on DDS threads on this executor's behalf, counted so that a spin waiting for
  // work to be done (spin_once, spin_until_future_complete) returns after one; such a spin
  // registers as an awaiter first and is woken. Plain spin() is not, so it sleeps through.
  uint64_t direct_runs() const {return direct_runs_.load();}
  void add_awaiter() {awaiters_.fetch_add(1);}
  void remove_awaiter() {awaiters_.fetch_sub(1);}
  void ran_directly(WakeSignal & signal);

private:
  std::shared_ptr<WakeSignal> signal_ = std::make_shared<WakeSignal>();
  mutable std::mutex queue_mutex_;
  std::deque<std::weak_ptr<Waitable>> queue_;
  std::atomic<bool> sweep_{false};
  std::atomic<int> claim_waiters_{0};
  std::atomic<uint64_t> direct_runs_{0};
  std::atomic<int> awaiters_{0};
  // active threads (bits 0-15), idle threads (bits 16-31), claimed (bit 32)
  static constexpr uint64_t kActive = 1;
  static constexpr uint64_t kIdle = uint64_t{1} << 16;
  static constexpr uint64_t kClaimed = uint64_t{1} << 32;
  static constexpr uint64_t kCountMask = 0xffff;
  bool move(uint64_t add, uint64_t sub, bool refuse_when_claimed);
  std::atomic<uint64_t> state_{0};
};

// A node's link to the gate of the executor it was added to (none while in no executor).
class GateSlot
{
public:
  void set(std::shared_ptr<ExecutorGate> gate)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = std::move(gate);
  }
  void clear_if(const ExecutorGate * gate)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gate_.get() == gate) {
      gate_.reset();
    }
  }
  std::shared_ptr<ExecutorGate> get() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return gate_;
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<ExecutorGate> gate_;
};

// Lets a waitable put itself on the ready queue of the executor its node is in, once until
// that executor takes it off. Shared with the DDS listener, which may outlive the waitable.
class ReadyHook
{
public:
  void attach(std::weak_ptr<Waitable> self, std::shared_ptr<GateSlot> slot);
  // Any thread, after new work arrived: queues the entity and wakes its executor. Does nothing
  // while the node is in no executor (joining one sweeps its entities), nor while the entity is
  // queued already (its executor will look at it).
  void announce();
  // The executor, before it looks at a popped entry (an arrival from then on queues again).
  void clear() {queued_.store(false);}
  // The executor, putting an entry back: false if one was queued meanwhile.
  bool mark() {return !queued_.exchange(true);}
  bool belongs_to(const ExecutorGate * gate) const;
  // The gate of the executor the node is in; null while in none.
  std::shared_ptr<ExecutorGate> gate() const;

private:
  mutable std::mutex mutex_;
  std::weak_ptr<Waitable> self_;
  std::shared_ptr<GateSlot> slot_;
  std::atomic<bool> queued_{false};
};

// The opt-in delivery on the middleware thread, for the DDS listener of one subscription,
// service or client: on each arrival, runs the entity's work right there if its executor is
// idle (the gate rules above, and the entity's callback group), else hands it to the executor.
class DirectDelivery
{
public:
  // hook may be null (an entity no executor runs).
  DirectDelivery(std::shared_ptr<WakeSignal> wake, std::shared_ptr<ReadyHook> hook)
  : wake_(std::move(wake)), hook_(std::move(hook)) {}

  // Before the first arrival that should take this path; self is the entity, slot its node's.
  void enable(std::weak_ptr<Waitable> self, std::shared_ptr<GateSlot> slot);
  // DDS thread, after data arrived for the entity.
  void arrived();
  // The thread running the entity's work here, if any. The entity's destructor may run on it
  // (its callback let go of the last reference); that thread must not delete the reader it is
  // being called from.
  std::thread::id delivering() const {return delivering_.load();}
  bool direct() const {return direct_.load();}

private:
  void hand_over();
  void deliver();

  std::shared_ptr<WakeSignal> wake_;
  std::shared_ptr<ReadyHook> hook_;
  std::atomic<bool> direct_{false};
  std::weak_ptr<Waitable> self_;
  std::shared_ptr<GateSlot> slot_;
  std::atomic<std::thread::id> delivering_{};
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP__DETAIL__EXECUTOR_GATE_HPP_
