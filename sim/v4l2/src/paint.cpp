// The plugin that paints the fake camera's test pattern with OpenCV and libapriltag (see
// paint.hpp).
#include "paint.hpp"

#include <linux/videodev2.h>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

// The marker scaled by nearest neighbour to about a third of the height, with its white border
// (libapriltag's own family image); empty when the picture is too small.
cv::Mat markerImage(uint32_t height, int id) {
  const int scale = static_cast<int>(height) / 3 / 10;
  if (scale < 1) return cv::Mat();
  apriltag_family_t* family = tag36h11_create();
  image_u8_t* im = apriltag_to_image(family, id);
  cv::Mat tag(im->height, im->width, CV_8UC1, im->buf, static_cast<size_t>(im->stride)), big;
  cv::resize(tag, big, cv::Size(), scale, scale, cv::INTER_NEAREST);
  image_u8_destroy(im);
  tag36h11_destroy(family);
  return big;
}

}  // namespace

extern "C" void korva_sim_v4l2_paint(const korva::sim::paint::Request* r, std::vector<uint8_t>* out) {
  const uint32_t width = r->width, height = r->height;
  std::vector<uint8_t>& frame = *out;
  frame.clear();
  const int shift = (r->n % 32) * 8;
  cv::Mat tag = r->marker_id >= 0 ? markerImage(height, r->marker_id) : cv::Mat();
  int tag_x = 0, tag_y = 0;
  if (!tag.empty() && tag.cols < static_cast<int>(width)) {
    tag_x = (r->n * 4) % (static_cast<int>(width) - tag.cols);
    tag_y = (static_cast<int>(height) - tag.rows) / 2;
  } else {
    tag = cv::Mat();
  }
  auto tagAt = [&](int x, int y, uint8_t& grey) {
    if (tag.empty() || x < tag_x || y < tag_y || x >= tag_x + tag.cols || y >= tag_y + tag.rows) return false;
    grey = tag.at<uint8_t>(y - tag_y, x - tag_x);
    return true;
  };
  uint8_t grey = 0;
  if (r->pixel_format == V4L2_PIX_FMT_MJPEG) {
    cv::Mat img(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    for (int y = 0; y < img.rows; ++y)
      for (int x = 0; x < img.cols; ++x)
        img.at<cv::Vec3b>(y, x) =
            tagAt(x, y, grey) ? cv::Vec3b(grey, grey, grey) : cv::Vec3b(uint8_t(x + shift), uint8_t(y), 128);
    cv::imencode(".jpg", img, frame);
  } else {
    frame.resize(size_t(width) * height * 2);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* p = &frame[(size_t(y) * width + x) * 2];
        p[0] = tagAt(int(x), int(y), grey) ? grey : uint8_t(x + shift);
        p[1] = 128;
      }
  }
}
