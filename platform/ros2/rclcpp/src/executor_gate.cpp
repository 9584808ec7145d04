#include "rclcpp/detail/executor_gate.hpp"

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

}  // namespace detail
}  // namespace rclcpp
