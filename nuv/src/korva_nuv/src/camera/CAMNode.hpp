#pragma once
// The camera program's node: a Video4Linux2 camera whose controls become ROS 2 parameters on
// the first start, each frame published as a compressed or raw image with its camera
// information, and a status pushed to the browser.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/camera_info.hpp>
#include <sensor_msgs/msg/compressed_image.hpp>
#include <sensor_msgs/msg/image.hpp>

#include "CAM/CAM.hpp"
#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"

// A copy of text with the first occurrence of from replaced by to.
std::string replaceFirst(const std::string& text, const std::string& from, const std::string& to);
// "White Balance Temperature, Auto" -> "white_balance_temperature_auto".
std::string sanitizeControlNameToParamName(const std::string& name);

namespace korva_camera {

enum class Calibration { Found, Invalid, Missing };

// Reads a ROS camera calibration file (host path) into info. Found: the four lists were
// taken; Invalid: the calibration is left empty; Missing: the built-in one was set.
Calibration readCalibration(const std::string& host_path, sensor_msgs::msg::CameraInfo& info);
void setBuiltInCalibration(sensor_msgs::msg::CameraInfo& info);

// Wait after one capture pass: none at frequency 0, 1000 / frequency ms otherwise, and 100 ms
// after a failed read whatever the frequency.
int captureWaitMs(int frequency, bool read_ok);

// The "WxH" texts of the sizes listed under MJPG (compressed) or under every other format,
// without duplicates, ascending by width then text, joined with '|'.
std::string resolutionList(const std::map<uint32_t, KorvaIO::CAM::ImageSizes>& sizes, bool compressed);

// The menu indexes of a control as "0|1|3".
std::string menuOptions(const KorvaIO::CAM::Control& control);

}  // namespace korva_camera

class CAMNode : public KorvaROS2Node {
 public:
  CAMNode(std::string configDir, std::string programName);
  ~CAMNode() override;

  void paramReload();
  void startCamera();
  void stopCamera();
  // False (and width, height untouched) when text is not "WxH".
  static bool splitResolution(const std::string& text, double& width, double& height);
  void setCameraCalibration();
  // Expects camera_lock held.
  void updateCameraParameters();
  void threadCamera();

  int param_init = 0;
  int web_port = 5510;
  int web_rate = 25;
  std::atomic<int> frequency{30};
  const std::array<double, 5> status_values{0.5, 0.5, 0.5, 0.5, 0.5};
  std::atomic<bool> camera_open{false};

  // Guards the device, the frame and messages, the opened size, the pass counter, mode and
  // resolution.
  std::mutex camera_lock;
  std::unique_ptr<KorvaIO::CAM::Base> camera_device;
  std::shared_ptr<KorvaIO::CAM::GenericV4L2> camera_handle;
  KorvaIO::VecResponse<unsigned char> frame_response;
  // A camera that stops answering fails every pass: the spell is written, then counted.
  KorvaCommon::RepeatedFailureLog read_log_{"Image read", failureLogSink()};
  // A camera that does not open (unplugged) fails every retry: the same.
  KorvaCommon::RepeatedFailureLog open_log_{"Camera open", failureLogSink()};
  std::shared_ptr<sensor_msgs::msg::CompressedImage> compressed_image;
  std::shared_ptr<sensor_msgs::msg::Image> raw_image;
  sensor_msgs::msg::CameraInfo camera_info;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
  std::string resolution = "320x240";
  int control_apply_count = -1;

 private:
  // store false: the parameters are built and used, their file is left as it is.
  void firstStart(bool store = true);
  void laterStart();
  void declareControls();
  // The launch configuration in current/, and in default/ with factory_too.
  void saveLaunchConfig(bool factory_too = true);
  // With camera_lock held: closes a device still held, then opens at resolution; false when the
  // camera did not open.
  bool openLocked();
  // One read-and-publish pass under camera_lock; false when the read failed.
  bool capturePass();
  // A failed reopen is tried again by the capture thread every 2 s.
  void retryOpen();
  // With camera_lock held, after a failed read: whether the device is gone (unplugged, or no
  // read has worked for about a second).
  bool goneLocked();
  // With camera_lock held: closes a device that is gone, for the capture thread to open again.
  void closeGoneLocked();
  void stopAll();

  rclcpp::Publisher<sensor_msgs::msg::CameraInfo>::SharedPtr camera_info_publisher_;
  rclcpp::Publisher<sensor_msgs::msg::CompressedImage>::SharedPtr compressed_publisher_;
  rclcpp::Publisher<sensor_msgs::msg::Image>::SharedPtr raw_publisher_;
  std::shared_ptr<KorvaWebBridge> bridge_;
  std::shared_ptr<std::thread> camera_thread_;

  std::atomic<bool> retry_failed_opens_{false};  // set once construction has the camera open
  std::atomic<bool> reopen_wanted_{false};
  std::chrono::steady_clock::time_point last_open_attempt_{};
  bool reads_failing_ = false;  // under camera_lock: reads have failed since failing_since_
  std::chrono::steady_clock::time_point failing_since_{};
};
