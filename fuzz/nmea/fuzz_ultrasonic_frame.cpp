// The ultrasonic frame decoder on an arbitrary byte stream, fed in pieces as reads would.
#include <cstdint>
#include <iostream>
#include <vector>

#include "SON/devices/RCWL1005/RCWL1005.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool quiet = [] {
    std::cout.setstate(std::ios::failbit);  // the decoder reports bad frames on stdout
    return true;
  }();
  (void)quiet;
  KorvaIO::SON::RCWL1005 device;
  std::vector<unsigned char> buffer;
  for (size_t i = 0; i < size; ++i) {
    buffer.push_back(data[i]);
    uint16_t distance = 0;
    if (device.scan_frames(buffer, distance)) buffer.clear();
    if (buffer.size() >= KorvaIO::SON::RCWL1005::kFrameSize) __builtin_trap();  // must stay bounded
  }
  if (size >= 7) {
    std::vector<unsigned char> frame(data, data + 7);
    uint16_t d = 0;
    uint8_t c = 0;
    device.parse_frame(frame, d, c);
  }
  return 0;
}
