// Stand-in for the outside AprilTag detector wrapper the fiducial finder component links:
// a detector over Debian's libapriltag 3.
//
//   fiducial_finder::DetectorWrapper detector("tf36h11", 0);
//   detector.setNumberOfThreads(2);
//   apriltag_msgs::msg::AprilTagDetectionArray tags;
//   detector.detect(grey, &tags);
//   cv::Mat annotated = fiducial_finder::DetectorWrapper::draw(grey, tags);
#pragma once

#include <memory>
#include <string>

#include <apriltag_msgs/msg/april_tag_detection_array.hpp>
#include <opencv2/core.hpp>

namespace fiducial_finder_ros {

// Detector settings, applied at the next detection.
class DetectorWrapperBase {
 public:
  virtual ~DetectorWrapperBase() = default;
  // Quad detection on an image shrunk by this factor (1.0: full resolution).
  void setDecimateFactor(double factor) { decimate_factor_ = factor; }
  // Gaussian blur before quad detection (0.0: none).
  void setQuadSigma(double sigma) { quad_sigma_ = sigma; }
  void setNumberOfThreads(int threads) { threads_ = threads; }

 protected:
  double decimate_factor_ = 2.0;
  double quad_sigma_ = 0.0;
  int threads_ = 1;
};

}  // namespace fiducial_finder_ros

namespace fiducial_finder {

class DetectorWrapper : public fiducial_finder_ros::DetectorWrapperBase {
 public:
  // family: "tf36h11" (tag36h11); any other text throws std::invalid_argument. debug: 0 quiet,
  // otherwise libapriltag's debug output. One bit error in a tag's code is corrected.
  DetectorWrapper(const std::string& family, int debug);
  ~DetectorWrapper() override;
  DetectorWrapper(const DetectorWrapper&) = delete;
  DetectorWrapper& operator=(const DetectorWrapper&) = delete;

  // Appends one detection per tag found in an 8-bit greyscale image (its step is the stride).
  // An image under 4x4 pixels once decimated, or 32768 or more in either direction, throws
  // std::invalid_argument: libapriltag cannot take it.
  void detect(const cv::Mat& image, apriltag_msgs::msg::AprilTagDetectionArray* detections);
  // The image in colour with each detection's edges, corners and id drawn in.
  static cv::Mat draw(const cv::Mat& image, const apriltag_msgs::msg::AprilTagDetectionArray& detections);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fiducial_finder
