// Waiting and timing helpers for tests that watch another process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace korva::sim {

using Clock = std::chrono::steady_clock;

// Asks done every `every` until it holds; false once timeout has passed. done is asked at least
// once, and once more after the pause that crosses the deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

// Median gap between consecutive times from index first on; -1 ms when there are fewer than two.
std::chrono::milliseconds medianGap(const std::vector<Clock::time_point>& at, size_t first = 0);

}  // namespace korva::sim
