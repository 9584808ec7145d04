/*
 * Checks and scales numbers from browser commands, using pure functions that keep no state.
 */
#include "ServoWebDrive.hpp"

namespace korva_servo {

std::optional<int32_t> driveValue(uint64_t command_value) {
  const auto low = static_cast<uint32_t>(command_value & 0xFFFFFFFFu);
  const auto high = static_cast<uint32_t>(command_value >> 32);
  const bool negative = (low & 0x80000000u) != 0;
  // The upper half may be all ones only as the sign extension of a negative low half:
  // 0xFFFFFFFFFFFFFFCE gives -50, while 4294967298 (upper half 1) is refused.
  if (high != 0 && !(high == 0xFFFFFFFFu && negative)) return std::nullopt;
  return static_cast<int32_t>(low);
}

std::optional<int> launchMode(uint64_t field) {
  if (field < 1 || field > 5) return std::nullopt;
  return static_cast<int>(field);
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
