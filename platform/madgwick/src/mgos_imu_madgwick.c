/*
 * Madgwick, "An efficient orientation filter for inertial and inertial/magnetic sensor
 * arrays" (2010): q' = q + dt * (1/2 q (x) (0, w) - beta * grad / |grad|), with grad the
 * gradient of the error between the measured and the expected field directions.
 */
#include "mgos_imu_madgwick.h"

#include <math.h>
#include <stdlib.h>

static bool all_finite(const float *v, int n) {
  for (int i = 0; i < n; ++i)
    if (!isfinite(v[i])) return false;
  return true;
}

/* Scales v to unit length; false (v untouched) when its length is zero or not finite. */
static bool normalise(float *v, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += v[i] * v[i];
  const float norm = sqrtf(sum);
  if (!(norm > 0.0f) || !isfinite(norm)) return false;
  for (int i = 0; i < n; ++i) v[i] /= norm;
  return true;
}

/* Rate of change of q from the gyroscope: 1/2 q (x) (0, g). */
static void gyro_rate(const float q[4], float gx, float gy, float gz, float qdot[4]) {
  qdot[0] = 0.5f * (-q[1] * gx - q[2] * gy - q[3] * gz);
  qdot[1] = 0.5f * (q[0] * gx + q[2] * gz - q[3] * gy);
  qdot[2] = 0.5f * (q[0] * gy - q[1] * gz + q[3] * gx);
  qdot[3] = 0.5f * (q[0] * gz + q[1] * gy - q[2] * gx);
}

/* Gradient J^T f of the gravity error: f is the earth's (0, 0, 1) seen from the sensor
 * minus the measured unit acceleration a. */
static void gravity_gradient(const float q[4], const float a[3], float s[4]) {
  const float f1 = 2.0f * (q[1] * q[3] - q[0] * q[2]) - a[0];
  const float f2 = 2.0f * (q[0] * q[1] + q[2] * q[3]) - a[1];
  const float f3 = 2.0f * (0.5f - q[1] * q[1] - q[2] * q[2]) - a[2];
  s[0] = -2.0f * q[2] * f1 + 2.0f * q[1] * f2;
  s[1] = 2.0f * q[3] * f1 + 2.0f * q[0] * f2 - 4.0f * q[1] * f3;
  s[2] = -2.0f * q[0] * f1 + 2.0f * q[3] * f2 - 4.0f * q[2] * f3;
  s[3] = 2.0f * q[1] * f1 + 2.0f * q[2] * f2;
}

/* Adds J^T f of the magnetic error; the earth field b = (bx, 0, bz) is the measured unit
 * field m turned into the earth frame and rotated into the x-z plane, so only its
 * inclination counts. */
static void magnetic_gradient(const float q[4], const float m[3], float s[4]) {
  const float q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
  /* h = q (x) m (x) q* */
  const float hx = 2.0f * (m[0] * (0.5f - q2 * q2 - q3 * q3) + m[1] * (q1 * q2 - q0 * q3) +
                           m[2] * (q1 * q3 + q0 * q2));
  const float hy = 2.0f * (m[0] * (q1 * q2 + q0 * q3) + m[1] * (0.5f - q1 * q1 - q3 * q3) +
                           m[2] * (q2 * q3 - q0 * q1));
  const float hz = 2.0f * (m[0] * (q1 * q3 - q0 * q2) + m[1] * (q2 * q3 + q0 * q1) +
                           m[2] * (0.5f - q1 * q1 - q2 * q2));
  const float bx = sqrtf(hx * hx + hy * hy);
  const float bz = hz;

  const float f4 = 2.0f * bx * (0.5f - q2 * q2 - q3 * q3) + 2.0f * bz * (q1 * q3 - q0 * q2) - m[0];
  const float f5 = 2.0f * bx * (q1 * q2 - q0 * q3) + 2.0f * bz * (q0 * q1 + q2 * q3) - m[1];
  const float f6 = 2.0f * bx * (q0 * q2 + q1 * q3) + 2.0f * bz * (0.5f - q1 * q1 - q2 * q2) - m[2];

  s[0] += -2.0f * bz * q2 * f4 + (-2.0f * bx * q3 + 2.0f * bz * q1) * f5 + 2.0f * bx * q2 * f6;
  s[1] += 2.0f * bz * q3 * f4 + (2.0f * bx * q2 + 2.0f * bz * q0) * f5 +
          (2.0f * bx * q3 - 4.0f * bz * q1) * f6;
  s[2] += (-4.0f * bx * q2 - 2.0f * bz * q0) * f4 + (2.0f * bx * q1 + 2.0f * bz * q3) * f5 +
          (2.0f * bx * q0 - 4.0f * bz * q2) * f6;
  s[3] += (-4.0f * bx * q3 + 2.0f * bz * q1) * f4 + (-2.0f * bx * q0 + 2.0f * bz * q2) * f5 +
          2.0f * bx * q1 * f6;
}

/* One step; mag is NULL for the gyroscope-and-accelerometer form. */
static bool step(struct mgos_imu_madgwick *f, float gx, float gy, float gz, const float acc[3],
                 const float *mag) {
  float q[4] = {f->q0, f->q1, f->q2, f->q3};
  float qdot[4];
  gyro_rate(q, gx, gy, gz, qdot);

  float a[3] = {acc[0], acc[1], acc[2]};
  if (normalise(a, 3)) {
    float s[4];
    gravity_gradient(q, a, s);
    if (mag) {
      float m[3] = {mag[0], mag[1], mag[2]};
      if (normalise(m, 3)) magnetic_gradient(q, m, s);
    }
    /* At the exact optimum the gradient vanishes: there is nothing to correct, and
     * normalising it would divide by zero. */
    if (normalise(s, 4))
      for (int i = 0; i < 4; ++i) qdot[i] -= f->beta * s[i];
  }

  for (int i = 0; i < 4; ++i) q[i] += qdot[i] * f->inv_sample_freq;
  if (!normalise(q, 4)) return false; /* keep the last good orientation */
  f->q0 = q[0];
  f->q1 = q[1];
  f->q2 = q[2];
  f->q3 = q[3];
  f->counter++;
  return true;
}

struct mgos_imu_madgwick *mgos_imu_madgwick_create(void) {
  struct mgos_imu_madgwick *f = calloc(1, sizeof(*f));
  if (!f) return NULL;
  f->beta = 0.1f;
  f->inv_sample_freq = 1.0f / 100.0f;
  f->q0 = 1.0f;
  return f;
}

bool mgos_imu_madgwick_destroy(struct mgos_imu_madgwick **filter) {
  if (!filter || !*filter) return false;
  free(*filter);
  *filter = NULL;
  return true;
}

bool mgos_imu_madgwick_set_params(struct mgos_imu_madgwick *filter, float frequency, float beta) {
  if (!filter) return false;
  if (frequency > 0.0f && isfinite(frequency)) filter->inv_sample_freq = 1.0f / frequency;
  if (isfinite(beta)) filter->beta = beta;
  return true;
}

bool mgos_imu_madgwick_reset_default(struct mgos_imu_madgwick *filter, float w, float x, float y,
                                     float z) {
  if (!filter) return false;
  float q[4] = {w, x, y, z};
  if (!normalise(q, 4)) {
    q[0] = 1.0f;
    q[1] = q[2] = q[3] = 0.0f;
  }
  filter->q0 = q[0];
  filter->q1 = q[1];
  filter->q2 = q[2];
  filter->q3 = q[3];
  filter->counter = 0;
  return true;
}

bool mgos_imu_madgwick_update(struct mgos_imu_madgwick *filter, float gx, float gy, float gz,
                              float ax, float ay, float az, float mx, float my, float mz) {
  const float in[9] = {gx, gy, gz, ax, ay, az, mx, my, mz};
  if (!filter || !all_finite(in, 9)) return false;
  const bool no_mag = mx == 0.0f && my == 0.0f && mz == 0.0f;
  return step(filter, gx, gy, gz, in + 3, no_mag ? NULL : in + 6);
}

bool mgos_imu_madgwick_updateIMU(struct mgos_imu_madgwick *filter, float gx, float gy, float gz,
                                 float ax, float ay, float az) {
  const float in[6] = {gx, gy, gz, ax, ay, az};
  if (!filter || !all_finite(in, 6)) return false;
  return step(filter, gx, gy, gz, in + 3, NULL);
}

bool mgos_imu_madgwick_get_quaternion(struct mgos_imu_madgwick *filter, float *w, float *x,
                                      float *y, float *z) {
  if (!filter) return false;
  if (w) *w = filter->q0;
  if (x) *x = filter->q1;
  if (y) *y = filter->q2;
  if (z) *z = filter->q3;
  return true;
}
