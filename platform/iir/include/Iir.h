// Butterworth low-pass filters: the part of the iir1 interface the IMU program uses.
//
// Design: analog Butterworth prototype, bilinear transform with the cutoff prewarped
// (K = tan(pi * fc / fs)), zeros at z = -1, each section scaled to unity gain at DC.
// An order-N filter is N / 2 second-order sections plus one first-order section when N
// is odd, run in cascade in Direct Form II. Coefficients and state are double; filter()
// allocates nothing and may be called from a real-time thread.
#pragma once

#include <cmath>
#include <stdexcept>

namespace Iir {

// One section, a0 normalised to 1: y = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
class Biquad {
public:
  double getA0() const { return 1.0; }
  double getA1() const { return a1_; }
  double getA2() const { return a2_; }
  double getB0() const { return b0_; }
  double getB1() const { return b1_; }
  double getB2() const { return b2_; }

  void setCoefficients(double b0, double b1, double b2, double a1, double a2) {
    b0_ = b0;
    b1_ = b1;
    b2_ = b2;
    a1_ = a1;
    a2_ = a2;
  }

  // Passes the input through unchanged.
  void setIdentity() { setCoefficients(1.0, 0.0, 0.0, 0.0, 0.0); }

private:
  double b0_ = 1.0, b1_ = 0.0, b2_ = 0.0, a1_ = 0.0, a2_ = 0.0;
};

// Direct Form II state of one section: the two delayed intermediate values.
class DirectFormII {
public:
  void reset() { v1_ = v2_ = 0.0; }

  double process1(double in, const Biquad& s) {
    const double w = in - s.getA1() * v1_ - s.getA2() * v2_;
    const double out = s.getB0() * w + s.getB1() * v1_ + s.getB2() * v2_;
    v2_ = v1_;
    v1_ = w;
    return out;
  }

private:
  double v1_ = 0.0, v2_ = 0.0;
};

namespace Butterworth {

template <int FilterOrder, class StateType = DirectFormII>
class LowPass {
  static_assert(FilterOrder >= 1 && FilterOrder <= 16, "Butterworth order must be 1 to 16");

public:
  static constexpr int kStages = (FilterOrder + 1) / 2;

  // Designs the filter. A cutoff of 0 means "no filtering": every section passes its input
  // through, so the filter is usable (and finite) in the bypass case. Otherwise the cutoff
  // must lie strictly between 0 and half the sample rate. The state is kept, so the
  // response can be re-tuned while running; reset() clears it.
  void setup(double sampleRate, double cutoffFrequency) {
    if (cutoffFrequency == 0.0) {
      for (auto& s : stages_) s.setIdentity();
      return;
    }
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate))
      throw std::invalid_argument("Iir: the sample rate must be positive");
    if (!(cutoffFrequency > 0.0))
      throw std::invalid_argument("Iir: the cutoff frequency cannot be negative");
    if (!(cutoffFrequency < sampleRate / 2.0))
      throw std::invalid_argument("Iir: the cutoff frequency must be below the Nyquist frequency");

    constexpr double kPi = 3.14159265358979323846;
    const double k = std::tan(kPi * cutoffFrequency / sampleRate);
    const double k2 = k * k;
    for (int i = 0; i < FilterOrder / 2; ++i) {
      // The prototype's poles lie on the left half of the unit circle; the conjugate
      // pair at -sin(theta) +- j cos(theta) gives s^2 + 2 sin(theta) s + 1.
      const double theta = kPi * (2 * i + 1) / (2.0 * FilterOrder);
      const double c = 2.0 * std::sin(theta) * k;
      const double a0 = 1.0 + c + k2;
      stages_[i].setCoefficients(k2 / a0, 2.0 * k2 / a0, k2 / a0, 2.0 * (k2 - 1.0) / a0,
                                 (1.0 - c + k2) / a0);
    }
    if (FilterOrder % 2 == 1) {
      // The real pole at s = -1.
      const double a0 = 1.0 + k;
      stages_[kStages - 1].setCoefficients(k / a0, k / a0, 0.0, (k - 1.0) / a0, 0.0);
    }
  }

  template <typename Sample>
  Sample filter(Sample in) {
    double v = static_cast<double>(in);
    for (int i = 0; i < kStages; ++i) v = state_[i].process1(v, stages_[i]);
    return static_cast<Sample>(v);
  }

  void reset() {
    for (auto& st : state_) st.reset();
  }

  int getNumStages() const { return kStages; }
  const Biquad& operator[](int stage) const { return stages_[stage]; }

private:
  Biquad stages_[kStages];
  StateType state_[kStages];
};

}  // namespace Butterworth
}  // namespace Iir
