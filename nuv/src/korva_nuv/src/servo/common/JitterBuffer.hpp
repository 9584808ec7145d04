#pragma once
// Goals of trajectory mode: pushed in bursts as they arrive, taken one at a time at a steady
// rate. The buffer never runs dry: its last goal stays in it, so the joint holds the target.
#include <deque>
#include <mutex>

class JitterBuffer {
 public:
  // Throws std::invalid_argument for a capacity below 1.
  JitterBuffer(int capacity, float initial_goal);

  // Appends a goal, dropping the oldest ones beyond the capacity.
  void push(float goal);
  // The oldest goal; the last one is returned again and again.
  float pop();
  // Drops every goal held and holds this one instead.
  void restart(float goal);
  // "Number of items in the buffer: " and the count, on standard output.
  void display();
  // Goals held now.
  std::size_t size();

 private:
  std::mutex mutex_;
  std::deque<float> queue_;
  int capacity_;
};
