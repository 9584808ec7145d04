#pragma once
// The servo program's node: one joint of a PWM servo module. A real-time thread reads the
// magnetic encoder and steps the joint controller of the launch mode; topics carry goals in
// and joint state and analogue telemetry out; Trigger services switch the torque and set the
// encoder zero; the browser watches and drives the joint on port 5520.
//
// Threads: the executor (subscriptions, services, every timer), rt_thread (mainRTLoop),
// trajectory_thread (mode 4), the web server thread, the parameter managers' reload threads
// and the process's stop thread. Every call into the servo device goes through motor_mutex.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/float32_multi_array.hpp>
#include <std_srvs/srv/trigger.hpp>

#include "ACT/devices/Servo/Servo.hpp"
#include "JitterBuffer.hpp"
#include "KRVPositionControl.hpp"
#include "KRVVelocityControl.hpp"
#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"
#include "PiMutex.hpp"
#include "SYS/SystemIO.hpp"
#include "ServoTelemetry.hpp"

class DeviceServoCommand;

class ServoNode : public KorvaROS2Node {
 public:
  using Trigger = std_srvs::srv::Trigger;
  using Clock = std::chrono::steady_clock;

  static constexpr double kPi = 3.141592653589793;
  static constexpr double kTwoPi = 6.283185307179586;

  // Throws on an unreadable PWM period, launch configuration or controller file, a failed
  // servo initialisation, or a control thread that cannot be created.
  ServoNode(std::string config_dir, std::string node_name);
  ~ServoNode() override;

  // ---- set-up (SRVNode.cpp) ----
  // The integer in the file, or -1 (with a line on standard error) when it cannot be opened.
  static int readPWMPeriod(const std::string& path);
  void paramReload();
  // A frequency below 1 keeps that timer as it was, with a warning.
  void ReCreateDynamicTimers();
  void FixedTimerCallback();
  // Sets the stop flag and joins the control threads; the destructor's first step.
  void stopControlThreads();

  // ---- control loop (SRVNodeControl.cpp) ----
  static void* mainRTLoop(void* arg);
  static void* mainRTTrajectoryLoop(void* arg);
  // One pass of the real-time loop at time now; false when the encoder read failed.
  bool loopPass(Clock::time_point now);
  void callbackJGoalPosition(const std_msgs::msg::Float32::SharedPtr msg);
  void callbackJGoalVelocity(const std_msgs::msg::Float32::SharedPtr msg);
  void PWMCallback(const std_msgs::msg::Float32::SharedPtr msg);

  // ---- motor output and ADC (SRVNodeIO.cpp) ----
  // Writes x to all motors unless it equals the last value written.
  void sendMotor(float x);
  void readAllADC();
  void HWADCTimerCallback();

  // ---- safety (SRVNodeSafety.cpp) ----
  // Zero with the torque off to all motors, whatever was written before.
  void EMSStop();
  // The same with a bounded wait for motor_mutex; false when the wait ran out.
  bool EMSStop(std::chrono::milliseconds wait);
  void overloadTimerCallback();
  void safetyTimerCallback();
  static void registerSignalHandlers();
  static void signalHandler(int signal);

  // ---- services (SRVNodeServices.cpp) ----
  void doTorqueEnable(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response);
  void doTorqueDisable(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response);
  void doZero(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response);

  // ---- telemetry (SRVNodeTopics.cpp) ----
  void ROSPublishTimerCallback();

  // ---- browser (SRVNodeWeb.cpp) ----
  void startWebServer();
  void onWebCommand(const DeviceServoCommand& command);
  void onWebDisconnect(int clients);
  void WebGUITimerCallback();
  void setMode(int current, int requested);
  void resetNUV();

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
  const std::string servo_config_dir = "/opt/korva/config/current/servo/";
  const std::string servo_launch_config_file = "/opt/korva/config/current/servo/launch_config_servo.yaml";
  std::string position_params_path;
  std::string velocity_params_path;
  std::string torque_params_path;
  std::string topic_prefix;
  int pwm_period = -1;

  // Hardware
  std::shared_ptr<KorvaIO::ACT::Servo> servo;
  std::shared_ptr<KorvaIO::SYS::SystemIO> system_io;
  KorvaIO::ValueResponse<double> angle_response;  // rt thread only
  // Serialises every call into the servo device; the owner inherits the waiter's priority.
  PiMutex motor_mutex;

  // Loop and joint state. The rt thread writes them; the joint values are atomics so the
  // executor reads whole values. previous_position and the multi-turn update are guarded by
  // motor_mutex, which the zero setting holds too.
  Clock::time_point loop_time;
  Clock::time_point last_loop_time;
  double loop_dt = 0;
  std::atomic<double> position{0};
  double previous_position = 0;
  std::atomic<double> multi_turn_position{0};
  std::atomic<double> velocity{0};
  std::atomic<double> effort{0};
  std::atomic<double> last_command{0};  // written under motor_mutex
  bool goal_initialised = false;
  std::atomic<unsigned> loop_count{0};
  std::atomic<unsigned> loops_per_second{0};
  std::atomic<float> goal{0.0f};
  // The records handed to the controllers by the rt thread, reused every pass.
  std::shared_ptr<std_msgs::msg::Float32> goal_msg = std::make_shared<std_msgs::msg::Float32>();
  std::shared_ptr<std_msgs::msg::Float32> joint_state_value = std::make_shared<std_msgs::msg::Float32>();
  sensor_msgs::msg::JointState joint_state;

  // Analogue values, written and read on the executor.
  korva_servo::AdcSmoother adc_smoother;
  std::array<double, korva_servo::kAdcChannels> adc{};
  korva_servo::ServoAnalog analog;

  // Control state
  std::atomic<bool> torque_off{true};
  std::atomic<bool> web_control{false};
  std::atomic<int> overload_count{0};
  std::atomic<bool> pwm_seen{false};
  std::atomic<bool> velocity_seen{false};
  std::atomic<bool> watchdog_stopped{false};
  std::atomic<bool> service_busy{false};

  // Objects
  std::shared_ptr<KorvaCommon::Controllers::KRVPositionControl> position_controller;
  std::shared_ptr<KorvaCommon::Controllers::KRVVelocityControl> velocity_controller;
  std::shared_ptr<JitterBuffer> jitter_buffer;

  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr joint_state_publisher;
  rclcpp::Publisher<std_msgs::msg::Float32MultiArray>::SharedPtr current_publisher;
  rclcpp::Publisher<std_msgs::msg::Float32MultiArray>::SharedPtr voltage_publisher;
  rclcpp::Publisher<std_msgs::msg::Float32MultiArray>::SharedPtr control_loop_publisher;
  rclcpp::Publisher<std_msgs::msg::Float32MultiArray>::SharedPtr bemf_publisher;
  rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr pwm_subscription;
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

  std::shared_ptr<KorvaWebBridge> bridge;
  std::shared_ptr<KorvaCommon::KorvaParameterManager> servo_parameter_manager;

  std::thread rt_thread;
  std::thread trajectory_thread;

  static std::atomic<ServoNode*> instance;

 private:
  void readParameters();
  void loadLaunchConfig();
  void configureServo();
  void createInterfaces();
  void createModeInterfaces();
  void startControlThreads();
  // Overload limits of the launch mode: threshold and interval (ms).
  std::pair<float, int> overloadLimits() const;
  void signalStop(int signal);

  std::mutex timer_mutex_;  // publish and ADC timers, replaced from the reload thread
};
