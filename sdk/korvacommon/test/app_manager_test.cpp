/*
 * Builds the object once with stdout captured, then compares the whole text and the time taken: at
 * least the 2 s pause, and under 5 s, which leaves the child 3 s.
 */
#include "KorvaAppManager.hpp"

#include <gtest/gtest.h>

#include <chrono>

TEST(KorvaAppManager, RunsTheChildAndReportsItsStatus) {
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  { KorvaCommon::KorvaAppManager demo; }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nExample 1c - Hello World through a function on Unix-like systems\n"
            "Output from stdout: Hello World\n"
            "Example 1c process returned: 0 (success)\n");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(5));
}
