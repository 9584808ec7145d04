#pragma once
// What the servo and servo2 nodes share: one joint with the same launch modes, parameter file,
// controllers, telemetry topics, Trigger services and browser status. Each program adds its own
// hardware (PWM servo device or CAN drive), control loop, goal handling, services and browser
// words.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/float32_multi_array.hpp>
#include <std_srvs/srv/trigger.hpp>

#include "JitterBuffer.hpp"
#include "KRVPositionControl.hpp"
#include "KRVVelocityControl.hpp"
#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"
#include "SYS/SystemIO.hpp"
#include "ServoTelemetry.hpp"

class DeviceServoCommand;
class DeviceServoStatus;

class ServoNodeBase : public KorvaROS2Node {
 public:
  using Trigger = std_srvs::srv::Trigger;
  static constexpr double kPi = 3.141592653589793;
  static constexpr double kTwoPi = 6.283185307179586;

  ServoNodeBase(std::string config_dir, std::string node_name, std::string device_word);

  void paramReload();
  // A frequency below 1 keeps that timer as it was, with a warning.
  void ReCreateDynamicTimers();
  void FixedTimerCallback();
  void ROSPublishTimerCallback();
  void readAllADC();
  // The channels, the named quantities and the average current.
  virtual void HWADCTimerCallback();
  void WebGUITimerCallback();

  virtual void callbackJGoalPosition(const std_msgs::msg::Float32::SharedPtr msg) = 0;
  virtual void callbackJGoalVelocity(const std_msgs::msg::Float32::SharedPtr msg) = 0;
  virtual void doTorqueEnable(const std::shared_ptr<Trigger::Request> request,
                              std::shared_ptr<Trigger::Response> response) = 0;
  virtual void doTorqueDisable(const std::shared_ptr<Trigger::Request> request,
                               std::shared_ptr<Trigger::Response> response) = 0;
  virtual void doZero(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response) = 0;
  virtual void onWebCommand(const DeviceServoCommand& command) = 0;
  // Restarts the program's own service (no shell); the outcome is ignored.
  virtual void resetNUV() = 0;

  // Configuration and parameters
  std::atomic<int> publish_frequency{100};
  std::atomic<int> adc_frequency{100};
  std::atomic<double> lpf_velocity_gain{0.9};
  std::atomic<double> lpf_current_gain{0.9};
  std::atomic<double> lpf_position_gain{0.9};
  std::atomic<int> safety_interval{500};
  std::atomic<double> adc_denominator1{13000.0};
  std::atomic<double> adc_denominator2{2052.79};
  std::atomic<bool> startup_torque_enable{false};
  int thread_mode = 0;
  int web_port = 5520;
  std::string position_params_path;
  std::string velocity_params_path;
  std::string torque_params_path;
  std::string topic_prefix;

  // Joint values, written by the control loop and read by the telemetry and the browser.
  std::atomic<double> position{0};
  std::atomic<double> multi_turn_position{0};
  std::atomic<double> velocity{0};
  std::atomic<double> effort{0};
  std::atomic<unsigned> loop_count{0};
  std::atomic<unsigned> loops_per_second{0};
  std::atomic<float> goal{0.0f};
  // The records handed to the controllers by the control loop, reused every pass.
  std::shared_ptr<std_msgs::msg::Float32> goal_msg = std::make_shared<std_msgs::msg::Float32>();
  std::shared_ptr<std_msgs::msg::Float32> joint_state_value = std::make_shared<std_msgs::msg::Float32>();
  sensor_msgs::msg::JointState joint_state;

  // Analogue values, written and read on the executor.
  korva_servo::AdcSmoother adc_smoother;
  std::array<double, korva_servo::kAdcChannels> adc{};
  korva_servo::ServoAnalog analog;

  std::atomic<bool> web_control{false};
  std::atomic<bool> service_busy{false};

  std::shared_ptr<KorvaIO::SYS::SystemIO> system_io;
  std::shared_ptr<KorvaCommon::Controllers::KRVPositionControl> position_controller;
  std::shared_ptr<KorvaCommon::Controllers::KRVVelocityControl> velocity_controller;
  std::shared_ptr<JitterBuffer> jitter_buffer;

  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr joint_state_publisher;
  rclcpp::Publisher<std_msgs::msg::Float32MultiArray>::SharedPtr current_publisher;
  rclcpp::Publisher<std_msgs::msg::Float32MultiArray>::SharedPtr voltage_publisher;
  rclcpp::Publisher<std_msgs::msg::Float32MultiArray>::SharedPtr control_loop_publisher;
  rclcpp::Publisher<std_msgs::msg::Float32MultiArray>::SharedPtr bemf_publisher;
  rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr goal_position_subscription;
  rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr goal_velocity_subscription;
  rclcpp::Service<Trigger>::SharedPtr zero_service;
  rclcpp::Service<Trigger>::SharedPtr torque_enable_service;
  rclcpp::Service<Trigger>::SharedPtr torque_disable_service;
  rclcpp::TimerBase::SharedPtr safety_timer;
  rclcpp::TimerBase::SharedPtr overload_timer;
  rclcpp::TimerBase::SharedPtr fixed_timer;
  rclcpp::TimerBase::SharedPtr web_timer;
  rclcpp::TimerBase::SharedPtr publish_timer;
  rclcpp::TimerBase::SharedPtr adc_timer;
  // One shot, a second after the browser's mode change: resetNUV on the executor.
  rclcpp::TimerBase::SharedPtr mode_restart_timer;

  std::shared_ptr<KorvaWebBridge> bridge;
  std::thread rt_thread;
  std::thread trajectory_thread;

 protected:
  // Creates the parameter manager on path, loads the file and reads the nine parameters.
  void loadParameters(const std::string& path);
  void readParameters();
  void printConfiguration();
  // The controller files of the profile's folder (e.g. "/opt/korva/config/current/servo/1/12v/").
  void setControllerPaths(const std::string& folder);
  // The five telemetry publishers and the three Trigger services under topic_prefix; the zero
  // service in zero_group when one is given.
  void createTopicsAndServices(rclcpp::CallbackGroup::SharedPtr zero_group = nullptr);
  // The controller and goal subscription of the launch mode; mode 1 asks createPwmInterfaces.
  void createModeInterfaces();
  virtual void createPwmInterfaces() {}
  // The safety (every safety_interval ms), overload (10 ms), fixed (1 s) and browser (40 ms)
  // timers, then the publish and ADC timers; an empty safety or overload callback: no timer.
  void createTimers(std::function<void()> safety, std::function<void()> overload);
  // Joins the control and trajectory threads (stop_threads must be set).
  void joinControlThreads();

  // The browser on web_port, status pushed by WebGUITimerCallback. completeStatus adds the
  // program's own fields (torque, fault) to the joint, ADC, mode and pd fields.
  void startWebServer(const std::string& display_name, const std::string& connection_name);
  virtual void completeStatus(DeviceServoStatus& status) = 0;
  virtual void onWebDisconnect(int /*clients*/) {}
  // The restart a second after a mode change, from the executor, so the browser's loop goes
  // on meanwhile; a second change starts the second over.
  void restartSoon();
  // "WEB" in the goal modes: the browser's drive value v mapped onto the mode's controller
  // limits, as the goal (mode 4: into the jitter buffer). False in other modes or without the
  // controller.
  bool webGoal(int32_t v);
  // The drive value of a "WEB" command; nothing, with a warning, for a field that holds no
  // 32-bit number.
  std::optional<int32_t> webDriveValue(uint64_t field);
  // False, with a warning naming where it came from (a topic, "the browser"), for a goal that
  // is not a finite number: NaN passes every limit check (each comparison is false) and would
  // reach the motors.
  bool finiteGoal(float value, const std::string& source);
  // The effort published in PWM mode.
  virtual double pwmModeEffort() { return effort; }
  // The stamp of the joint state: by default the moment it is published.
  virtual builtin_interfaces::msg::Time jointStateStamp();
  // A goal of the position modes from the browser: mode 4 pushes it into the jitter buffer, the
  // others set it.
  virtual void takePositionGoal(float g);

  // Runs body unless another service call is under way; an exception answers "Service call failed.".
  template <class Body>
  static void guardedService(std::atomic<bool>& busy, std::shared_ptr<Trigger::Response>& response, Body body) {
    bool idle = false;
    if (!busy.compare_exchange_strong(idle, true)) {
      response->success = false;
      response->message = "Servo is busy";
      return;
    }
    try {
      body();
    } catch (const std::exception&) {
      response->success = false;
      response->message = "Service call failed.";
    }
    busy = false;
  }

 private:
  std::mutex timer_mutex_;  // publish and ADC timers, replaced from the reload thread
};
