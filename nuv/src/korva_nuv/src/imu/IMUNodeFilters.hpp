// Smoothing of the IMU's three-axis readings: an exponential moving average followed by a
// Butterworth low-pass filter. Each instance is stepped by one reader thread and re-tuned
// from the parameter reload thread; stepping never blocks and never allocates.
#pragma once

#include <Iir.h>

#include <atomic>
#include <memory>
#include <mutex>

// One-axis low-pass filter whose order is chosen at run time.
class LowPassFilterBase {
public:
  virtual ~LowPassFilterBase() = default;
  virtual void setup(double sample_rate, double cutoff_frequency) = 0;
  virtual double filter(double sample) = 0;
  virtual void reset() = 0;
};

template <int Order>
class LowPassFilterImpl : public LowPassFilterBase {
public:
  void setup(double sample_rate, double cutoff_frequency) override {
    filter_.setup(sample_rate, cutoff_frequency);
  }
  double filter(double sample) override { return filter_.filter(sample); }
  void reset() override { filter_.reset(); }

private:
  Iir::Butterworth::LowPass<Order, Iir::DirectFormII> filter_;
};

// y = (1 - alpha) * input + alpha * y: alpha weights the previous output.
class EMAFilter3D {
public:
  explicit EMAFilter3D(double alpha);

  // Clamped to [0, 0.9999999]; 1 would freeze the output for good.
  void setAlpha(double alpha);
  void updateData(double in_x, double in_y, double in_z);

  std::atomic<double> alpha{0.0};
  double x = 0.0, y = 0.0, z = 0.0;
};

class BFilter3D {
public:
  BFilter3D(double cutoff, int order, double rate);
  ~BFilter3D() = default;

  // Re-tunes: clamps the settings, rebuilds the three axis filters from a cleared state and
  // zeroes the outputs. A cutoff of 0 bypasses the filter.
  void updateParams(double cutoff, int order, double rate);
  void createFilters();
  void setupAllFilters();
  // Filters one sample per axis. Returns at once while a re-tune runs; skips (with one
  // line on standard error) a sample that is not finite.
  void updateData(double in_x, double in_y, double in_z);

  // Outputs, read by the stepping thread after updateData. Atomic because a re-tune on
  // the reload thread zeroes them.
  std::atomic<double> x{0.0}, y{0.0}, z{0.0};

  double cutoff_frequency = 5.0;
  int filter_order = 2;
  double sample_rate = 100.0;
  std::unique_ptr<LowPassFilterBase> filter_x, filter_y, filter_z;
  std::atomic<bool> ready{false};

private:
  std::mutex mutex_;  // held by a re-tune; stepping only try-locks it
};
