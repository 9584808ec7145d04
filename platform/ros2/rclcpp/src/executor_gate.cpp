#include "rclcpp/detail/executor_gate.hpp"

#include <exception>

#include "rclcpp/detail/handoff_probe.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/waitable.hpp"

namespace rclcpp
{
namespace detail
{

bool ExecutorGate::move(uint64_t add, uint64_t sub, bool refuse_when_claimed)
{
  uint64_t s = state_.load();
  while (true) {
    if (refuse_when_claimed && (s & kClaimed)) {
      return false;
    }
    if (state_.compare_exchange_weak(s, s - sub + add)) {
      return true;
    }
  }
}

void ExecutorGate::enter_active(WakeSignal & signal)
{
  while (true) {
    const uint64_t seen = signal.generation();
    if (move(kActive, 0, true)) {
      break;
    }
    claim_waiters_.fetch_add(1);
    if (state_.load() & kClaimed) {
      signal.wait(seen);  // release() notifies
    }
    claim_waiters_.fetch_sub(1);
  }
}

void ExecutorGate::leave_active() {move(0, kActive, false);}

void ExecutorGate::active_to_idle() {move(kIdle, kActive, false);}

void ExecutorGate::idle_to_active(WakeSignal & signal)
{
  while (true) {
    const uint64_t seen = signal.generation();
    if (move(kActive, kIdle, true)) {
      break;
    }
    claim_waiters_.fetch_add(1);
    if (state_.load() & kClaimed) {
      signal.wait(seen);
    }
    claim_waiters_.fetch_sub(1);
  }
}

bool ExecutorGate::try_claim()
{
  uint64_t s = state_.load();
  while ((s & kClaimed) == 0 && (s & kCountMask) == 0 && ((s >> 16) & kCountMask) > 0) {
    if (state_.compare_exchange_weak(s, s | kClaimed)) {
      return true;
    }
  }
  return false;
}

void ExecutorGate::release(WakeSignal & signal)
{
  state_.fetch_and(~kClaimed);
  // Only a thread that found the gate claimed needs waking; new work notifies by itself.
  if (claim_waiters_.load() > 0) {
    signal.notify();
  }
}

void ExecutorGate::ran_directly(WakeSignal & signal)
{
  direct_runs_.fetch_add(1);
  if (awaiters_.load() > 0) {
    signal.notify();
  }
}

void ExecutorGate::push(std::weak_ptr<Waitable> waitable)
{
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.push_back(std::move(waitable));
}

void ExecutorGate::push_front(std::vector<std::weak_ptr<Waitable>> & waitables)
{
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.insert(queue_.begin(), waitables.begin(), waitables.end());
  waitables.clear();
}

bool ExecutorGate::pop(std::weak_ptr<Waitable> & out)
{
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.empty()) {
    return false;
  }
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

size_t ExecutorGate::queued() const
{
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

void ReadyHook::attach(std::weak_ptr<Waitable> self, std::shared_ptr<GateSlot> slot)
{
  std::lock_guard<std::mutex> lock(mutex_);
  self_ = std::move(self);
  slot_ = std::move(slot);
}

void ReadyHook::announce()
{
  if (queued_.exchange(true)) {
    return;  // already waiting in a queue: one entry runs every sample in turn
  }
  std::weak_ptr<Waitable> self;
  std::shared_ptr<ExecutorGate> gate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    self = self_;
    if (slot_) {
      gate = slot_->get();
    }
  }
  if (!gate) {
    queued_.store(false);
    return;
  }
  gate->push(std::move(self));
  KORVA_PROBE_MARK(kQueued);
  gate->signal().notify();
}

std::shared_ptr<ExecutorGate> ReadyHook::gate() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return slot_ ? slot_->get() : nullptr;
}

bool ReadyHook::belongs_to(const ExecutorGate * gate) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return slot_ && slot_->get().get() == gate;
}

void DirectDelivery::enable(std::weak_ptr<Waitable> self, std::shared_ptr<GateSlot> slot)
{
  self_ = std::move(self);
  slot_ = std::move(slot);
  direct_.store(true);
}

void DirectDelivery::arrived()
{
  if (direct_.load()) {
    deliver();
  } else {
    hand_over();
  }
}

void DirectDelivery::hand_over()
{
  if (hook_) {
    hook_->announce();  // wakes the entity's executor, and no other
  } else {
    wake_->notify();
  }
}

// Runs what has arrived if the executor is idle; otherwise, or for what is left, wakes it.
void DirectDelivery::deliver()
{
  auto self = self_.lock();
  auto gate = slot_->get();
  // Copies: this object may go with the entity below.
  auto wake = wake_;
  auto hook = hook_;
  if (!self || !gate || !gate->try_claim()) {
    hand_over();  // the executor takes it
    return;
  }
  delivering_.store(std::this_thread::get_id());
  auto group = self->get_callback_group();
  const bool exclusive = group && group->type() == CallbackGroupType::MutuallyExclusive;
  bool ran = false;
  if (!self->in_use().exchange(true)) {
    if (!exclusive || !group->busy().exchange(true)) {
      // What has arrived, but not without end: a flood goes back to the executor.
      for (int k = 0; k < 16 && self->is_ready(); ++k) {
        ran = true;
        try {
          self->execute();
        } catch (const std::exception & e) {
          RCLCPP_ERROR(
            rclcpp::get_logger("rclcpp"), "callback threw on the DDS thread: %s", e.what());
        } catch (...) {
          RCLCPP_ERROR(rclcpp::get_logger("rclcpp"), "callback threw on the DDS thread");
        }
      }
      if (exclusive) {
        group->busy().store(false);
      }
    }
    self->in_use().store(false);
  }
  const bool drained = !self->is_ready();
  // If the callback let go of the last other reference, the entity ends here; its destructor
  // sees delivering() and leaves the reader to another thread.
  self.reset();
  delivering_.store(std::thread::id());
  gate->release(gate->signal());
  if (ran) {
    gate->ran_directly(gate->signal());
  }
  if (!drained) {
    if (hook) {
      hook->announce();
    } else {
      wake->notify();
    }
  }
}

}  // namespace detail
}  // namespace rclcpp
