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
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ACT/devices/Servo/Servo.hpp"
#include "PiMutex.hpp"
#include "ServoNodeBase.hpp"
#include "korva_failure_log.hpp"

class ServoNode : public ServoNodeBase {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws on an unreadable PWM period, launch configuration or controller file, a failed
  // servo initialisation, or a control thread that cannot be created.
  ServoNode(std::string config_dir, std::string node_name);
  ~ServoNode() override;

  // ---- set-up (SRVNode.cpp) ----
  // The integer in the file, or -1 (with a line on standard error) when it cannot be opened.
  static int readPWMPeriod(const std::string& path);
  // Sets the stop flag and joins the control threads; the destructor's first step.
  void stopControlThreads();

  // ---- control loop (SRVNodeControl.cpp) ----
  static void* mainRTLoop(void* arg);
  static void* mainRTTrajectoryLoop(void* arg);
  // One pass of the real-time loop at time now; false when the encoder read failed.
  bool loopPass(Clock::time_point now);
  // While the encoder fails: a closed loop without feedback for longer than the safety
  // interval sets the motors to 0 (once, logged) until readings return.
  void encoderSilence(Clock::time_point now);
  void callbackJGoalPosition(const std_msgs::msg::Float32::SharedPtr msg) override;
  void callbackJGoalVelocity(const std_msgs::msg::Float32::SharedPtr msg) override;
  void PWMCallback(const std_msgs::msg::Float32::SharedPtr msg);

  // ---- motor output (SRVNodeIO.cpp) ----
  // Writes x to all motors unless it and the torque choice equal the last ones written.
  void sendMotor(float x);
  // Called by every motor write just before it takes motor_mutex; empty in the program (tests
  // park a writer there).
  std::function<void()> motor_lock_hook;

  // ---- safety (SRVNodeSafety.cpp) ----
  // Zero with the torque off to all motors, whatever was written before; false (and the
  // library's message in failure) when the write failed. A stop that takes the torque away
  // sets torque_off first and then calls this: the order every motor write relies on.
  bool EMSStop(std::string* failure = nullptr);
  void overloadTimerCallback();
  void safetyTimerCallback();
  static void registerSignalHandlers();
  static void signalHandler(int signal);
  // The stop thread's action: torque off and zero to every motor, waiting at most 100 ms for
  // motor_mutex. Prints through SignalStop::print only.
  void signalStop(int signal);

  // ---- services (SRVNodeServices.cpp) ----
  void doTorqueEnable(const std::shared_ptr<Trigger::Request> request,
                      std::shared_ptr<Trigger::Response> response) override;
  void doTorqueDisable(const std::shared_ptr<Trigger::Request> request,
                       std::shared_ptr<Trigger::Response> response) override;
  void doZero(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response) override;

  // ---- browser (SRVNodeWeb.cpp) ----
  void onWebCommand(const DeviceServoCommand& command) override;
  void onWebDisconnect(int clients) override;
  // requested is the command's field, refused unless it is a mode (1 to 5).
  void setMode(int current, uint64_t requested);
  void resetNUV() override;

  const std::string servo_config_dir = "/opt/korva/config/current/servo/";
  const std::string servo_launch_config_file = "/opt/korva/config/current/servo/launch_config_servo.yaml";
  int pwm_period = -1;

  // Hardware
  std::shared_ptr<KorvaIO::ACT::Servo> servo;
  KorvaIO::ValueResponse<double> angle_response;  // rt thread only
  // Serialises every call into the servo device; the owner inherits the waiter's priority.
  PiMutex motor_mutex;

  // Loop state, written by the rt thread. previous_position and the multi-turn update are
  // guarded by motor_mutex, which the zero setting holds too.
  Clock::time_point loop_time;
  Clock::time_point last_loop_time;
  double loop_dt = 0;
  double previous_position = 0;
  std::atomic<double> last_command{0};  // written under motor_mutex
  bool last_torque = false;             // under motor_mutex
  // The loop writes again every cycle while the motor fails: written when a spell starts, then
  // counted, to standard error and the log.
  KorvaCommon::RepeatedFailureLog motor_write_log{"Servo write", [this](const std::string& line, bool failing) {
                                                    std::cerr << line << std::endl;
                                                    if (!log_manager) return;
                                                    if (failing) log_manager->ROSERROR(line);
                                                    else log_manager->ROSINFO(line);
                                                  }};
  bool goal_initialised = false;
  // rt thread only: the last valid encoder reading, and whether the silence since has stopped
  // the motors.
  Clock::time_point last_reading;
  bool encoder_stopped = false;

  // Control state
  std::atomic<bool> torque_off{true};
  std::atomic<int> overload_count{0};
  std::atomic<bool> pwm_seen{false};
  std::atomic<bool> velocity_seen{false};
  std::atomic<bool> watchdog_stopped{false};

  rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr pwm_subscription;
  std::shared_ptr<KorvaCommon::KorvaParameterManager> servo_parameter_manager;

  static std::atomic<ServoNode*> instance;

 private:
  void loadLaunchConfig();
  void configureServo();
  void createPwmInterfaces() override;
  void completeStatus(DeviceServoStatus& status) override;
  double pwmModeEffort() override;
  void startControlThreads();
  // The write of sendMotor and the PWM topic; false when it failed.
  bool writeMotor(float x);
  // Overload limits of the launch mode: threshold and interval (ms).
  std::pair<float, int> overloadLimits() const;
};
