// The drive's connection states, the control loop, torque, services and the signal stop.
#include <iostream>
#include <mutex>
#include <thread>

#include "SRV2Node.hpp"
#include "korva_signal_stop.hpp"

namespace {

constexpr float kNothingSent = -10000000.0f;

// Makes the connection state and what the loop takes from it one step each: a pass under way
// while the connection thread drops the link must not undo its reset.
std::mutex g_state_mutex;

void setFault(int code) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  if (Servo2Node::logic_state == 1) Servo2Node::fault_code = code;
}

// True for the first pass of a start-up (the flag is cleared when the supply goes).
bool firstPassOfStartUp() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  if (Servo2Node::logic_state != 1 || Servo2Node::first_time_set_torque) return false;
  Servo2Node::first_time_set_torque = true;
  return true;
}

}  // namespace

void Servo2Node::gmConnectionLoop() {
  if (!pause(std::chrono::milliseconds(1000))) return;
  while (!stop_threads) {
    if (!pause(std::chrono::milliseconds(1000))) return;
    connectionCycle();
  }
}

void Servo2Node::connectionCycle() {
  if (!(voltage_system > 10.0)) {
    std::cout << "Power is not connected!" << std::endl;
    bool was_running;
    {
      std::lock_guard<std::mutex> lock(g_state_mutex);
      was_running = logic_state == 1;
      logic_state = 0;
      fault_code = 0;
      first_time_set_torque = false;
    }
    if (was_running || gim.socketFd() >= 0) {
      // A drive left at its last set-point would run unsupervised should its supply come back.
      gim.gmStopMotor();
      gim.gmCloseCan();
    }
    stop_owed = false;
    bus_missing = false;
    return;
  }
  switch (logic_state.load()) {
    case 0: {
      // Attempts on a bus that is not there are one spell, told once.
      if (!bus_missing) std::cout << "Power connected, try to init motor..." << std::endl;
      bus_missing = !gim.gmInitCan();
      if (bus_missing) return;
      gim.readAllPIDGains();
      if (drive_pauses && !pause(std::chrono::milliseconds(100))) return;
      if (mode >= 2 && mode <= 5) {
        bool ok = startAtRest();
        if (ok) {
          gim.gmSetControlMode(1);
          ok = gim.gmStopMotor();
        }
        if (!ok) {
          fault_code = 100;
          return;
        }
        if (!zero_taken) {
          // A failed read is no zero: goals would count from wherever the shaft stood. The drive
          // was just stopped; the next cycle starts over and reads again.
          bool read = false;
          const float zero = gim.gmGetOutputShaftAngle(&read);
          if (!read) {
            log_manager->ROSERROR("Zero position not read: the motor is not driven until it is");
            return;
          }
          zero_offset = zero;
          zero_taken = true;
        }
        if (drive_pauses && !pause(std::chrono::milliseconds(1000))) return;
        std::cout << "Zero Position: " << zero_offset.load() << std::endl;
        gim.gmStopMotor();
        if (drive_pauses && !pause(std::chrono::milliseconds(1000))) return;
        startAtRest();
        if (drive_pauses && !pause(std::chrono::milliseconds(1000))) return;
      }
      {
        std::lock_guard<std::mutex> lock(g_state_mutex);
        logic_state = 1;
      }
      std::cout << "Motor init done!" << std::endl;
      break;
    }
    case 1:
      if (fault_code != 0) {
        std::cout << "Fault error in motor with code: " << fault_code.load() << std::endl;
        // A drive left at its last set-point would run unsupervised.
        stop_owed = !gim.gmStopMotor();
        if (stop_owed) gim.gmCloseCan();
        std::lock_guard<std::mutex> lock(g_state_mutex);
        logic_state = 2;
      }
      break;
    default:
      std::cout << "Power or communication problem, please restart the motoro power..." << fault_code.load()
                << std::endl;
      keepStopping();
      break;
  }
}

void Servo2Node::keepStopping() {
  if (gim.socketFd() < 0 && !gim.gmInitCan()) return;
  if (!stop_owed) return;
  stop_owed = !gim.gmStopMotor();
  // A socket that cannot write is opened afresh next time.
  if (stop_owed) gim.gmCloseCan();
}

bool Servo2Node::startAtRest() {
  if (!gim.gmSendMotorVelocity(0.0f)) return false;
  return gim.gmStartMotor();
}

void* Servo2Node::mainRTLoop(void* arg) {
  auto* self = static_cast<Servo2Node*>(arg);
  if (!self->pause(std::chrono::seconds(2))) return nullptr;
  self->loopStart();
  while (!self->stop_threads) {
    self->loopPass();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

void Servo2Node::loopStart() {
  if (startup_torque_enable) {
    log_manager->ROSINFO("startup_torque_enable is activated");
    torque_mode = kTorqueOn;
  }
  last_torque_mode = torque_mode;
  last_velocity_sent = kNothingSent;
}

void Servo2Node::loopPass() {
  if (logic_state == 1) {
    if (fault_code == 0) {
      setFault(gim.gmGetFault());
      // Each start-up gets the torque choice and the standing goal afresh: the drive starts at
      // velocity 0.0 whatever it was sent before the supply went.
      const bool first = firstPassOfStartUp();
      if (first) {
        last_velocity_sent = kNothingSent;
        angle_failed = false;
        goal_hold.rearm();
      }
      if (first || torque_mode != last_torque_mode) {
        // The choice is read under the CAN lock: a torque-off that comes meanwhile is framed
        // after this, never before it.
        int sent = kTorqueOff;
        if (!gim.gmSendTorque(torque_mode, sent)) setFault(100);
        // The shaft may have been turned while it was free.
        if (sent == kTorqueOn && last_torque_mode != kTorqueOn) goal_hold.rearm();
        last_torque_mode = sent;
      }
      bool read = false;
      const float angle = gim.gmGetOutputShaftAngle(&read);
      if (!read) {
        // No control towards a target the loop cannot see: hold the joint until the next reading.
        if (!angle_failed && last_velocity_sent != 0.0f) {
          last_velocity_sent = 0.0f;
          if (!gim.gmSendMotorVelocity(0.0f)) setFault(100);
        }
        angle_failed = true;
      } else {
        angle_failed = false;
        position = static_cast<double>(angle - zero_offset.load());
        reading_stamp_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        if ((mode == 2 || mode == 4) && position_controller) {
          goal_hold.holdAt(position, goal);
          float read_goal = goal;
          float g = read_goal;
          if (static_cast<double>(g) < -kPi) g = -3.1415927f;
          if (static_cast<double>(g) > kPi) g = 3.1415927f;
          if (g > position_controller->getLimitMax()) g = position_controller->getLimitMax();
          if (g < position_controller->getLimitMin()) g = position_controller->getLimitMin();
          // Written back only over the goal read: a newer one waits for the next pass.
          goal.compare_exchange_strong(read_goal, g);
          goal_msg->data = g;
          joint_state_value->data = static_cast<float>(position.load());
          position_controller->setJointState(joint_state_value);
          position_controller->setGoalPosition(goal_msg);
          float u = static_cast<float>(position_controller->doLoop());
          if (u > 75.0f) u = 75.0f;
          if (u < -75.0f) u = -75.0f;
          if (u != last_velocity_sent) {
            last_velocity_sent = u;
            if (!gim.gmSendMotorVelocity(u)) setFault(100);
          }
        } else if ((mode == 3 || mode == 5) && velocity_controller) {
          // Limited at every pass: a limit changed while a goal runs holds for it at once.
          float v = goal;
          if (v > velocity_controller->getLimitMax()) v = velocity_controller->getLimitMax();
          if (v < velocity_controller->getLimitMin()) v = velocity_controller->getLimitMin();
          if (v != last_velocity_sent) {
            last_velocity_sent = v;
            if (!gim.gmSendMotorVelocity(v)) setFault(100);
          }
        }
      }
    }
    ready = true;
  }
  ++loop_count;
}

void* Servo2Node::mainRTTrajectoryLoop(void* arg) {
  auto* self = static_cast<Servo2Node*>(arg);
  while (!self->stop_threads) {
    // Until the first goal the loop holds the joint where it is, not at the buffer's 0.
    if (self->jitter_buffer && self->goal_hold.given()) self->goal = self->jitter_buffer->pop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

bool Servo2Node::sendMotorTorque(TorqueMode mode_) {
  return mode_ == kTorqueOn ? gim.gmStartMotor() : gim.gmStopMotor();
}

bool Servo2Node::EMSStop() { return gim.gmStopMotor(); }

builtin_interfaces::msg::Time Servo2Node::jointStateStamp() {
  return rclcpp::Time(reading_stamp_ns.load(), RCL_SYSTEM_TIME);
}

void Servo2Node::chooseTorque(TorqueMode choice) {
  std::lock_guard<std::mutex> lock(torque_mutex_);
  torque_held_off_ = choice == kTorqueOff;
  torque_mode = choice;
}

void Servo2Node::wheelGoal(float wheel_goal) {
  std::lock_guard<std::mutex> lock(torque_mutex_);
  if (!torque_held_off_) torque_mode = wheel_goal != 0.0f ? kTorqueOn : kTorqueOff;
}

void Servo2Node::doTorqueEnable(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
  guardedService(service_busy, response, [&] {
    chooseTorque(kTorqueOn);
    log_manager->ROSINFO("Received request to enable torque");
    response->success = true;
    response->message = "Servo set torque ON, Done";
  });
}

void Servo2Node::doTorqueDisable(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
  guardedService(service_busy, response, [&] {
    chooseTorque(kTorqueOff);
    const bool stopped = EMSStop();
    log_manager->ROSINFO("Received request to disable torque");
    // A caller must not believe the joint is free when the drive never heard it.
    response->success = stopped;
    response->message = stopped ? "Servo set torque OFF, Done" : "Servo set torque OFF, FAILED: Failed to send STOP frame";
  });
}

void Servo2Node::doZero(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
  guardedService(service_busy, response, [&] {
    response->success = false;
    response->message = "";
    log_manager->ROSINFO("Received request to zero motor's current position...");
  });
}

void Servo2Node::registerSignalHandlers() {
  korva::SignalStop::install();
  std::cout << "Register signal handlers" << std::endl;
}

// On the stop thread: the process ends right after this returns, with the signal's number, or
// with 1 when a drive that may run never got its STOP, so that the service manager records a
// failed stop. Without a socket and no STOP owed, this run has left the drive stopped or never
// reached it.
int Servo2Node::signalStop(int signal) {
  const bool may_run = gim.hasSocket() || stop_owed;
  torque_mode = kTorqueOff;
  korva::SignalStop::print(std::string(korva::SignalStop::message(signal)) + "\n");
  korva::SignalStop::print("EMS Safety Stop 2\n");
  // A faulted thread may hold the CAN lock, stdio's or the log's for good: the wait is bounded
  // and the lines go out without them.
  switch (gim.emergencyStop(std::chrono::milliseconds(100))) {
    case korva::servo2::GimDrive::Emergency::kSent:
      korva::SignalStop::print("MOTOR STOP\n");
      break;
    case korva::servo2::GimDrive::Emergency::kSentBesideHolder:
      korva::SignalStop::print("EMS Safety Stop: CAN lock not free within 100 ms, STOP written beside its holder\n");
      korva::SignalStop::print("MOTOR STOP\n");
      break;
    case korva::servo2::GimDrive::Emergency::kNotSent:
      korva::SignalStop::print("Failed to send STOP frame\n");
      if (may_run) return 1;
      break;
  }
  return signal;
}
