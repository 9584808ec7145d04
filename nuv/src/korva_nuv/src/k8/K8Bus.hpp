#pragma once
// The four motors of the CAN motor drive board on the raw SocketCAN bus "can0": their frames,
// the bus socket and the zero speeds of a stop. Used by the program and by its stop after it
// ended (korva_nuv_outputs_off); no ROS 2 here.
#include <linux/can.h>

#include <cstdint>
#include <string>

namespace korva_k8 {

constexpr int kMotors = 4;

// START (0x91) and speed (0x94: IEEE-754 speed, then 5000 as 24 bits) frames, little-endian,
// standard identifier = motor number.
struct can_frame startFrame(uint8_t motor);
struct can_frame speedFrame(uint8_t motor, float speed);

constexpr const char* kInterface = "can0";

// A raw CAN socket bound to "can0", blocking, without a receive filter; -1 with the failure's
// line and its reason ("Error opening CAN socket: ...", "Error binding CAN socket: ...") in
// error.
int openBus(std::string& error);

// Zero speed to every motor, each frame retried while the transmit queue is full. Returns a bit
// per motor whose frame did not go out (bit 0: motor 1). Safe on the stop thread.
unsigned zeroSpeeds(int fd);

}  // namespace korva_k8
