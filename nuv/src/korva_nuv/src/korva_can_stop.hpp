#pragma once
// A stop frame on a raw CAN socket. While the transmit queue is full (after a burst of
// set-points) the socket answers ENOBUFS, or EAGAIN when non-blocking, until the bus has
// drained it: a stop written once there would leave the motor at its last speed. So the frame
// is written again until it goes out or the time is up. Only write, clock_gettime and
// nanosleep are called: safe on the stop thread and in a signal handler.
#include <cstddef>

namespace korva {

constexpr int kCanStopRetryMs = 500;

// True when the whole frame went out; errno tells the last failure otherwise.
bool writeCanStopFrame(int fd, const void* frame, std::size_t size, int give_up_ms = kCanStopRetryMs);

}  // namespace korva
