// The test pattern's painter: a plugin library beside libkorva_sim_v4l2 that the camera loads on
// first need, so programs on boards without a camera never map libjpeg or libapriltag.
#pragma once

#include <cstdint>
#include <vector>

namespace korva::sim::paint {

constexpr const char* kLibrary = "libkorva_sim_v4l2_paint.so";
constexpr const char* kSymbol = "korva_sim_v4l2_paint";

struct Request {
  uint32_t width, height, pixel_format;
  int n;
  int marker_id;  // < 0: no marker
};

// Fills frame with the pattern's frame (JPEG for MJPG, YUYV bytes otherwise).
using Function = void (*)(const Request* request, std::vector<uint8_t>* frame);

}  // namespace korva::sim::paint
