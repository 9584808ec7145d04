/*
 * Drives the orientation filter through its C interface with made-up samples and compares the
 * quaternion it reaches with precomputed values, closed forms or a known orientation. Filter holds
 * one C filter per object; run() repeats a constant sample so that the state builds up from call
 * to call, and q() copies the orientation out for expectQuat. toSensor works in the other
 * direction, turning a chosen orientation into the readings a sensor in it would give.
 */
#include "mgos_imu_madgwick.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Quat {
  float w, x, y, z;
};

class Filter {
public:
  // set_params returns false just for a NULL filter, so this check also reports a failed create.
  Filter(float freq, float beta) : f_(mgos_imu_madgwick_create()) {
    EXPECT_TRUE(mgos_imu_madgwick_set_params(f_, freq, beta));
  }
  ~Filter() { mgos_imu_madgwick_destroy(&f_); }
  mgos_imu_madgwick* get() { return f_; }
  // Simulates steps / freq seconds of constant input. Results of the updates are dropped, so a
  // rejected sample shows up only as an unchanged orientation.
  void run(int steps, const float g[3], const float a[3], const float m[3] = kNoMag) {
    for (int i = 0; i < steps; ++i)
      mgos_imu_madgwick_update(f_, g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
  }
  Quat q() {
    Quat r{};
    mgos_imu_madgwick_get_quaternion(f_, &r.w, &r.x, &r.y, &r.z);
    return r;
  }
  // Three exact zeros select the gyroscope-and-accelerometer step.
  static constexpr float kNoMag[3] = {0, 0, 0};

private:
  mgos_imu_madgwick* f_;
};

// A tolerance of 0 demands equal values. q and -q count as different here although they are the
// same rotation.
void expectQuat(Quat got, Quat want, float tol) {
  EXPECT_NEAR(got.w, want.w, tol);
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

float norm(Quat q) { return std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z); }

// v rotated from the earth frame into the sensor frame of orientation q (R^T v).
void toSensor(Quat q, const double v[3], float out[3]) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  // r turns sensor into earth coordinates; summing down column i applies its transpose, the
  // inverse rotation.
  for (int i = 0; i < 3; ++i) out[i] = float(r[0][i] * v[0] + r[1][i] * v[1] + r[2][i] * v[2]);
}

}  // namespace

// Computed independently from the published algorithm.
TEST(Madgwick, ReferenceSteps) {
  {
    Filter f(100, 0.1f);
    const float g[3] = {0.1f, -0.2f, 0.3f}, a[3] = {0.5f, -0.3f, 9.7f};
    f.run(1, g, a);
    // The step is 0.01 s. For x the gyroscope adds 0.5 * 0.1 * 0.01 = 0.0005 and the correction
    // takes off 0.1 * 0.01 * 0.5145, leaving -0.0000145. z has no gravity gradient at the start
    // orientation, so it is the gyroscope's 0.0015 alone.
    expectQuat(f.q(), {0.9999971f, -0.0000145f, -0.0018575f, 0.0015000f}, 1e-5f);
  }
  {
    Filter f(1100, 0.2f);
    // Gravity tilted by 45 degrees about x: the target is w = cos(22.5 deg) = 0.92388, x =
    // sin(22.5 deg) = 0.38268. One simulated second covers about half the way.
    const float g[3] = {0, 0, 0}, a[3] = {0, 0.7071068f, 0.7071068f};
    f.run(1100, g, a);
    const Quat q1 = f.q();
    EXPECT_NEAR(q1.w, 0.9809338f, 1e-5f);
    EXPECT_NEAR(q1.x, 0.1943421f, 1e-5f);
    // Continues from q1, to five simulated seconds in all. The result then lies within one step,
    // 0.2 / 1100, of the target.
    f.run(4400, g, a);
    const Quat q2 = f.q();
    EXPECT_NEAR(q2.w, 0.9239106f, 1e-5f);
    EXPECT_NEAR(q2.x, 0.3826085f, 1e-5f);
  }
}

// Gravity exactly along z while turning about z: the corrective step has zero norm at
// every pass and must be skipped rather than divide by zero.
TEST(Madgwick, AlignedGravityGivesPureGyroTurnWithoutNaN) {
  Filter f(1100, 0.2f);
  const float g[3] = {0, 0, 1}, a[3] = {0, 0, 1};
  f.run(1100, g, a);
  const Quat q = f.q();
  ASSERT_FALSE(std::isnan(q.w) || std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z));
  // 1 rad/s for 1100 steps of 1/1100 s turns by 1 rad, and a quaternion holds half the angle.
  expectQuat(q, {std::cos(0.5f), 0, 0, std::sin(0.5f)}, 1e-4f);
  EXPECT_NEAR(norm(q), 1.0f, 1e-6f);
}

TEST(Madgwick, ConvergesToStaticOrientation) {
  // Tilted by 30 degrees about x, then turned 70 degrees about z.
  const double tilt = 30 * M_PI / 180, yaw = 70 * M_PI / 180;
  const Quat qz{float(std::cos(yaw / 2)), 0, 0, float(std::sin(yaw / 2))};
  const Quat qx{float(std::cos(tilt / 2)), float(std::sin(tilt / 2)), 0, 0};
  // The right-hand factor acts first: tilt, then turn. The terms left out are products with the
  // zero components.
  const Quat truth{qz.w * qx.w, qz.w * qx.x, qz.z * qx.x, qz.z * qx.w};  // qz * qx
  // The filter takes the earth's field to have no y component. With one here it would settle on a
  // heading other than that of truth.
  const double gravity[3] = {0, 0, 9.81}, field[3] = {22.0, 0, -41.0};  // field in the x-z plane
  float a[3], m[3];
  toSensor(truth, gravity, a);
  toSensor(truth, field, m);
  const float g[3] = {0, 0, 0};

  // The normalised step never shrinks, so the filter settles within about beta / rate.
  Filter marg(1000, 0.5f);
  marg.run(20000, g, a, m);
  // Comparing components works because truth has w of about 0.79, on the same side as the starting
  // (1, 0, 0, 0). A step is 0.5 / 1000 = 0.0005, well inside the tolerance.
  expectQuat(marg.q(), truth, 2e-3f);
  EXPECT_NEAR(norm(marg.q()), 1.0f, 1e-6f);

  // Without the magnetometer only the tilt is observable: the heading stays where it was.
  Filter imu(1000, 0.5f);
  imu.run(20000, g, a);
  const Quat q = imu.q();
  float up[3];
  const double ez[3] = {0, 0, 1};
  // The earth's vertical seen from the sensor does not change with heading, so it compares the
  // tilt alone.
  toSensor(q, ez, up);
  EXPECT_NEAR(up[0], a[0] / 9.81f, 1e-3f);
  EXPECT_NEAR(up[1], a[1] / 9.81f, 1e-3f);
  EXPECT_NEAR(up[2], a[2] / 9.81f, 1e-3f);
}

TEST(Madgwick, ZeroMagnetometerIsTheSixAxisStep) {
  Filter a(500, 0.3f), b(500, 0.3f);
  for (int i = 0; i < 50; ++i) {
    const float t = 0.01f * i;
    mgos_imu_madgwick_update(a.get(), 0.3f, -0.1f, 0.2f, std::sin(t), 0.4f, 9.0f, 0, 0, 0);
    mgos_imu_madgwick_updateIMU(b.get(), 0.3f, -0.1f, 0.2f, std::sin(t), 0.4f, 9.0f);
  }
  const Quat qa = a.q(), qb = b.q();
  // Exact equality is fair: both entry points reach the same step with no magnetometer, hence the
  // same arithmetic.
  EXPECT_EQ(qa.w, qb.w);
  EXPECT_EQ(qa.x, qb.x);
  EXPECT_EQ(qa.y, qb.y);
  EXPECT_EQ(qa.z, qb.z);
}

TEST(Madgwick, StaysUnitAndFiniteOnHostileInput) {
  Filter f(1100, 0.2f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float g[3] = {1.5f, -0.7f, 0.2f}, a[3] = {0.2f, 0.1f, 1.0f}, m[3] = {0.3f, 0.1f, -0.5f};
  f.run(300, g, a, m);
  const Quat before = f.q();
  EXPECT_FALSE(mgos_imu_madgwick_update(f.get(), nan, 0, 0, 0, 0, 1, 0, 0, 0));
  EXPECT_FALSE(mgos_imu_madgwick_update(f.get(), 0, 0, 0, 0, inf, 1, 0, 0, 0));
  EXPECT_FALSE(mgos_imu_madgwick_updateIMU(f.get(), 0, 0, 0, 0, 0, nan));
  // Rejected samples return before the state is touched, so not even rounding may differ.
  expectQuat(f.q(), before, 0);
  // Zero acceleration: the gyroscope alone turns the filter.
  const float zero[3] = {0, 0, 0};
  // Without a usable accelerometer the step skips the magnetometer as well, although m is valid.
  f.run(300, g, zero, m);
  EXPECT_NEAR(norm(f.q()), 1.0f, 1e-6f);
  EXPECT_FALSE(std::isnan(f.q().w));
}

TEST(Madgwick, ParamsResetAndLifetime) {
  Filter f(100, 0.1f);
  // A measured rate of 0 must not turn the step into infinity.
  EXPECT_TRUE(mgos_imu_madgwick_set_params(f.get(), 0.0f, 0.1f));
  // The 1/100 s set by the constructor stays.
  EXPECT_FLOAT_EQ(f.get()->inv_sample_freq, 0.01f);

  const float g[3] = {0.2f, 0, 0}, a[3] = {0, 0, 1};
  f.run(10, g, a);
  EXPECT_EQ(f.get()->counter, 10u);
  EXPECT_TRUE(mgos_imu_madgwick_reset_default(f.get(), 0.0f, 0.0f, 0.0f, 2.0f));
  // A length of 2 divides out to exactly 1.
  expectQuat(f.q(), {0, 0, 0, 1}, 0);
  EXPECT_EQ(f.get()->counter, 0u);
  EXPECT_TRUE(mgos_imu_madgwick_reset_default(f.get(), 0, 0, 0, 0));
  expectQuat(f.q(), {1, 0, 0, 0}, 0);

  EXPECT_FALSE(mgos_imu_madgwick_set_params(nullptr, 100, 0.1f));
  EXPECT_FALSE(mgos_imu_madgwick_update(nullptr, 0, 0, 0, 0, 0, 1, 0, 0, 0));
  EXPECT_FALSE(mgos_imu_madgwick_get_quaternion(nullptr, nullptr, nullptr, nullptr, nullptr));
  mgos_imu_madgwick* own = mgos_imu_madgwick_create();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->q0, 1.0f);
  EXPECT_TRUE(mgos_imu_madgwick_destroy(&own));
  EXPECT_EQ(own, nullptr);
  // The first call cleared the pointer, so a repeated destroy finds nothing to free.
  EXPECT_FALSE(mgos_imu_madgwick_destroy(&own));
}
