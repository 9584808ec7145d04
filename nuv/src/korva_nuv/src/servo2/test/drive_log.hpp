#pragma once
// What the drive simulator's log says the program sent it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace servo2_test {

// The set-points of the velocity frames the drive simulator printed from offset on (the mode
// select, with its zero trailing field, is none).
inline std::vector<float> velocities(const std::string& out, size_t offset) {
  std::vector<float> v;
  const std::string head = "rx 1: 94 ";
  for (auto at = out.find(head, offset); at != std::string::npos; at = out.find(head, at + 1)) {
    unsigned b[7];
    if (std::sscanf(out.c_str() + at + head.size(), "%2X %2X %2X %2X %2X %2X %2X", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &b[6]) != 7 || b[4] != 0x0A) {
      continue;
    }
    const uint32_t bits = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    v.push_back(f);
  }
  return v;
}

}  // namespace servo2_test
