/*
 * Checks the OpenCV camera's defaults and its failure paths without needing a camera. Devices are
 * made both directly and through the factory, which loads the plugin.
 */
#include <gtest/gtest.h>

#include <korva/sim/board_root.hpp>

#include "CAM/CAM.hpp"
#include "CAM/devices/GenericOpenCV/GenericOpenCV.hpp"
#include "IMU/Base.hpp"

using KorvaIO::CAM::GenericOpenCV;
using KorvaIO::CAM::GenericOpenCV_Config;

TEST(OpenCVCamera, Defaults) {
  const auto c = GenericOpenCV_Config::Default();
  EXPECT_EQ(c.video_port, 0);
  EXPECT_EQ(c.read.width, 640);
  EXPECT_EQ(c.read.height, 480);
  EXPECT_EQ(c.read.format, 16);
  EXPECT_EQ(c.read.mode, 0);
  auto made = KorvaIO::CAM::Factory().Create(KorvaIO::CAM::Devices::GenericOpenCV);
  // A non-null pointer would not be enough: when the plugin cannot be loaded, the factory still
  // returns a device, but one of another type.
  EXPECT_NE(dynamic_cast<GenericOpenCV*>(made.get()), nullptr);
}

// Through the factory, the plugin's camera fails on an absent device with its own message.
TEST(OpenCVCamera, FactoryDeviceFailsOnAbsentCamera) {
  auto cam = KorvaIO::CAM::Factory().Create(KorvaIO::CAM::Devices::GenericOpenCV);
  ASSERT_TRUE(cam);
  auto cfg = GenericOpenCV_Config::Default();
  cfg.video_port = 96;
  KorvaIO::VoidResponse r;
  // Captures what may be printed to stderr while opening fails, keeping the test output readable.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cam->Init(cfg, r));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.message, "ERROR: Could not open camera");
  KorvaIO::VecResponse<unsigned char> frame;
  EXPECT_FALSE(cam->ReadFrame(frame));
}

TEST(OpenCVCamera, FailsWithoutCamera) {
  GenericOpenCV cam;
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(cam.Ping(r));
  EXPECT_EQ(r.message, "ERROR: Video capture not opened.");
  EXPECT_FALSE(cam.SetCaptureProperties(cv::CAP_PROP_HUE, 0.5, r));
  EXPECT_EQ(r.message, "ERROR: Camera video capture not opened.");
  KorvaIO::ValueResponse<cv::Mat> m;
  EXPECT_FALSE(cam.ReadFrame(m));
  KorvaIO::VecResponse<unsigned char> bytes;
  bytes.value = {1, 2};
  EXPECT_FALSE(cam.ReadFrame(bytes));
  EXPECT_FALSE(cam.GetVideoCapture().isOpened());

  // A configuration of another family must fail the cast, before any capture is opened.
  KorvaIO::IMU::ConfigBase other;
  EXPECT_FALSE(cam.Init(other, r));
  EXPECT_EQ(r.message, std::bad_cast().what());

  auto cfg = GenericOpenCV_Config::Default();
  cfg.video_port = 97;  // no such camera
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cam.Init(cfg, r));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.message, "ERROR: Could not open camera");
  // A failed open adds no record. The list is global to the program, so this also requires that
  // the tests run before it opened no camera.
  EXPECT_TRUE(KorvaIO::CAM::_generic_resources.empty());
  EXPECT_FALSE(cam.Ping(r));
}
