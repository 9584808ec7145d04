#include "GoalHold.hpp"

#include <mutex>

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
}  // namespace

void GoalHold::holdAt(double angle, std::atomic<float>& goal) {
  if (!due_.exchange(false)) return;
  std::lock_guard<PiMutex> lock(mutex_);
  // A goal that came before this reading stands.
  if (!given_) goal = static_cast<float>(angle > kPi ? angle - kTwoPi : angle);
}

void GoalHold::rearm() { due_ = true; }

void GoalHold::restart() {
  std::lock_guard<PiMutex> lock(mutex_);
  given_ = false;
  due_ = true;
}

void GoalHold::play(JitterBuffer& buffer, std::atomic<float>& goal) {
  std::lock_guard<PiMutex> lock(mutex_);
  if (given_) goal = buffer.pop();
}

void GoalHold::take(float g, std::atomic<float>& goal, JitterBuffer* buffer) {
  std::lock_guard<PiMutex> lock(mutex_);
  if (buffer == nullptr) {
    goal = g;
  } else if (given_) {
    buffer->push(g);
  } else {
    // The buffer's initial 0 was never a goal: the first one replaces it.
    buffer->restart(g);
  }
  given_ = true;
}
