// The detector alone on tags rendered from libapriltag's own family images: ids, rotations and
// scales, corner positions, a picture without a tag, tags with misread cells, and what the
// detector's tables cost.
#include <gtest/gtest.h>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include <malloc.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fiducial_finder/detector_wrapper.hpp"

namespace {

// Tag id of tag36h11 scaled by nearest neighbour, turned by quarter turns, at (x, y) on a white
// 640x480 picture. The tag's black border spans family pixels 1 to 9 of 10. Each of flipped (0 to
// 35, row by row) shows that data cell in the other colour: one wrong bit of the code.
cv::Mat render(int id, int scale, int quarter_turns, int x, int y, const std::vector<int>& flipped = {}) {
  apriltag_family_t* family = tag36h11_create();
  image_u8_t* im = apriltag_to_image(family, id);
  cv::Mat tag(im->height, im->width, CV_8UC1, im->buf, im->stride);
  for (int cell : flipped) {
    uint8_t& px = tag.at<uint8_t>(2 + cell / 6, 2 + cell % 6);
    px = px ? 0 : 255;
  }
  cv::Mat big;
  cv::resize(tag, big, cv::Size(), scale, scale, cv::INTER_NEAREST);
  for (int i = 0; i < quarter_turns; ++i) cv::rotate(big, big, cv::ROTATE_90_CLOCKWISE);
  cv::Mat picture(480, 640, CV_8UC1, cv::Scalar(255));
  big.copyTo(picture(cv::Rect(x, y, big.cols, big.rows)));
  image_u8_destroy(im);
  tag36h11_destroy(family);
  return picture;
}

}  // namespace

TEST(DetectorWrapper, FindsRenderedTagsWithTheirCorners) {
  fiducial_finder::DetectorWrapper detector("tf36h11", 0);
  detector.setDecimateFactor(1.0);
  detector.setQuadSigma(0.0);
  detector.setNumberOfThreads(2);
  struct Case {
    int id, scale, turns, x, y;
  };
  for (const Case& c : std::vector<Case>{{0, 10, 0, 100, 100}, {7, 10, 1, 300, 50}, {7, 20, 2, 200, 150},
                                         {586, 6, 3, 20, 400}, {42, 30, 0, 250, 100}}) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " scale " << c.scale << " turns " << c.turns);
    apriltag_msgs::msg::AprilTagDetectionArray tags;
    detector.detect(render(c.id, c.scale, c.turns, c.x, c.y), &tags);
    ASSERT_EQ(tags.detections.size(), 1u);
    const auto& tag = tags.detections[0];
    EXPECT_EQ(tag.family, "tf36h11");
    EXPECT_EQ(tag.id, c.id);
    EXPECT_EQ(tag.hamming, 0);
    EXPECT_EQ(tag.goodness, 0.0f);
    EXPECT_GT(tag.decision_margin, 50.0f);
    // The four corners of the black border, in any order, within a pixel.
    const double lo = c.scale * 1.0, hi = c.scale * 9.0;
    std::vector<std::pair<double, double>> want = {
        {c.x + lo, c.y + lo}, {c.x + hi, c.y + lo}, {c.x + hi, c.y + hi}, {c.x + lo, c.y + hi}};
    for (const auto& corner : tag.corners) {
      const auto near = std::find_if(want.begin(), want.end(), [&](const auto& w) {
        return std::abs(w.first - corner.x) <= 1.0 && std::abs(w.second - corner.y) <= 1.0;
      });
      EXPECT_NE(near, want.end()) << corner.x << "," << corner.y;
      if (near != want.end()) want.erase(near);
    }
    EXPECT_NEAR(tag.centre.x, c.x + 5.0 * c.scale, 1.0);
    EXPECT_NEAR(tag.centre.y, c.y + 5.0 * c.scale, 1.0);
    EXPECT_DOUBLE_EQ(tag.homography[8], 1.0);  // libapriltag scales H so that H[2][2] is 1

    const cv::Mat drawn = fiducial_finder::DetectorWrapper::draw(render(c.id, c.scale, c.turns, c.x, c.y), tags);
    EXPECT_EQ(drawn.type(), CV_8UC3);
    const auto& p = tag.corners[0];
    EXPECT_EQ(drawn.at<cv::Vec3b>(static_cast<int>(p.y), static_cast<int>(p.x)), cv::Vec3b(0, 0, 255));
  }

  apriltag_msgs::msg::AprilTagDetectionArray none;
  cv::Mat blank(480, 640, CV_8UC1, cv::Scalar(128));
  cv::rectangle(blank, cv::Rect(100, 100, 80, 80), cv::Scalar(0), -1);  // a black square is no tag
  detector.detect(blank, &none);
  EXPECT_TRUE(none.detections.empty());
}

TEST(DetectorWrapper, RefusesUnknownFamiliesAndNonGreyImages) {
  EXPECT_THROW(fiducial_finder::DetectorWrapper("tag36h11", 0), std::invalid_argument);
  fiducial_finder::DetectorWrapper detector("tf36h11", 0);
  apriltag_msgs::msg::AprilTagDetectionArray tags;
  EXPECT_THROW(detector.detect(cv::Mat(10, 10, CV_8UC3), &tags), std::invalid_argument);
}

// libapriltag reads outside its buffers on a picture under 4 pixels in either direction once
// decimated (1x1 and 100x2 crash it): such a picture is refused, the smallest it takes is read.
TEST(DetectorWrapper, RefusesPicturesTooSmallForTheDetector) {
  const struct {
    int width, height;
    double decimate;
    bool taken;
  } cases[] = {
      {1, 1, 1.0, false},   {100, 1, 1.0, false}, {2, 2, 1.0, false},  {100, 2, 1.0, false},
      {1, 100, 1.0, false}, {3, 3, 1.0, false},   {100, 3, 1.0, false}, {4, 4, 1.0, true},
      {4, 100, 1.0, true},  {5, 100, 1.5, false}, {6, 100, 1.5, true},  {100, 6, 2.0, false},
      {100, 7, 2.0, true},  {9, 100, 3.0, false}, {10, 100, 3.0, true}, {4, 4, 0.5, true},
  };
  fiducial_finder::DetectorWrapper detector("tf36h11", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " decimated " +
                 std::to_string(c.decimate));
    detector.setDecimateFactor(c.decimate);
    cv::Mat picture(c.height, c.width, CV_8UC1);
    cv::randu(picture, 0, 256);
    apriltag_msgs::msg::AprilTagDetectionArray tags;
    if (c.taken) {
      EXPECT_NO_THROW(detector.detect(picture, &tags));
    } else {
      EXPECT_THROW(detector.detect(picture, &tags), std::invalid_argument);
    }
  }
}

TEST(DetectorWrapper, ReadsATagWithOneWrongBitAndNoneWithTwo) {
  fiducial_finder::DetectorWrapper detector("tf36h11", 0);
  detector.setDecimateFactor(1.0);
  detector.setNumberOfThreads(2);
  struct Case {
    int id;
    std::vector<int> flipped;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{7, {}, true}, {7, {14}, true}, {300, {0}, true}, {7, {14, 21}, false},
                                         {300, {0, 35}, false}}) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << ", " << c.flipped.size() << " cells wrong");
    apriltag_msgs::msg::AprilTagDetectionArray tags;
    detector.detect(render(c.id, 12, 0, 200, 100, c.flipped), &tags);
    if (!c.found) {
      // Never another tag's id instead.
      EXPECT_TRUE(tags.detections.empty());
      continue;
    }
    ASSERT_EQ(tags.detections.size(), 1u);
    EXPECT_EQ(tags.detections[0].id, c.id);
    EXPECT_EQ(tags.detections[0].hamming, static_cast<int>(c.flipped.size()));
  }
}

// libapriltag's default (two bits) fills a 35 MB table for tag36h11: too much for a small board.
TEST(DetectorWrapper, TablesFitASmallBoard) {
  auto heap = [] {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;  // a large block is a mapping of its own
  };
  const size_t before = heap();
  fiducial_finder::DetectorWrapper detector("tf36h11", 0);
  EXPECT_LT(heap() - before, 2u << 20);
}
