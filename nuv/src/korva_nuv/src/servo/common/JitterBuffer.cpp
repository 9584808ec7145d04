/*
 * Keeps a bounded goal queue that is never empty: the constructor and restart leave one goal in
 * it, and pop removes the front only while another remains. Each method locks mutex_, so pushing
 * and playing threads can share it.
 */
#include "JitterBuffer.hpp"

#include <iostream>
#include <stdexcept>

JitterBuffer::JitterBuffer(int capacity, float initial_goal) : capacity_(capacity) {
  // Fewer than one goal would leave pop() nothing to return.
  if (capacity < 1) throw std::invalid_argument("JitterBuffer: capacity must be at least 1");
  queue_.push_back(initial_goal);
}

void JitterBuffer::push(float goal) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Added before trimming: at capacity 100 the 101st goal pushes out the oldest.
  queue_.push_back(goal);
  while (queue_.size() > static_cast<std::size_t>(capacity_)) queue_.pop_front();
}

float JitterBuffer::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  const float goal = queue_.front();
  if (queue_.size() > 1) queue_.pop_front();
  return goal;
}

void JitterBuffer::restart(float goal) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.assign(1, goal);
}

void JitterBuffer::display() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::cout << "Number of items in the buffer: " << queue_.size() << std::endl;
}

std::size_t JitterBuffer::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}
