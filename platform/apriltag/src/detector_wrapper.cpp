#include "fiducial_finder/detector_wrapper.hpp"

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

namespace fiducial_finder {

namespace {

// Bit errors a tag's code may have and still be read. libapriltag's quick-decode table holds every
// code within that many bits: for tag36h11 about 35 MB at 2 (its default), 1 MB at 1, nothing at
// 0. One bit still reads a tag with a cell hidden or misread; two cost a small board a tenth of
// its memory and read more wrong ids out of noise.
constexpr int kCorrectedBits = 1;

// libapriltag reads outside its buffers (and crashes) on an image under 4 pixels in either
// direction after decimation, and aborts on one 32768 or more.
constexpr int kMinSide = 4;
constexpr int kMaxSide = 32767;

// The side libapriltag works on: it shrinks the image by 1.5 (two pixels of three) or by the
// whole part of a larger factor, keeping the first pixel of each step.
int workedSide(int side, double factor) {
  if (factor == 1.5) return side / 3 * 2;
  if (factor > 1.0) return 1 + (side - 1) / static_cast<int>(factor);
  return side;
}

}  // namespace

struct DetectorWrapper::Impl {
  std::string family;
  apriltag_family_t* tag_family = nullptr;
  apriltag_detector_t* detector = nullptr;
};

DetectorWrapper::DetectorWrapper(const std::string& family, int debug) : impl_(std::make_unique<Impl>()) {
  if (family != "tf36h11") throw std::invalid_argument("unknown tag family '" + family + "' (tf36h11)");
  impl_->family = family;
  impl_->tag_family = tag36h11_create();
  impl_->detector = apriltag_detector_create();
  apriltag_detector_add_family_bits(impl_->detector, impl_->tag_family, kCorrectedBits);
  impl_->detector->debug = debug != 0;
}

DetectorWrapper::~DetectorWrapper() {
  apriltag_detector_destroy(impl_->detector);
  tag36h11_destroy(impl_->tag_family);
}

void DetectorWrapper::detect(const cv::Mat& image, apriltag_msgs::msg::AprilTagDetectionArray* detections) {
  if (image.empty() || image.type() != CV_8UC1) throw std::invalid_argument("detect needs an 8-bit greyscale image");
  if (workedSide(image.cols, decimate_factor_) < kMinSide || workedSide(image.rows, decimate_factor_) < kMinSide ||
      image.cols > kMaxSide || image.rows > kMaxSide) {
    throw std::invalid_argument("detect needs an image of at least " + std::to_string(kMinSide) + "x" +
                                std::to_string(kMinSide) + " pixels after decimation and under 32768x32768, not " +
                                std::to_string(image.cols) + "x" + std::to_string(image.rows));
  }
  apriltag_detector_t* td = impl_->detector;
  td->quad_decimate = static_cast<float>(decimate_factor_);
  td->quad_sigma = static_cast<float>(quad_sigma_);
  td->nthreads = threads_;
  image_u8_t im{image.cols, image.rows, static_cast<int32_t>(image.step), image.data};
  zarray_t* found = apriltag_detector_detect(td, &im);
  for (int i = 0; i < zarray_size(found); ++i) {
    apriltag_detection_t* d = nullptr;
    zarray_get(found, i, &d);
    apriltag_msgs::msg::AprilTagDetection tag;
    tag.family = impl_->family;
    tag.id = d->id;
    tag.hamming = d->hamming;
    tag.goodness = 0.0f;  // libapriltag 3 has no goodness
    tag.decision_margin = d->decision_margin;
    tag.centre.x = d->c[0];
    tag.centre.y = d->c[1];
    for (int k = 0; k < 4; ++k) {
      tag.corners[k].x = d->p[k][0];
      tag.corners[k].y = d->p[k][1];
    }
    for (int k = 0; k < 9; ++k) tag.homography[k] = MATD_EL(d->H, k / 3, k % 3);
    detections->detections.push_back(tag);
  }
  apriltag_detections_destroy(found);
}

cv::Mat DetectorWrapper::draw(const cv::Mat& image, const apriltag_msgs::msg::AprilTagDetectionArray& detections) {
  cv::Mat out;
  if (image.channels() == 1) {
    cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
  } else {
    out = image.clone();
  }
  for (const auto& tag : detections.detections) {
    for (int k = 0; k < 4; ++k) {
      const auto& a = tag.corners[k];
      const auto& b = tag.corners[(k + 1) % 4];
      cv::line(out, cv::Point2d(a.x, a.y), cv::Point2d(b.x, b.y), cv::Scalar(0, 255, 0), 2);
    }
    // Corners over the edges, so each stays visible.
    for (const auto& c : tag.corners) cv::circle(out, cv::Point2d(c.x, c.y), 4, cv::Scalar(0, 0, 255), -1);
    cv::putText(out, std::to_string(tag.id), cv::Point2d(tag.centre.x, tag.centre.y), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(255, 0, 0), 2);
  }
  return out;
}

}  // namespace fiducial_finder
