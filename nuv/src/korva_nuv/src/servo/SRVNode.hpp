#pragma once
// The servo program's node: one joint of a PWM servo module. A real-time thread reads the
// magnetic encoder and steps the joint controller of the launch mode; topics carry goals in
// and joint state and analogue telemetry out; Trigger services switch the torque and set the
// encoder zero; the browser watches and drives the joint on port 5520.
//
// Threads: the executor's two (one for the zero service, one for everything else),
// rt_thread (mainRTLoop), trajectory_thread (mode 4), encoder_watch_thread (the encoder
// silence, the overload check and the command watchdog), zero_thread (the browser's zero), the
// web server thread, one thread per motor, the parameter managers' reload threads and the
// process's stop thread.
// Each motor is written by a thread of its own (motor_lanes), every encoder call goes through
// encoder_mutex: no stop waits on a read or on another motor's write, and no stop, watchdog or
// overload check waits on a service call.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "ACT/devices/Servo/Servo.hpp"
#include "GoalHold.hpp"
#include "PiMutex.hpp"
#include "ServoNodeBase.hpp"
#include "korva_failure_log.hpp"
#include "korva_output_stop.hpp"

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
  // Every 10 ms, beside the loop: encoderSilence and the overload check; every watch_interval_ms
  // the command watchdog. Nothing here waits on the encoder or on a service call.
  static void* encoderWatchLoop(void* arg);
  // One pass of the real-time loop at time now; false when the encoder gave no reading (the
  // read failed, or took longer than the safety interval).
  bool loopPass(Clock::time_point now);
  // A closed loop without a reading for longer than the safety interval (a failing encoder, or
  // a read still under way) sets the motors to 0 (logged once) until readings return.
  void encoderSilence(Clock::time_point now);
  void callbackJGoalPosition(const std_msgs::msg::Float32::SharedPtr msg) override;
  void callbackJGoalVelocity(const std_msgs::msg::Float32::SharedPtr msg) override;
  void PWMCallback(const std_msgs::msg::Float32::SharedPtr msg);

  // ---- motor output (SRVNodeIO.cpp) ----
  // Writes x to all motors unless it and the torque choice equal the last ones written.
  void sendMotor(float x);
  // Called by every drive write just before it takes motor_mutex; empty in the program (tests
  // park a writer there).
  std::function<void()> motor_lock_hook;

  // ---- safety (SRVNodeSafety.cpp) ----
  // Zero with the torque off to all motors, whatever was written before; false (and the
  // library's message in failure) when a write failed or did not end within wait. A stop that
  // takes the torque away sets torque_off first and then calls this: the order every motor
  // write relies on. Each motor is set by its own thread: a slow one holds up no other, and
  // the caller waits at most wait (the service's answer and the end of the program the whole
  // stop bound; the watch thread's stops only briefly, the motors are set all the same).
  bool EMSStop(std::string* failure = nullptr, std::chrono::milliseconds wait = korva::kOutputStopBound);
  // One overload tick (10 ms) and one watchdog tick (watch_interval_ms), run by encoderWatchLoop.
  void overloadTimerCallback();
  void safetyTimerCallback();
  static void registerSignalHandlers();
  static void signalHandler(int signal);
  // The stop thread's action: torque off and zero to every motor, within the stop bound.
  // Prints through SignalStop::print only.
  void signalStop(int signal);

  // ---- services (SRVNodeServices.cpp) ----
  void doTorqueEnable(const std::shared_ptr<Trigger::Request> request,
                      std::shared_ptr<Trigger::Response> response) override;
  void doTorqueDisable(const std::shared_ptr<Trigger::Request> request,
                       std::shared_ptr<Trigger::Response> response) override;
  // Runs on the zero service's own executor thread: its bus I/O holds up nothing else.
  void doZero(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response) override;
  // The analogue channels, with the average current the overload check reads beside the executor.
  void HWADCTimerCallback() override;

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
  // Serialise the drive writes and the encoder calls; the owner inherits the waiter's priority.
  // No stop takes motor_mutex.
  PiMutex motor_mutex;
  PiMutex encoder_mutex;
  // The command every motor is to have (packMotorJob), and each motor's thread: it writes the
  // command as it stands when it writes, with the torque off whenever torque_off is set.
  std::atomic<uint64_t> motor_job{0};
  std::unique_ptr<korva::OutputLanes> motor_lanes;
  // How long a drive write, and a stop of the watch thread, waits for the motors: a slow one is
  // left to its thread, which takes the newest command once its device answers.
  static constexpr std::chrono::milliseconds kMotorWait{200};
  // What each motor was last written (packMotorJob; under the lane's thread) and why its last
  // write failed.
  std::array<std::atomic<uint64_t>, korva::OutputLanes::kMaxOutputs> motor_written{};
  std::array<std::string, korva::OutputLanes::kMaxOutputs> motor_failure;
  std::array<std::mutex, korva::OutputLanes::kMaxOutputs> motor_failure_mutex;

  // Loop state, written by the rt thread. previous_position and the multi-turn update are
  // guarded by encoder_mutex, which the zero setting holds too.
  Clock::time_point loop_time;
  Clock::time_point last_loop_time;
  double loop_dt = 0;
  double previous_position = 0;
  std::atomic<double> last_command{0};  // the last command every motor took
  // The loop writes again every cycle while the motor fails: written when a spell starts, then
  // counted, to standard error and the log.
  KorvaCommon::RepeatedFailureLog motor_write_log{"Servo write", failureLogSink()};
  // Modes 2 and 4: until a goal comes (topic or browser), the first pass holds the joint where it is.
  GoalHold goal_hold;
  // Zeros set so far (under encoder_mutex), and the count the controller's state was kept under
  // (rt thread only).
  std::atomic<unsigned> zero_count{0};
  unsigned controller_zero = 0;
  // The end of the last valid encoder reading (steady clock), and whether the silence since has
  // stopped the motors.
  std::atomic<Clock::rep> last_reading{0};
  std::atomic<bool> encoder_stopped{false};
  // When the reading the joint values hold was taken (system clock, ns; 0 before the first).
  std::atomic<int64_t> reading_stamp_ns{0};
  std::thread encoder_watch_thread;
  // The watchdog's and the encoder silence's period: the hardware section's safety_interval,
  // fixed at construction (a reload changes safety_interval, never this).
  int watch_interval_ms = 500;

  // Control state
  std::atomic<bool> torque_off{true};
  // Torque switched off by the service or the browser: the wheel rule does not switch it on
  // again, only an explicit enable does. torque_mutex makes the switch and the rule exclusive.
  std::atomic<bool> torque_disabled{false};
  std::mutex torque_mutex;
  std::atomic<int> overload_count{0};
  std::atomic<bool> pwm_seen{false};
  std::atomic<bool> velocity_seen{false};
  std::atomic<bool> watchdog_stopped{false};
  // average_current is written by the ADC timer and read by the overload check on the real-time
  // encoder watch: priority inheritance, as for the other locks that thread shares.
  PiMutex analog_mutex;
  // A zero setting under way (service or browser): a second one is refused meanwhile.
  std::atomic<bool> zero_busy{false};
  // The zero service's callback group: the executor runs it on a thread of its own.
  rclcpp::CallbackGroup::SharedPtr zero_group;
  // The browser's zero, off the browser's thread; joined before the next one and at the end.
  std::thread zero_thread;
  // The browser's zero on zero_thread; a failure is logged only.
  void zeroFromBrowser();
  // Waits for the browser's zero under way, if any.
  void joinZeroThread();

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
  // The write of sendMotor and the PWM topic: every motor set to x by its own thread unless each
  // holds it already; false when a write failed. Waits only briefly for a slow motor.
  bool writeMotor(float x);
  // Motor i's thread: writes motor_job.
  bool writeMotorLane(std::size_t i);
  // Sets every motor to job and waits at most wait; false with the reasons in failure when a
  // write failed or (late_fails) did not end in time.
  bool setMotors(uint64_t job, std::chrono::milliseconds wait, std::string* failure, bool late_fails);
  // Whether every motor holds job, its last write went through and none is under way.
  bool motorsHold(uint64_t job) const;
  // Overload limits of the launch mode: threshold and interval (ms).
  std::pair<float, int> overloadLimits() const;
  builtin_interfaces::msg::Time jointStateStamp() override;
  // A goal of the position and trajectory modes, from a topic or the browser.
  void takePositionGoal(float g) override;
  // SetMagPositionZero under encoder_mutex, waiting a bounded time for a read under way; the
  // service also sets the multi-turn position to 0. False with the reason in failure. Takes
  // seconds on a slow bus: never on the executor's main thread or the browser's.
  bool setZero(bool reset_multi_turn, std::string* failure);
  // A torque switch from the service or the browser.
  void switchTorque(bool on);
  // Wheel mode: released at a zero goal, driven at any other, while the torque is not switched off.
  void wheelRule(float g);
};
