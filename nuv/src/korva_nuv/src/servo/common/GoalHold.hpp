#pragma once
// Position and trajectory modes: until a goal comes, the joint holds where it is, never at the
// goal's initial 0. The hold is taken from the first reading after the start, and again after a
// restart of the drive or a torque-on while still no goal has come; a goal that came stands.
#include <atomic>

#include "JitterBuffer.hpp"
#include "PiMutex.hpp"

class GoalHold {
 public:
  // A pass's reading (radians): when a hold is due and no goal has come, goal becomes where the
  // joint is, as the position controller sees it ((-pi, pi] for a reading in [0, 2 pi)).
  void holdAt(double angle, std::atomic<float>& goal);
  // Hold afresh at the next reading, unless a goal has come.
  void rearm();
  // A goal from a topic or the browser: it becomes goal or, with a buffer (trajectory mode), is
  // pushed into it, the first one replacing the buffer's initial goal.
  void take(float g, std::atomic<float>& goal, JitterBuffer* buffer);
  // Until a goal has come the trajectory player leaves goal alone.
  bool given() const { return given_; }
  // The angle's reference moved (a zero): every goal, and the buffer's, is of the old frame; the
  // next reading holds afresh, and the trajectory player waits for a new goal.
  void restart();
  // The trajectory player's step: the buffer's next goal, once a goal has come.
  void play(JitterBuffer& buffer, std::atomic<float>& goal);

 private:
  std::atomic<bool> due_{true};
  std::atomic<bool> given_{false};
  PiMutex mutex_;  // a hold and a goal arriving, one at a time
};
