/*
 * Smooths three-axis samples in two stages that callers can chain: an exponential average and a
 * Butterworth low-pass. The average's weight is a single atomic that may change between samples. A
 * Butterworth re-tune replaces the axis filters under a mutex, and stepping only tries to take
 * that mutex, so a sample that arrives during a re-tune is dropped.
 */
#include "IMUNodeFilters.hpp"

#include <cmath>
#include <cstdio>
#include <exception>

EMAFilter3D::EMAFilter3D(double alpha_value) { setAlpha(alpha_value); }

void EMAFilter3D::setAlpha(double a) {
  if (a >= 1.0) a = 0.9999999;
  if (!(a >= 0.0)) a = 0.0;  // also catches NaN
  alpha.store(a);
}

void EMAFilter3D::updateData(double in_x, double in_y, double in_z) {
  // Loaded once so that the three axes share one weight even if setAlpha runs meanwhile. With a =
  // 0.9 and outputs at 0, an input of 10 gives 1, then 1.9.
  const double a = alpha.load();
  x = (1.0 - a) * in_x + a * x;
  y = (1.0 - a) * in_y + a * y;
  z = (1.0 - a) * in_z + a * z;
}

BFilter3D::BFilter3D(double cutoff, int order, double rate) { updateParams(cutoff, order, rate); }

void BFilter3D::updateParams(double cutoff, int order, double rate) {
  std::lock_guard<std::mutex> lock(mutex_);
  ready.store(false);
  if (cutoff < 0.0) cutoff = 0.0;
  // At a rate of 100 a cutoff of 60 becomes 49; at a rate of 1 a cutoff of 5 becomes -0.5, which
  // the next test turns into 0.
  if (cutoff >= rate / 2.0) cutoff = rate / 2.0 - 1.0;
  // Rates of 2 Hz and less leave no room below Nyquist: bypass instead of failing.
  if (!(cutoff >= 0.0)) cutoff = 0.0;
  if (order <= 0) order = 1;
  if (order >= 4) order = 4;
  cutoff_frequency = cutoff;
  filter_order = order;
  sample_rate = rate;
  // The order matters: setup dereferences the filters created here, and both calls rely on the
  // lock taken above.
  createFilters();
  setupAllFilters();
  x = 0.0;
  y = 0.0;
  z = 0.0;
  ready.store(true);
}

void BFilter3D::createFilters() {
  auto make = [this]() -> std::unique_ptr<LowPassFilterBase> {
    switch (filter_order) {
      case 1: return std::make_unique<LowPassFilterImpl<1>>();
      case 3: return std::make_unique<LowPassFilterImpl<3>>();
      case 4: return std::make_unique<LowPassFilterImpl<4>>();
      default: return std::make_unique<LowPassFilterImpl<2>>();
    }
  };
  filter_x.reset();
  filter_y.reset();
  filter_z.reset();
  filter_x = make();
  filter_y = make();
  filter_z = make();
}

void BFilter3D::setupAllFilters() {
  LowPassFilterBase* filters[] = {filter_x.get(), filter_y.get(), filter_z.get()};
  try {
    for (auto* f : filters) f->setup(sample_rate, cutoff_frequency);
  } catch (const std::exception&) {
    // A rate the design cannot use (not a number, for one): run unfiltered.
    cutoff_frequency = 0.0;
    for (auto* f : filters) f->setup(sample_rate, 0.0);
  }
  for (auto* f : filters) f->reset();
}

void BFilter3D::updateData(double in_x, double in_y, double in_z) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !ready.load()) return;
  if (!std::isfinite(in_x) || !std::isfinite(in_y) || !std::isfinite(in_z)) {
    std::fputs("[BFilter3D] Invalid IMU input data. Skipped.\n", stderr);
    return;
  }
  if (cutoff_frequency == 0.0) {
    x = in_x;
    y = in_y;
    z = in_z;
    return;
  }
  const double fx = filter_x->filter(in_x);
  const double fy = filter_y->filter(in_y);
  const double fz = filter_z->filter(in_z);
  // A non-finite filter result is replaced by 0 on its own axis; the other axes keep theirs.
  x = std::isfinite(fx) ? fx : 0.0;
  y = std::isfinite(fy) ? fy : 0.0;
  z = std::isfinite(fz) ? fz : 0.0;
}
