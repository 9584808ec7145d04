#pragma once
// How the browser's drive slider maps onto the servo: its value v is expected in -100 to
// 100 (the low 32 bits of the command value, taken as a signed number).
#include <cstdint>

namespace korva_servo {

// The signed drive value carried in a command's 64-bit field.
int32_t driveValue(uint64_t command_value);

// PWM mode: v / 100, limited to [-1, 1].
float drivePwm(int32_t v);

// Goal modes: -100 gives lo, 100 gives hi, 0 the middle; beyond that range the goal goes
// past the limits (the controllers limit it again).
float driveGoal(int32_t v, float lo, float hi);

}  // namespace korva_servo
