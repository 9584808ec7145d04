#pragma once
// The servo2 program's node: one joint whose motor sits behind the GIM drive on CAN. A
// connection thread powers the drive up and down as the supply comes and goes; a real-time
// loop polls the drive's fault state, reads the shaft angle and sends velocity set-points;
// topics, Trigger services and the browser (port 5520) are the servo program's.
//
// Threads: the executor (subscriptions, services, timers), rt_thread, trajectory_thread (mode 4),
// connection_thread, the web server thread, the reload threads and the process's stop thread.
// Every CAN exchange goes through the drive's own lock.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "GoalHold.hpp"
#include "SRV2NodeGIM.hpp"
#include "ServoNodeBase.hpp"

enum TorqueMode { kTorqueOn = 0, kTorqueOff = 1 };

class Servo2Node : public ServoNodeBase {
 public:
  // start_threads false leaves the control and connection threads to the caller (tests step
  // loopPass and connectionCycle themselves).
  Servo2Node(std::string config_dir, std::string node_name, bool start_threads = true);
  ~Servo2Node() override;

  // ---- set-up and goals (SRV2Node.cpp) ----
  void stopThreads();
  void callbackJGoalPosition(const std_msgs::msg::Float32::SharedPtr msg) override;
  void callbackJGoalVelocity(const std_msgs::msg::Float32::SharedPtr msg) override;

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
  void doTorqueEnable(const std::shared_ptr<Trigger::Request> request,
                      std::shared_ptr<Trigger::Response> response) override;
  void doTorqueDisable(const std::shared_ptr<Trigger::Request> request,
                       std::shared_ptr<Trigger::Response> response) override;
  void doZero(const std::shared_ptr<Trigger::Request> request, std::shared_ptr<Trigger::Response> response) override;
  static void registerSignalHandlers();

  // ---- analogue values and browser (SRV2NodeTopics.cpp) ----
  void HWADCTimerCallback() override;
  void onWebCommand(const DeviceServoCommand& command) override;
  // requested is the command's field, refused unless it is a mode (1 to 5).
  void setMode(int current, uint64_t requested);
  void resetNUV() override;

  // Drive state shared by every thread.
  static std::atomic<int> logic_state;
  static std::atomic<int> fault_code;
  static std::atomic<bool> first_time_set_torque;
  static std::atomic<int> torque_mode;
  static std::atomic<bool> ready;
  static std::atomic<Servo2Node*> instance;

  const std::string servo_config_dir = "/opt/korva/config/current/servo2/";
  const std::string servo_launch_config_file = "/opt/korva/config/current/servo2/launch_config_servo2.yaml";

  // Drive. Tests set drive_pauses false to run the start-up without its waits.
  std::atomic<bool> drive_pauses{true};
  korva::servo2::GimDrive gim;
  std::atomic<float> zero_offset{0.0f};
  // Connection thread only: the zero is taken once per run, so a standing position goal means
  // the same shaft position after every start-up.
  bool zero_taken = false;
  // A STOP the drive has not had yet (written by the connection thread, read by the signal stop).
  std::atomic<bool> stop_owed{false};
  bool bus_missing = false;  // connection thread only: the last start-up found no bus

  int last_torque_mode = kTorqueOff;        // rt thread only
  float last_velocity_sent = -10000000.0f;  // rt thread only
  bool angle_failed = false;                // rt thread only
  // Modes 2 and 4: the joint holds where it is until the first goal, after every start-up and
  // torque-on too.
  GoalHold goal_hold;
  // When the drive's reply that position holds came (system clock, ns; 0 before the first).
  std::atomic<int64_t> reading_stamp_ns{0};

  // An explicit torque choice (services, browser): a torque-off holds until a torque-on.
  void chooseTorque(TorqueMode choice);
  // The wheel rule: released at a zero goal, engaged at any other, unless the torque is held off.
  void wheelGoal(float goal);

  // The supply, also read by the connection thread.
  std::atomic<double> voltage_system{0};

  std::thread connection_thread;

 private:
  void completeStatus(DeviceServoStatus& status) override;
  builtin_interfaces::msg::Time jointStateStamp() override;
  void takePositionGoal(float g) override;
  std::mutex torque_mutex_;       // the explicit choice and the wheel rule, one at a time
  bool torque_held_off_ = false;  // under torque_mutex_
  void startThreads();
  int signalStop(int signal);
  // Keeps the bus open in the fault state and sends the STOP the drive has not had, so that a
  // drive left running by an outage is stopped, and every stop reaches it, once the bus works.
  void keepStopping();
  // START on a zero set-point: whatever the drive ran before must not move the shaft.
  bool startAtRest();
  // Sleeps in short steps so a stop is seen at once; false when stopping.
  bool pause(std::chrono::milliseconds ms);
};
