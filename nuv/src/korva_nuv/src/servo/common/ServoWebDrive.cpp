#include "ServoWebDrive.hpp"

namespace korva_servo {

int32_t driveValue(uint64_t command_value) {
  return static_cast<int32_t>(static_cast<uint32_t>(command_value & 0xFFFFFFFFu));
}

float drivePwm(int32_t v) {
  float x = static_cast<float>(v) / 100.0f;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return x;
}

float driveGoal(int32_t v, float lo, float hi) {
  const float t = (static_cast<float>(v) + 100.0f) / 200.0f;
  return lo + (hi - lo) * t;
}

}  // namespace korva_servo
