// The radar frame reader and its decoders on an arbitrary byte stream, read from a pipe the way
// the driver reads its port, one decoder after another until the stream is used up.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "RadarIO.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 16384) size = 16384;  // what a pipe takes without a reader
  int p[2];
  if (pipe(p) != 0) return 0;
  if (write(p[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(p[1]);

  BreathHeart60GHz radar("/dev/null");
  radar.fd = p[0];  // closed by the driver
  int left = 0;
  for (unsigned i = 0; ioctl(radar.fd, FIONREAD, &left) == 0 && left > 0; ++i) {
    switch (i % 3) {
      case 0: radar.HumanExisFunc(); break;
      case 1: radar.BreathHeart(); break;
      default: radar.SleepInfDecode(); break;
    }
    // The body stays inside its buffer; a frame holds at least its control word.
    if (radar.count < 0 || radar.count > BreathHeart60GHz::kBodyCapacity) __builtin_trap();
    if (radar.frame_ready && (radar.count < 1 || radar.msg[radar.count + 1] != 0x43)) __builtin_trap();
    // Only a frame whose sum holds is taken.
    if (radar.frame_ready) {
      unsigned sum = 0x53 + 0x59;
      for (int b = 1; b < radar.count - 1; ++b) sum += radar.msg[b];
      if (radar.msg[radar.count - 1] != (sum & 0xFF)) __builtin_trap();
    }
    if (radar.state < 0 || radar.state > 51) __builtin_trap();
  }
  for (size_t i = 0; i + 1 < size; i += 2) {
    const float v = BreathHeart60GHz::Byte2Int(data[i], data[i + 1]);
    if (!(v >= -327.67f && v <= 327.67f)) __builtin_trap();
  }
  return 0;
}
