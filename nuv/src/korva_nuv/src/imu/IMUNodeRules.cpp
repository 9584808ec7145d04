/*
 * Does the calculations the sensor, fusion and publishing loops need on a pass: pacing, axis and
 * unit conversion, noise gating, integration, and deciding whether a message holds anything new.
 * The functions keep no state of their own. What must last between calls, such as the pacing
 * window, the smoothed magnitude or the dead-reckoning state, is passed by reference and updated
 * in place, so any locking is up to the caller.
 */
#include "IMUNodeRules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace korva_imu {

PeriodRule readerRule(int target_hz) { return {static_cast<double>(target_hz), 0.9, 1.1, 0.5, 1000.0}; }
PeriodRule fusionRule(int target_hz) { return {target_hz + 1.0, 0.9, 1.1, 0.5, 1000.0}; }
PeriodRule ahrsPublisherRule(int target_hz) { return {target_hz + 1.0, 0.9, 1.1, 0.5, 1000.0}; }
PeriodRule fusionPublisherRule(int target_hz) { return {target_hz + 1.0, 0.5, 1.3, 0.1, 1000.0}; }

double adaptPeriod(AdaptivePeriod& state, const PeriodRule& rule, double kP, AdaptivePeriod::Clock::time_point now) {
  ++state.passes;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - state.window_start).count();
  if (elapsed_ms < 1000) return -1.0;
  // Scaled by the window's real length: 120 passes in 1200 ms measure 100 Hz.
  const double measured = state.passes * (1000.0 / static_cast<double>(elapsed_ms));
  const double error = rule.target_hz - measured;
  // A loop that runs too slowly gets a shorter period: target 100, measured 90 and kP 0.01 give a
  // factor of 0.9. The clamp limits how far one odd window can move the period.
  const double factor = std::clamp(1.0 - kP * error, rule.factor_min, rule.factor_max);
  state.period_ms = std::clamp(state.period_ms * factor, rule.period_min_ms, rule.period_max_ms);
  state.passes = 0;
  state.window_start = now;
  return measured;
}

Vec3 bnoAcceleration(float x, float y, float z) { return {x / 100.0f, y / 100.0f, z / -100.0f}; }

void bmiToNodeAxes(const std::array<float, 6>& s, int rotation_degrees, Vec3& acc, Vec3& gyro) {
  const float pi = static_cast<float>(M_PI);
  const float theta = static_cast<float>(rotation_degrees) * pi / 180.0f;
  const float c = std::cos(theta);
  const float sn = std::sin(theta);
  // A turn about z, then a flip of x: at 0 degrees the result is (-s[0], s[1]), at 90 degrees
  // (s[1], s[0]). The angular rates below turn the same way, but their z changes sign as well.
  acc.x = -(s[0] * c - s[1] * sn);
  acc.y = s[0] * sn + s[1] * c;
  acc.z = s[2];
  const float gx = s[3] * pi / 180.0f;
  const float gy = s[4] * pi / 180.0f;
  const float gz = s[5] * pi / 180.0f;
  gyro.x = -(gx * c - gy * sn);
  gyro.y = gx * sn + gy * c;
  gyro.z = -gz;
}

Vec3 gyroZeroRule(const Vec3& g, double threshold, double& smoothed) {
  const double magnitude = std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z);
  // The smoothing delays the gate both ways. From rest, a steady magnitude of 1 gives 0.1, 0.19,
  // 0.271, so a threshold of 0.25 lets the third sample through.
  smoothed = 0.1 * magnitude + 0.9 * smoothed;
  return smoothed > threshold ? g : Vec3{};
}

Vec3 linearZeroRule(const Vec3& v, double threshold) {
  auto cut = [threshold](double value) {
    const float f = static_cast<float>(value);
    return std::fabs(f) < threshold ? 0.0 : static_cast<double>(f);
  };
  return {cut(v.x), cut(v.y), cut(v.z)};
}

void blend(Vec3& shared, const Vec3& r, double g) {
  shared.x = r.x * g + shared.x * (1.0 - g);
  shared.y = r.y * g + shared.y * (1.0 - g);
  shared.z = r.z * g + shared.z * (1.0 - g);
}

void deadReckon(DeadReckoning& st, const Vec3& linear, const Vec3& gyro, double dt) {
  // A zero, negative or NaN step cannot be divided by; position and previous_gyro keep their
  // values.
  if (!(dt > 0.0)) {
    st.angular_acceleration = {};
    st.velocity = {};
    return;
  }
  st.angular_acceleration = {(gyro.x - st.previous_gyro.x) / dt, (gyro.y - st.previous_gyro.y) / dt,
                             (gyro.z - st.previous_gyro.z) / dt};
  auto axis = [dt](double a, double& v, double& p) {
    // With almost no acceleration the velocity loses 2% per call, whatever dt is, and snaps to 0
    // once tiny, so leftover drift dies out.
    if (std::fabs(a) < 0.0001) {
      v *= 0.98;
      if (std::fabs(v) < 0.0001) v = 0.0;
    } else {
      v += a * dt;
    }
    p += v * dt + 0.5 * a * dt * dt;
  };
  axis(-linear.x, st.velocity.x, st.position.x);
  axis(-linear.y, st.velocity.y, st.position.y);
  axis(-linear.z, st.velocity.z, st.position.z);
  st.previous_gyro = gyro;
}

void restartDeadReckoning(DeadReckoning& st, const Vec3& gyro) {
  // The next step then takes its difference from this rate, not from one measured before the gap.
  st.previous_gyro = gyro;
  st.angular_acceleration = {};
}

// Bit r of carried selects reading r. An equal number counts as not newer, and an empty mask gives
// true.
bool allNewer(const ReadingMarks& now, const ReadingMarks& published, unsigned carried) {
  for (unsigned r = 0; r < kBnoReadings; ++r)
    if ((carried & (1u << r)) && now.number[r] <= published.number[r]) return false;
  return true;
}

// A selected reading that was never made still has time 0, which pulls the result to 0; so does an
// empty mask.
std::int64_t oldestAt(const ReadingMarks& marks, unsigned carried) {
  std::int64_t oldest = INT64_MAX;
  for (unsigned r = 0; r < kBnoReadings; ++r)
    if (carried & (1u << r)) oldest = std::min(oldest, marks.at_ns[r]);
  return oldest == INT64_MAX ? 0 : oldest;
}

bool allFinite(const double* values, size_t count) {
  return std::all_of(values, values + count, [](double v) { return std::isfinite(v); });
}

bool isZero(const Eigen::Quaterniond& q) { return q.w() == 0.0 && q.x() == 0.0 && q.y() == 0.0 && q.z() == 0.0; }

Eigen::Quaterniond applyOffset(const Eigen::Quaterniond& offset, const Eigen::Quaterniond& q) {
  // Eigen's inverse of an all-zero quaternion is zero too, so the product would wipe out the
  // orientation. Otherwise, an offset equal to q gives the identity.
  if (isZero(offset)) return q;
  return offset.inverse() * q;
}

}  // namespace korva_imu
