#pragma once
// The servo2 program's node: one joint whose motor sits behind the GIM drive on CAN. A
// connection thread powers the drive up and down as the supply comes and goes; a real-time
// loop polls the drive's fault state, reads the shaft angle and sends velocity set-points;
// topics, Trigger services and the browser (port 5520) are the servo program's.
//
// Threads: the executor (subscriptions, services, timers), rt_thread, trajectory_thread (mode 4),
// connection_thread, the web server thread, the reload threads and the process's stop thread.
// Every CAN exchange goes through the drive's own lock.

#include <array>
#include <atomic>
#include <memory>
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
#include "SRV2NodeGIM.hpp"
#include "SYS/SystemIO.hpp"
#include "ServoTelemetry.hpp"

class DeviceServoCommand;

enum TorqueMode { kTorqueOn = 0, kTorqueOff = 1 };

class Servo2Node : public KorvaROS2Node {
 public:
  using Trigger = std_srvs::srv::Trigger;
  static constexpr double kPi = 3.141592653589793;
  static constexpr double kTwoPi = 6.283185307179586;

  // start_threads false leaves the control and connection threads to the caller (tests step
  // loopPass and connectionCycle themselves).
  Servo2Node(std::string config_dir, std::string node_name, bool start_threads = true);
  ~Servo2Node() override;

  // ---- set-up (SRV2Node.cpp) ----
  void paramReload();
  // A frequency below 1 keeps that timer as it was, with a warning.
  void ReCreateDynamicTimers();
  void FixedTimerCallback();
  void stopThreads();
  void callbackJGoalPosition(const std_msgs::msg::Float32::SharedPtr msg);
  void callbackJGoalVelocity(const std_msgs::msg::Float32::SharedPtr msg);

  // ---- drive (SRV2NodeControl.cpp) ----
  void gmConnectionLoop();
  // One cycle of the connection thread after its pause.
  void connectionCycle();
  static void* mainRTLoop(void* arg);
  static void* mainRTTrajectoryLoop(void* arg);
  // Done once before the first pass: the start-up torque choice and the loop's memory.
  void loopStart();
  // One pass of the control loop without its sleep.
  void loopPass();
  bool sendMotorTorque(TorqueMode mode);
  // STOP at once; false when the frame was not sent.
  bool EMSStop();
  void doTorqueEnable(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response);
  void doTorqueDisable(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response);
  void doZero(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response);
  static void registerSignalHandlers();

  // ---- telemetry and browser (SRV2NodeTopics.cpp) ----
  void ROSPublishTimerCallback();
  void readAllADC();
  void HWADCTimerCallback();
  void startWebServer();
  void onWebCommand(const DeviceServoCommand& command);
  void WebGUITimerCallback();
  void setMode(int current, int requested);
  void resetNUV();

  // Drive state shared by every thread.
  static std::atomic<int> logic_state;
  static std::atomic<int> fault_code;
  static std::atomic<bool> first_time_set_torque;
  static std::atomic<int> torque_mode;
  static std::atomic<bool> ready;
  static std::atomic<Servo2Node*> instance;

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
  const std::string servo_config_dir = "/opt/korva/config/current/servo2/";
  const std::string servo_launch_config_file = "/opt/korva/config/current/servo2/launch_config_servo2.yaml";
  std::string position_params_path;
  std::string velocity_params_path;
  std::string torque_params_path;
  std::string topic_prefix;

  // Drive. Tests set drive_pauses false to run the start-up without its waits.
  std::atomic<bool> drive_pauses{true};
  korva::servo2::GimDrive gim;
  std::atomic<float> zero_offset{0.0f};

  // Joint values and loop
  std::atomic<double> position{0};
  std::atomic<double> multi_turn_position{0};
  std::atomic<double> velocity{0};
  std::atomic<double> effort{0};
  std::atomic<unsigned> loop_count{0};
  std::atomic<unsigned> loops_per_second{0};
  std::atomic<float> goal{0.0f};
  std::shared_ptr<std_msgs::msg::Float32> goal_msg = std::make_shared<std_msgs::msg::Float32>();
  std::shared_ptr<std_msgs::msg::Float32> joint_state_value = std::make_shared<std_msgs::msg::Float32>();
  sensor_msgs::msg::JointState joint_state;
  int last_torque_mode = kTorqueOff;        // rt thread only
  float last_velocity_sent = -10000000.0f;  // rt thread only
  bool angle_failed = false;                // rt thread only

  // Analogue values, written and read on the executor; the supply also by the connection thread.
  korva_servo::AdcSmoother adc_smoother;
  std::array<double, korva_servo::kAdcChannels> adc{};
  korva_servo::ServoAnalog analog;
  std::atomic<double> voltage_system{0};

  // Control state
  std::atomic<bool> web_control{false};
  std::atomic<bool> service_busy{false};

  // Objects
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
  std::shared_ptr<KorvaWebBridge> bridge;
  std::thread rt_thread;
  std::thread trajectory_thread;
  std::thread connection_thread;

 private:
  void readParameters();
  void createModeInterfaces();
  void startThreads();
  void signalStop(int signal);
  // Sleeps in short steps so a stop is seen at once; false when stopping.
  bool pause(std::chrono::milliseconds ms);
  std::mutex timer_mutex_;
};
