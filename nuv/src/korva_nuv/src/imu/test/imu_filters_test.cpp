/*
 * Checks two three-axis smoothing filters, one set by a single weight and one by cutoff, order and
 * sample rate. Samples go in through updateData and results are read back from x, y and z, so each
 * test steps a filter and compares those fields. Settings are checked after clamping, then the
 * responses, then re-tuning while samples flow. The last test chains both filters across two
 * threads.
 */
#include "IMUNodeFilters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>
#include <thread>

namespace {
void expectAll(BFilter3D& f, double want, double tol) {
  EXPECT_NEAR(f.x, want, tol);
  EXPECT_NEAR(f.y, want, tol);
  EXPECT_NEAR(f.z, want, tol);
}
}  // namespace

TEST(EMAFilter3D, AlphaClampsAndSmoothing) {
  const struct {
    double in, stored;
  } clamps[] = {{1.0, 0.9999999}, {2.5, 0.9999999}, {-0.3, 0.0}, {0.25, 0.25}, {NAN, 0.0}};
  // Alpha weights the old output, so exactly 1.0 would give new samples no weight and freeze the
  // output; the cap stays just below it. NaN falls back to 0, which passes data through.
  for (const auto& c : clamps) EXPECT_EQ(EMAFilter3D(c.in).alpha.load(), c.stored) << c.in;

  EMAFilter3D none(0.0);
  none.updateData(1.5, -2.0, 3.0);
  EXPECT_EQ(none.x, 1.5);
  EXPECT_EQ(none.y, -2.0);
  EXPECT_EQ(none.z, 3.0);

  EMAFilter3D f(0.1);
  // From 0 with alpha 0.1, each step is 0.1 * old + 0.9 * 1: 0.9, then 0.09 + 0.9 = 0.99.
  for (double want : {0.9, 0.99, 0.999, 0.9999}) {
    f.updateData(1.0, 1.0, 1.0);
    EXPECT_NEAR(f.x, want, 1e-12);
  }
  // The state survives a new alpha.
  f.setAlpha(0.5);
  // 0.5 * 0.9999 + 0.5 * 0 = 0.49995; a cleared state would give 0.
  f.updateData(0.0, 0.0, 0.0);
  EXPECT_NEAR(f.x, 0.49995, 1e-12);

  EMAFilter3D slow(0.9);
  int n = 0;
  while (slow.x < 0.9 && n < 100) {
    slow.updateData(1.0, 1.0, 1.0);
    ++n;
  }
  // After n steps the output is 1 - 0.9^n; 0.9^21 is about 0.109 and 0.9^22 about 0.098, so step
  // 22 is the first past 0.9.
  EXPECT_EQ(n, 22);
}

TEST(BFilter3D, SettingsAreClamped) {
  const struct {
    double cutoff;
    int order;
    double rate;
    double want_cutoff;
    int want_order;
  } cases[] = {
      {5, 2, 150, 5, 2},   {-5, 2, 150, 0, 2}, {80, 2, 150, 74, 2}, {75, 3, 150, 74, 3},
      {5, 0, 150, 5, 1},   {5, -3, 150, 5, 1}, {5, 7, 150, 5, 4},
      {5, 2, 2, 0, 2},  // no room below Nyquist: bypass rather than a negative cutoff
      {5, 2, 0, 0, 2},
  };
  // The cutoff limit is rate / 2 - 1: 74 at 150 Hz, 0 at 2 Hz. Order is held to 1 to 4.
  for (const auto& c : cases) {
    BFilter3D f(c.cutoff, c.order, c.rate);
    EXPECT_EQ(f.cutoff_frequency, c.want_cutoff) << c.cutoff << " " << c.order << " " << c.rate;
    EXPECT_EQ(f.filter_order, c.want_order) << c.cutoff << " " << c.order << " " << c.rate;
    EXPECT_TRUE(f.ready.load());
  }
}

TEST(BFilter3D, StepResponsesMatchReference) {
  const struct {
    double cutoff;
    int order;
    double rate;
    double y[3];
  } cases[] = {
      {5, 2, 150, {0.009525762376, 0.04482397159, 0.1074687877}},
      {80, 2, 150, {0.9708150393, 1.028308516, 0.9725657513}},  // filtered at 74 Hz
      {5, 1, 150, {0.0951079834, 0.2672328932, 0.4066168969}},
      {5, 3, 150, {0.000941313747, 0.006195596646, 0.02047055005}},
      {5, 4, 150, {9.276462029e-05, 7.841565095e-04, 3.310423675e-03}},
      {5, 2, 500, {0.0009446918438, 0.004639567813, 0.01178152557}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cutoff << " Hz order " << c.order << " at " << c.rate);
    BFilter3D f(c.cutoff, c.order, c.rate);
    for (double want : c.y) {
      f.updateData(1.0, 1.0, 1.0);
      // The tolerance is relative because the order 4 response starts near 1e-4, where a fixed one
      // could hide a large error.
      expectAll(f, want, 1e-6 * want);
    }
  }
}

TEST(BFilter3D, BypassRetuneAndNonFiniteData) {
  BFilter3D bypass(-5, 2, 150);
  for (double v : {1.0, -7.5, 42.0}) {
    bypass.updateData(v, 2 * v, 3 * v);
    EXPECT_EQ(bypass.x, v);
    EXPECT_EQ(bypass.y, 2 * v);
    EXPECT_EQ(bypass.z, 3 * v);
  }

  BFilter3D f(5, 2, 150);
  f.updateData(1, 1, 1);
  f.updateData(1, 1, 1);
  testing::internal::CaptureStderr();
  // One bad axis drops the whole sample, x and z included.
  f.updateData(1, std::numeric_limits<double>::quiet_NaN(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[BFilter3D] Invalid IMU input data. Skipped.\n");
  expectAll(f, 0.04482397159, 1e-9);
  f.updateData(1, 1, 1);  // the skipped sample did not advance the state
  expectAll(f, 0.1074687877, 1e-9);

  // A re-tune restarts from 0 and a cleared state.
  f.updateParams(5, 2, 150);
  expectAll(f, 0.0, 0.0);
  f.updateData(1, 1, 1);
  expectAll(f, 0.009525762376, 1e-9);

  // While a re-tune is in progress nothing is stepped.
  f.ready = false;
  f.updateData(5, 5, 5);
  expectAll(f, 0.009525762376, 1e-9);
  f.ready = true;

  // Overflowing sections give 0, not infinity.
  BFilter3D wide(74, 2, 150);
  bool zeroed = false;
  for (int i = 0; i < 4; ++i) {
    // DBL_MAX is finite, so it gets past the input check and overflows inside the filter.
    wide.updateData(DBL_MAX, DBL_MAX, -DBL_MAX);
    EXPECT_TRUE(std::isfinite(wide.x) && std::isfinite(wide.y) && std::isfinite(wide.z));
    zeroed = zeroed || wide.x == 0.0;
  }
  // Without this, the finite checks could pass with no overflow ever reached.
  EXPECT_TRUE(zeroed);
}

// A reader thread steps while the reload thread re-tunes (run under the thread sanitizer too).
TEST(BFilter3D, RetuneWhileStepping) {
  BFilter3D f(5, 2, 500);
  EMAFilter3D ema(0.5);
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::thread reader([&] {
    while (!stop) {
      ema.updateData(1, 1, 1);
      f.updateData(ema.x, ema.y, ema.z);
      const double v = f.x;
      // The input stays within 0 to 1, so the margin of 0.5 allows for overshoot while catching a
      // step on mismatched coefficients and state.
      if (!std::isfinite(v) || v < -0.5 || v > 1.5) ++bad;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // Cutoffs 1 to 50 and orders 1 to 4 change together, so the section layout changes under the
    // reader too.
    f.updateParams(1 + i % 50, 1 + i % 4, 500);
    ema.setAlpha((i % 10) / 10.0);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(f.ready.load());
}
