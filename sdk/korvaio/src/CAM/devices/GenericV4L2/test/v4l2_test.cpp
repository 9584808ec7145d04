/*
 * Runs GenericV4L2 from Init to Stop against a simulated camera installed as /dev/video0, so no
 * hardware is needed. The fixture sets up the camera before a test body and clears the fake host
 * layer after it. Tests steer the camera through the shared cam object, by refusing requests,
 * spoiling frames or unplugging it, and then compare the device's answers and messages with the
 * camera's own state. Queued buffer counts show that buffers went back to the driver, and open
 * descriptor counts show that nothing leaked.
 */
#include <gtest/gtest.h>

#include <memory>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_v4l2.hpp>

#include "CAM/CAM.hpp"

using KorvaIO::CAM::Control;
using KorvaIO::CAM::GenericV4L2;
using KorvaIO::CAM::GenericV4L2_Config;
using KorvaIO::CAM::ImageSizeType;
using KorvaIO::CAM::Setting;

class V4L2Test : public ::testing::Test {
 protected:
  void SetUp() override { cam = korva::sim::FakeV4L2Camera::install("/dev/video0"); }
  // Runs after the locals of the test body are destroyed, so devices still close their descriptors
  // against the fake before it is cleared.
  void TearDown() override { korva::hostio::fake::clear(); }
  // A failed ASSERT leaves this helper but not the calling test, which goes on with a device that
  // isn't started.
  void Init(GenericV4L2& dev, GenericV4L2_Config cfg = Small()) {
    KorvaIO::VoidResponse r;
    ASSERT_TRUE(dev.Init(cfg, r)) << r.message;
  }
  static GenericV4L2_Config Small() {
    auto c = GenericV4L2_Config::Default();
    c.width = 160;
    c.height = 120;
    return c;
  }
  // Uses EXPECT because ASSERT needs a void function; after a failed read the caller gets whatever
  // the response held.
  std::vector<unsigned char> Frame(GenericV4L2& dev) {
    KorvaIO::VecResponse<unsigned char> f;
    EXPECT_TRUE(dev.ReadFrame(f)) << f.message;
    return f.value;
  }
  // The pointer leads into dev.controls, so it is valid only until that list is rebuilt, as a new
  // Init does.
  const Control* Find(GenericV4L2& dev, const std::string& name) {
    for (const auto& c : dev.controls)
      if (c.name == name) return &c;
    return nullptr;
  }

  korva::sim::BoardRoot root;
  std::shared_ptr<korva::sim::FakeV4L2Camera> cam;
};

TEST_F(V4L2Test, StreamsMovingJpegFramesAndStops) {
  auto dev = KorvaIO::CAM::Factory().Create(KorvaIO::CAM::Devices::GenericV4L2);
  ASSERT_NE(dev, nullptr);
  auto& v4l2 = dynamic_cast<GenericV4L2&>(*dev);
  // Init prints the device description once the camera streams, so stdout is captured around it.
  testing::internal::CaptureStdout();
  Init(v4l2);
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("[v4l2_camera] Device: Fake Test Camera"), std::string::npos);
  // The 1 in parentheses is the V4L2 type number of an integer control, and the inactive mark
  // comes from the flags the camera reported.
  EXPECT_NE(report.find("White Balance Temperature (1) = 4600 [inactive]"), std::string::npos);
  EXPECT_EQ(cam->pixel_format, V4L2_PIX_FMT_MJPEG);
  EXPECT_EQ(cam->width, 160u);
  EXPECT_EQ(cam->queued.size(), 3u);
  EXPECT_TRUE(v4l2.getIsStarted());
  KorvaIO::VoidResponse r;
  EXPECT_TRUE(v4l2.Ping(r)) << r.message;

  const auto a = Frame(v4l2);
  const auto b = Frame(v4l2);
  ASSERT_GT(a.size(), 2u);
  // 0xFF 0xD8 is the JPEG start-of-image marker, which shows that a compressed picture was
  // delivered.
  EXPECT_EQ(a[0], 0xFF);
  EXPECT_EQ(a[1], 0xD8);
  EXPECT_NE(a, b);  // the pattern moves
  EXPECT_EQ(cam->queued.size(), 3u);  // every buffer went straight back
  KorvaIO::ValueResponse<unsigned int> size;
  ASSERT_TRUE(v4l2.GetBufferSize(size));
  EXPECT_EQ(size.value, cam->buffer_size);

  // A refused request fails with errno 5, EIO. Stop must then leave the buffers in place, which is
  // what lets the second Stop below succeed.
  cam->refuse = {VIDIOC_STREAMOFF};
  EXPECT_FALSE(v4l2.Stop(r));
  EXPECT_EQ(r.message, "VIDIOC_STREAMOFF: errno 5");
  EXPECT_NE(v4l2.xresource->buffers, nullptr);  // nothing released on a refused stop
  cam->refuse.clear();
  ASSERT_TRUE(v4l2.Stop(r)) << r.message;
  EXPECT_FALSE(cam->streaming);
  KorvaIO::VecResponse<unsigned char> f;
  // Stop gave up the descriptor, so reading, asking for the buffer size and Ping must all report
  // failure rather than work on old state.
  EXPECT_FALSE(v4l2.ReadFrame(f));
  EXPECT_EQ(f.message, "Not yet initialized. Init camera to read frame");
  EXPECT_FALSE(v4l2.GetBufferSize(size));
  EXPECT_FALSE(v4l2.Ping(r));
  EXPECT_EQ(korva::hostio::fake::open_count(), 0u);
}

TEST_F(V4L2Test, YuyvFramesAreRawAndUnchecked) {
  GenericV4L2 dev;
  auto cfg = Small();
  // Zero selects MJPG and other values select YUYV, so the far end of the range is tried here.
  cfg.pixel_format = 255;
  Init(dev, cfg);
  EXPECT_EQ(dev.current_format.pixel_format, V4L2_PIX_FMT_YUYV);
  // The same damage makes an MJPG frame get dropped for its missing marker; a raw frame has no
  // marker and must pass.
  cam->mangle = [](std::vector<uint8_t>& f) { f[0] = 0; };
  const auto a = Frame(dev);
  EXPECT_EQ(a.size(), 160u * 120 * 2);
  // YUYV packs two pixels into four bytes, Y0 U Y1 V. Byte 0 is the one spoiled above, so the
  // check looks at Y1 in byte 2.
  EXPECT_EQ(a[2], 1);  // luma of the second pixel
}

TEST_F(V4L2Test, BadFramesAreDroppedAndBuffersRequeued) {
  GenericV4L2 dev;
  Init(dev);
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* log;
  } cases[] = {
      {"no SOI", [&]() { cam->mangle = [](std::vector<uint8_t>& f) { f[0] = 0; }; },
       "[WARNING] Missing JPEG SOI marker (0xFFD8). Dropping frame.\n"},
      {"oversize", [&]() { cam->bytesused_delta = 1 << 20; }, "[ERROR] Invalid buffer size. Dropping frame.\n"},
      {"bad index", [&]() { cam->bad_index_next = true; }, "[ERROR] Invalid buffer index: 3\n"},
  };
  // Each fault is followed by a good frame within one ReadFrame call. The exact comparison of
  // stderr proves that a single frame was dropped, and the three queued buffers that the dropped
  // one was handed back. Index 3 is one past the last of three buffers.
  for (const auto& c : cases) {
    int bad = 1;
    c.fault();
    if (cam->mangle) {
      auto m = cam->mangle;
      // Limits the damage to one frame: bad is 1 for the first, so it is spoiled, and 0 for the
      // second, which passes. The old function is copied into m first, because this assignment
      // replaces it.
      cam->mangle = [m, &bad](std::vector<uint8_t>& f) {
        if (bad-- > 0) m(f);
      };
    }
    testing::internal::CaptureStderr();
    const auto f = Frame(dev);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.name;
    ASSERT_GT(f.size(), 2u) << c.name;  // the next good frame arrives in the same call
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(cam->queued.size(), 3u) << c.name;
    // The wrapper refers to bad, which ends with this iteration, so it must be removed before
    // then.
    cam->mangle = nullptr;
  }
}

TEST_F(V4L2Test, NoFrameGivesEmptySuccess) {
  GenericV4L2 dev;
  Init(dev);
  cam->stall = true;
  KorvaIO::VecResponse<unsigned char> f;
  // Filled beforehand, so the empty result proves that ReadFrame cleared the old contents and
  // didn't merely leave them alone.
  f.value = {1, 2, 3};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(dev.ReadFrame(f));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(f.value.empty());
  EXPECT_NE(log.find("[ERROR] Failed to read a valid frame after 5 attempts."), std::string::npos);
}

TEST_F(V4L2Test, ControlsAndSettings) {
  {
    // The lock covers the edits to the camera's lists and is released at the closing brace, before
    // Init starts querying.
    std::lock_guard<std::mutex> g(cam->lock());
    cam->controls.erase(cam->controls.begin());  // no brightness control
    cam->controls.push_back({V4L2_CID_GAMMA, "Gamma", V4L2_CTRL_TYPE_INTEGER, 0, 1, 1, 0, V4L2_CTRL_FLAG_DISABLED, {}, 0});
    cam->controls.push_back({V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", V4L2_CTRL_TYPE_MENU, 0, 3, 1, 3, 0,
                             {{0, "Auto"}, {1, "Manual"}, {3, "Aperture Priority"}}, 3});
    cam->controls.push_back({V4L2_CID_BRIGHTNESS + 40, "Hidden Value", V4L2_CTRL_TYPE_INTEGER, 0, 9, 1, 7, 0, {}, 2});
    // Reading this control's value now fails. Its default is 7 and its stored value 2, so the 7
    // expected below can only be the fallback.
    cam->controls.back().readable = false;
    cam->formats.push_back({V4L2_PIX_FMT_GREY, "Grey", V4L2_FRMSIZE_TYPE_STEPWISE, {{160, 120}, {1920, 1080}, {16, 8}}});
  }
  GenericV4L2 dev;
  Init(dev);
  EXPECT_EQ(dev.controls.size(), 7u);  // every control but the disabled one
  EXPECT_EQ(Find(dev, "Gamma"), nullptr);
  const Control* menu = Find(dev, "Auto Exposure");
  ASSERT_NE(menu, nullptr);
  // The range runs from 0 to 3, but the camera has no entry 2; the gap must be skipped without
  // ending the menu.
  EXPECT_EQ(menu->menu, (std::map<int, std::string>{{0, "Auto"}, {1, "Manual"}, {3, "Aperture Priority"}}));
  ASSERT_NE(Find(dev, "Hidden Value"), nullptr);
  EXPECT_EQ(Find(dev, "Hidden Value")->value, 7);
  EXPECT_TRUE(Find(dev, "White Balance Temperature")->inactive);

  ASSERT_EQ(dev.image_formats.size(), 3u);
  // The index operator adds an empty entry for a missing format, and its type would read as
  // DISCRETE, which is 0. The count of sizes on the next line is what rules that out.
  EXPECT_EQ(dev.image_sizes[V4L2_PIX_FMT_MJPEG].first, ImageSizeType::DISCRETE);
  EXPECT_EQ(dev.image_sizes[V4L2_PIX_FMT_MJPEG].second.size(), 3u);
  const auto& step = dev.image_sizes[V4L2_PIX_FMT_GREY];
  EXPECT_EQ(step.first, ImageSizeType::STEPWISE);
  EXPECT_EQ(step.second, (std::vector<std::pair<uint16_t, uint16_t>>{{160, 120}, {1920, 1080}, {16, 8}}));

  EXPECT_TRUE(dev.setControlValue(V4L2_CID_CONTRAST, 50));
  EXPECT_EQ(dev.getControlValue(V4L2_CID_CONTRAST), 50);
  // 500 is outside the control's range, and the camera refuses it instead of clamping it.
  EXPECT_FALSE(dev.setControlValue(V4L2_CID_CONTRAST, 500));

  struct Case {
    Setting setting;
    double fraction;
    bool ok;
    const char* message;
    int32_t written;
  } cases[] = {
      {Setting::SATURATION, 0.1, true, "", -52},
      {Setting::CONTRAST, 1.0, true, "", 95},
      {Setting::BRIGHTNESS, 0.5, false, "Property is not supported", 0},
      {Setting::GAMMA, 0.5, false, "Property is not supported", 0},
      {static_cast<Setting>(5), 0.5, false, "Unknown camera setting", 0},
  };
  // Fraction 1.0 must land exactly on the maximum, 95 for contrast, and a minimum below zero must
  // work too, as -52 for saturation shows. An absent control and a disabled one give the same
  // message. Setting 5 is one past the last enumerator and reaches the default branch.
  for (const auto& c : cases) {
    KorvaIO::VoidResponse r;
    EXPECT_EQ(dev.ChangeSetting(c.setting, c.fraction, r), c.ok) << static_cast<int>(c.setting);
    EXPECT_EQ(r.message, c.message);
    if (c.ok) {
      const uint32_t id = c.setting == Setting::SATURATION ? V4L2_CID_SATURATION : V4L2_CID_CONTRAST;
      EXPECT_EQ(dev.getControlValue(id), c.written);
    }
  }
  // The range query still works, so the failure comes from the write, the last step.
  cam->refuse.insert(VIDIOC_S_CTRL);
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(dev.ChangeSetting(Setting::CONTRAST, 0.5, r));
  EXPECT_EQ(r.message, "VIDIOC_S_CTRL");
}

TEST_F(V4L2Test, BrightnessFromTheMiddleOfTheRange) {
  GenericV4L2 dev;
  Init(dev);
  KorvaIO::VoidResponse r;
  ASSERT_TRUE(dev.ChangeSetting(Setting::BRIGHTNESS, 0.5, r)) << r.message;
  // Half of a 0 to 255 range is 127.5, and the fraction is cut off, not rounded.
  EXPECT_EQ(dev.getControlValue(V4L2_CID_BRIGHTNESS), 127);
  EXPECT_EQ(dev.getCameraName(), "fake_test_camera");
  EXPECT_EQ(KorvaIO::CAM::FourCC::toString(V4L2_PIX_FMT_MJPEG), "MJPG");
  // The second byte is zero, so the text ends after "A" although a "B" follows in the third byte.
  EXPECT_EQ(KorvaIO::CAM::FourCC::toString('A' | 0 << 8 | 'B' << 16), "A");
}

TEST_F(V4L2Test, InitFailures) {
  struct Case {
    const char* name;
    std::function<void(GenericV4L2_Config&)> change;
    const char* message;
  } cases[] = {
      // The open itself says why, not a request on the descriptor it did not get.
      {"no device", [](GenericV4L2_Config& c) { c.video_port = 3; },
       "Cannot open /dev/video3: No such file or directory"},
      {"memory mode", [](GenericV4L2_Config& c) { c.memory_mode = 1; },
       "GenericV4L2: memory mode 1 is not supported, only 0 (memory-mapped buffers)"},
      {"format", [&](GenericV4L2_Config&) { cam->refuse = {VIDIOC_S_FMT}; }, "VIDIOC_S_FMT: errno 5"},
      {"stream", [&](GenericV4L2_Config&) { cam->refuse = {VIDIOC_STREAMON}; }, "VIDIOC_STREAMON: errno 5"},
  };
  for (const auto& c : cases) {
    auto cfg = Small();
    c.change(cfg);
    // Declared inside the loop so that its destructor runs before the next case and before the
    // descriptor count after the loop.
    GenericV4L2 dev;
    KorvaIO::VoidResponse r;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dev.Init(cfg, r)) << c.name;
    // The captured text isn't needed, but each capture must be ended, since gtest allows one per
    // stream at a time.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_FALSE(dev.getIsStarted());
    cam->refuse.clear();
  }
  EXPECT_EQ(korva::hostio::fake::open_count(), 0u);  // each failed device gave its descriptor back
}

// The fake's pattern is painted with libjpeg, which ends the process on a picture without
// pixels: a size no camera has is refused instead.
TEST(FakeCameraPattern, SizesWithoutPixelsAreRefused) {
  for (uint32_t format : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}) {
    // The first three sizes have no pixels; 9000 by 10 has some but is still refused for its
    // width. The 1 by 1 picture below is the smallest that must work.
    for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 240}, {320, 0}, {9000, 10}}) {
      EXPECT_THROW(korva::sim::FakeV4L2Camera::testFrame(w, h, format, 0), std::invalid_argument) << w << "x" << h;
    }
    EXPECT_FALSE(korva::sim::FakeV4L2Camera::testFrame(1, 1, format, 0).empty());
  }
}

TEST_F(V4L2Test, GrantedBufferCountAndSharedCopies) {
  // A driver may grant another number of buffers than requested. Here it is 5, and the device must
  // map and queue that many rather than the usual three.
  cam->granted_buffers = 5;
  auto dev = std::make_unique<GenericV4L2>();
  Init(*dev);
  EXPECT_EQ(dev->xresource->buffer_count, 5u);
  EXPECT_EQ(cam->queued.size(), 5u);
  {
    // This copy ends at the closing brace while the original lives on, so its destructor must not
    // stop the stream or close the shared descriptor.
    GenericV4L2 copy = *dev;
    EXPECT_FALSE(Frame(copy).empty());
  }
  EXPECT_FALSE(Frame(*dev).empty());  // the copy going away took nothing with it
  auto copy = std::make_shared<GenericV4L2>(*dev);
  // The reverse case: the device that ran Init goes first, and the copy must keep streaming.
  dev.reset();
  EXPECT_FALSE(Frame(*copy).empty());
  Init(*copy);  // a repeated Init gives the earlier descriptor back
  // One rather than two, because Init let go of the earlier record. Dropping the last owner below
  // brings the count to zero.
  EXPECT_EQ(korva::hostio::fake::open_count(), 1u);
  copy.reset();
  EXPECT_EQ(korva::hostio::fake::open_count(), 0u);
}

// An unplugged camera: the open descriptor answers ENODEV at once (it polls as ready), the
// device says it is gone, and a new device reaches the camera plugged in again.
TEST_F(V4L2Test, AnUnpluggedCameraIsGoneUntilOpenedAgain) {
  GenericV4L2 dev;
  Init(dev);
  ASSERT_FALSE(Frame(dev).empty());
  EXPECT_FALSE(dev.DeviceGone());

  cam->unplug();
  KorvaIO::VecResponse<unsigned char> f;
  EXPECT_FALSE(dev.ReadFrame(f));
  // Errno 19 is ENODEV. Unlike a stalled camera, which ends in success with an empty frame, this
  // is reported as a failure and sets the gone flag.
  EXPECT_EQ(f.message, "VIDIOC_DQBUF: errno 19");
  EXPECT_TRUE(dev.DeviceGone());
  GenericV4L2 copy(dev);
  EXPECT_TRUE(copy.DeviceGone());  // the record is shared
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(dev.Stop(r));

  // The old device and its copy still hold the dead descriptor here, as Stop failed, so reaching
  // the camera again must not depend on closing it first. The new device has its own record, with
  // gone still false.
  GenericV4L2 again;
  Init(again);
  EXPECT_FALSE(again.DeviceGone());
  EXPECT_FALSE(Frame(again).empty());
}
