/*
 * Polls a condition until a scaled deadline and judges recorded series: the median gap between
 * time stamps, and whether received values kept the order sent.
 */
#include "korva/sim/wait.hpp"

#include <algorithm>
#include <string>
#include <thread>

namespace korva::sim {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every) {
  const auto end = Clock::now() + scaled(timeout);
  for (;;) {
    // Asked before the clock is, so done runs at least once, even with a zero timeout.
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

std::chrono::milliseconds medianGap(const std::vector<Clock::time_point>& at, size_t first) {
  std::vector<std::chrono::milliseconds> gaps;
  for (size_t i = first + 1; i < at.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
  }
  if (gaps.empty()) return std::chrono::milliseconds(-1);
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<long>(gaps.size() / 2), gaps.end());
  // The upper middle of an even count: gaps 10 and 20 give 20.
  return gaps[gaps.size() / 2];
}

std::string outOfTurn(const std::vector<float>& seen, const std::vector<float>& sent) {
  auto next = sent.begin();
  for (float v : seen) {
    // Starts at the last match, so repeats and skips pass: of 1 2 3 sent, 1 1 3 is fine, 2 1 is
    // not.
    next = std::find(next, sent.end(), v);
    if (next == sent.end()) return "out of order or unknown: " + std::to_string(v);
  }
  return "";
}

}  // namespace korva::sim
