/*
 * Madgwick's gradient-descent orientation filter, with the calls of the Mongoose OS
 * imu library that the IMU program makes. Single precision throughout.
 *
 * The orientation is a unit quaternion (w, x, y, z) that rotates sensor coordinates into
 * the earth frame. Each update integrates the gyroscope and takes one normalised
 * gradient-descent step of size beta towards the orientation in which the measured
 * gravity (and magnetic field) fit the earth's.
 */
#ifndef MGOS_IMU_MADGWICK_H
#define MGOS_IMU_MADGWICK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct mgos_imu_madgwick {
  float beta;          /* gain of the corrective step */
  float inv_sample_freq; /* step in seconds */
  float q0, q1, q2, q3; /* orientation w, x, y, z */
  uint32_t counter;    /* updates since creation or the last reset */
};

/* A new filter at the orientation (1, 0, 0, 0); NULL when no memory is left. */
struct mgos_imu_madgwick *mgos_imu_madgwick_create(void);

/* Frees *filter and sets it to NULL; false when there is nothing to free. */
bool mgos_imu_madgwick_destroy(struct mgos_imu_madgwick **filter);

/* Step = 1 / frequency (Hz), gain = beta. A frequency that is not positive and finite,
 * or a beta that is not finite, keeps the previous value. False only for a NULL filter. */
bool mgos_imu_madgwick_set_params(struct mgos_imu_madgwick *filter, float frequency, float beta);

/* Re-seeds the orientation with (w, x, y, z), normalised, and clears the counter; a
 * quaternion of zero (or not finite) length seeds (1, 0, 0, 0). */
bool mgos_imu_madgwick_reset_default(struct mgos_imu_madgwick *filter, float w, float x, float y,
                                     float z);

/* One step with gyroscope (rad/s), accelerometer and magnetometer (any units: both vectors
 * are normalised). A magnetometer of (0, 0, 0) gives the gyroscope-and-accelerometer
 * step; an accelerometer of (0, 0, 0) gives the gyroscope alone. A sample holding NaN or
 * infinity is skipped (false) so it cannot poison the orientation. */
bool mgos_imu_madgwick_update(struct mgos_imu_madgwick *filter, float gx, float gy, float gz,
                              float ax, float ay, float az, float mx, float my, float mz);

/* The gyroscope-and-accelerometer step alone. */
bool mgos_imu_madgwick_updateIMU(struct mgos_imu_madgwick *filter, float gx, float gy, float gz,
                                 float ax, float ay, float az);

bool mgos_imu_madgwick_get_quaternion(struct mgos_imu_madgwick *filter, float *w, float *x,
                                      float *y, float *z);

#ifdef __cplusplus
}
#endif

#endif /* MGOS_IMU_MADGWICK_H */
