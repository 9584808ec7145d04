// Waiting and timing helpers for tests that watch another process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace korva::sim {

using Clock = std::chrono::steady_clock;

// Sanitizers slow everything down several times: a test's time limit is its plain-build limit
// stretched by the one factor the build sets (KORVA_TEST_TIME_SCALE). The helpers below apply
// it themselves; a test applies it to a limit it checks on its own.
#ifndef KORVA_TEST_TIME_SCALE
#define KORVA_TEST_TIME_SCALE 1
#endif
constexpr int kTimeScale = KORVA_TEST_TIME_SCALE;
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * kTimeScale;
}

// Asks done every `every` until it holds; false once the scaled timeout has passed. done is asked at least
// once, and once more after the pause that crosses the deadline.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

// Median gap between consecutive times from index first on; -1 ms when there are fewer than two.
std::chrono::milliseconds medianGap(const std::vector<Clock::time_point>& at, size_t first = 0);

// Values watched change by change against those sent in turn: each must be a later one than the
// last (a late look may miss some). Empty if so, else what went wrong, for the failure message.
std::string outOfTurn(const std::vector<float>& seen, const std::vector<float>& sent);

}  // namespace korva::sim
