// The plugin that paints the fake camera's test pattern (see paint.hpp). It needs only libjpeg and
// libapriltag: OpenCV's image codecs would bring GDAL and about 140 other libraries, whose
// relocated data and start-up allocations (some 12 MB) would sit in the simulated program.
#include "paint.hpp"

#include <linux/videodev2.h>

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

namespace {

// The marker, with its white border (libapriltag's own family image), scaled by nearest
// neighbour to about a third of the picture's height and placed on it.
class Marker {
 public:
  explicit Marker(const korva::sim::paint::Request& r) {
    scale_ = static_cast<int>(r.height) / 3 / 10;
    if (r.marker_id < 0 || scale_ < 1) return;
    apriltag_family_t* family = tag36h11_create();
    image_ = apriltag_to_image(family, r.marker_id);
    tag36h11_destroy(family);
    const int cols = image_->width * scale_, rows = image_->height * scale_;
    if (cols >= static_cast<int>(r.width)) {
      image_u8_destroy(image_);
      image_ = nullptr;
      return;
    }
    x0_ = (r.n * 4) % (static_cast<int>(r.width) - cols);
    y0_ = (static_cast<int>(r.height) - rows) / 2;
    x1_ = x0_ + cols;
    y1_ = y0_ + rows;
  }
  ~Marker() {
    if (image_) image_u8_destroy(image_);
  }
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;

  // The marker's grey at (x, y); false outside it.
  bool at(int x, int y, uint8_t& grey) const {
    if (!image_ || x < x0_ || y < y0_ || x >= x1_ || y >= y1_) return false;
    grey = image_->buf[(y - y0_) / scale_ * image_->stride + (x - x0_) / scale_];
    return true;
  }

 private:
  image_u8_t* image_ = nullptr;
  int scale_ = 0, x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
};

// Baseline JPEG at quality 95 with libjpeg's default 4:2:0 sampling, row by row: one row of
// pixels in memory, never the whole picture.
void encodeJpeg(const korva::sim::paint::Request& r, const Marker& marker, std::vector<uint8_t>& out) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = r.width;
  cinfo.image_height = r.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const int shift = (r.n % 32) * 8;
  std::vector<uint8_t> row(size_t(r.width) * 3);
  for (uint32_t y = 0; y < r.height; ++y) {
    for (uint32_t x = 0; x < r.width; ++x) {
      uint8_t* p = &row[size_t(x) * 3];
      uint8_t grey = 0;
      if (marker.at(int(x), int(y), grey)) {
        p[0] = p[1] = p[2] = grey;
      } else {
        p[0] = 128;
        p[1] = uint8_t(y);
        p[2] = uint8_t(x + shift);
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  out.assign(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
}

}  // namespace

extern "C" void korva_sim_v4l2_paint(const korva::sim::paint::Request* r, std::vector<uint8_t>* out) {
  std::vector<uint8_t>& frame = *out;
  frame.clear();
  const Marker marker(*r);
  if (r->pixel_format == V4L2_PIX_FMT_MJPEG) {
    encodeJpeg(*r, marker, frame);
    return;
  }
  const int shift = (r->n % 32) * 8;
  frame.resize(size_t(r->width) * r->height * 2);
  uint8_t grey = 0;
  for (uint32_t y = 0; y < r->height; ++y)
    for (uint32_t x = 0; x < r->width; ++x) {
      uint8_t* p = &frame[(size_t(y) * r->width + x) * 2];
      p[0] = marker.at(int(x), int(y), grey) ? grey : uint8_t(x + shift);
      p[1] = 128;
    }
}
