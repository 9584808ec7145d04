// Rules of the camera program that need no camera: calibration files, the capture wait and the
// texts it parses.
#include <gtest/gtest.h>

#include <korva/sim/board_root.hpp>

#include "CAMNode.hpp"

using korva_camera::Calibration;
using sensor_msgs::msg::CameraInfo;

namespace {

// Base text for the calibration cases. The values differ enough to tell fields apart: the camera
// matrix starts with 1, the projection matrix has 6 in its third place, and the list of five
// distortion coefficients is the part a later case shortens.
const char* const kValid =
    "image_width: 640\n"
    "camera_matrix:\n  rows: 3\n  cols: 3\n  data: [1, 0, 2, 0, 3, 4, 0, 0, 1]\n"
    "distortion_model: rational\n"
    "distortion_coefficients:\n  data: [0.1, 0.2, 0.3, 0.4, 0.5]\n"
    "rectification_matrix:\n  data: [1, 0, 0, 0, 1, 0, 0, 0, 1]\n"
    "projection_matrix:\n  data: [5, 0, 6, 0, 0, 7, 8, 0, 0, 0, 1, 0]\n";

}  // namespace

TEST(CameraCalibration, FileMissingValidOrInvalid) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    Calibration result;
    std::string model;
    std::vector<double> d;
    double k0, p2;
  };
  std::string four = kValid;
  // 23 is the length of the searched text, so the whole list of five is exchanged for one of four.
  // A text that is not found would make replace throw, so edits to kValid must keep these pieces.
  four.replace(four.find("0.1, 0.2, 0.3, 0.4, 0.5"), 23, "0.1, 0.2, 0.3, 0.4");
  std::string text = kValid;
  text.replace(text.find("[5, 0, 6"), 8, "[a, 0, 6");
  // The cases hold bare pointers into four and text, so both strings must stay unchanged and alive
  // until the loop ends.
  const std::vector<Case> cases = {
      {"missing", nullptr, Calibration::Missing, "plumb_bob", {-0.428635, 0.167437, 0.001243, 0.004107, 0}, 707.77113,
       322.56451},
      {"valid", kValid, Calibration::Found, "plumb_bob", {0.1, 0.2, 0.3, 0.4, 0.5}, 1, 6},
      {"distortion of 4", four.c_str(), Calibration::Invalid, "", {}, 0, 0},
      {"not a number", text.c_str(), Calibration::Invalid, "", {}, 0, 0},
      {"not YAML", "camera_matrix: [\n", Calibration::Invalid, "", {}, 0, 0},
      {"list missing", "camera_matrix:\n  data: [1, 0, 2, 0, 3, 4, 0, 0, 1]\n", Calibration::Invalid, "", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korva::sim::BoardRoot board;
    if (c.file) board.write("/opt/korva/config/current/camera/ost.yaml", c.file);
    CameraInfo info;
    EXPECT_EQ(korva_camera::readCalibration(board.path("/opt/korva/config/current/camera/ost.yaml"), info), c.result);
    // The valid file says "rational", yet plumb_bob is expected: the model does not come from the
    // file. An invalid file must leave the message empty, with no half-filled matrices.
    EXPECT_EQ(info.distortion_model, c.model);
    EXPECT_EQ(info.d, c.d);
    EXPECT_DOUBLE_EQ(info.k[0], c.k0);
    EXPECT_DOUBLE_EQ(info.p[2], c.p2);
    EXPECT_DOUBLE_EQ(info.r[0], c.result == Calibration::Invalid ? 0.0 : 1.0);
    EXPECT_EQ(info.binning_x, 0u);
  }
}

TEST(CameraCapture, WaitAfterAPass) {
  struct Case {
    int frequency;
    bool read_ok;
    int wait_ms;
  };
  // The wait is the whole milliseconds of one period: 1000 / 30 gives 33 and 1000 / 120 gives 8.
  // Frequency 0 means no wait, and a failed read waits 100 ms whatever the frequency.
  for (const auto& c : std::vector<Case>{{0, true, 0}, {30, true, 33}, {120, true, 8}, {1, true, 1000},
                                         {0, false, 100}, {120, false, 100}}) {
    EXPECT_EQ(korva_camera::captureWaitMs(c.frequency, c.read_ok), c.wait_ms) << c.frequency << " " << c.read_ok;
  }
}

TEST(CameraTexts, ControlNamesResolutionsAndPaths) {
  // Letters become lower case, a comma with its blank gives one underscore, and a closing bracket
  // leaves none at the end.
  EXPECT_EQ(sanitizeControlNameToParamName("White Balance Temperature, Auto"), "white_balance_temperature_auto");
  EXPECT_EQ(sanitizeControlNameToParamName("Exposure (Absolute)"), "exposure_absolute");

  // Only the configuration tree's "current" changes, even under a root that holds the word.
  EXPECT_EQ(replaceFirst("/opt/korva/config/current/camera/launch_config_camera.yaml", "current", "default"),
            "/opt/korva/config/default/camera/launch_config_camera.yaml");
  EXPECT_EQ(replaceFirst("/a/b", "current", "default"), "/a/b");

  struct Case {
    const char* text;
    bool ok;
    double width, height;
  };
  for (const auto& c : std::vector<Case>{{"640x480", true, 640, 480},
                                         {"1280x720", true, 1280, 720},
                                         {"640", false, -1, -1},
                                         {"640x480x2", false, -1, -1},
                                         {"axb", false, -1, -1},
                                         {"640x", false, -1, -1},
                                         {"640x48o", false, -1, -1}}) {
    // Starting from -1 shows that a refused text leaves both outputs untouched, even when its
    // first number was readable.
    double w = -1, h = -1;
    EXPECT_EQ(CAMNode::splitResolution(c.text, w, h), c.ok) << c.text;
    EXPECT_EQ(w, c.width) << c.text;
    EXPECT_EQ(h, c.height) << c.text;
  }
}
