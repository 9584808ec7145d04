#pragma once
// How the browser's drive slider maps onto the servo: its value v is expected in -100 to
// 100 (the low 32 bits of the command value, taken as a signed number).
#include <cstdint>
#include <optional>

namespace korva_servo {

// The signed drive value carried in a command's 64-bit field: its low 32 bits, when the field
// holds a 32-bit number (sign-extended to 64 bits, or the 32 bits alone); nothing for any other
// number, which the low bits would turn into an arbitrary drive.
std::optional<int32_t> driveValue(uint64_t command_value);

// The launch mode a command's 64-bit field asks for: 1 to 5; nothing for any other number (a
// narrowing cast would turn 4294967298 into mode 2).
std::optional<int> launchMode(uint64_t field);

// PWM mode: v / 100, limited to [-1, 1].
float drivePwm(int32_t v);

// Goal modes: -100 gives lo, 100 gives hi, 0 the middle; beyond that range the goal goes
// past the limits (the controllers limit it again).
float driveGoal(int32_t v, float lo, float hi);

}  // namespace korva_servo
