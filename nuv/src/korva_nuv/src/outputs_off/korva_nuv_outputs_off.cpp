// The outputs of a motor board to 0 once its program has ended, however it ended: the units of
// the motor programs run this after the program (ExecStopPost), because a program killed
// outright, or one that dies before its handler runs, leaves its outputs as they were.
//   korva_nuv_outputs_off servo | servo2 | jfz | k8
// The outputs are set through the code the programs drive them with. Nothing is printed when
// every output was set; otherwise one line per output on standard error, and the status is 1.
// Each output is set on a thread of its own, so a slow one holds up none of the others; at the
// deadline every output not set yet is named and the command ends.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <korva/hostio.hpp>

#include "ACT/devices/Servo/Servo.hpp"
#include "JFZOutputs.hpp"
#include "K8Bus.hpp"
#include "SRV2NodeGIM.hpp"
#include "korva_can_stop.hpp"

namespace {

constexpr unsigned kGiveUpSeconds = 5;

// One output to set: its name and what reaches it for the deadline's line, and the work, which
// adds a line per failure to its own list.
struct Output {
  std::string name;
  std::function<void(std::vector<std::string>& failures)> set;
  std::string device = "the device";
};

// The duty file of a PWM output to 0 as the jfz program stops its own: truncated first, so a
// plain-file tree holds "0" and not the tail of the value before.
Output dutyOff(const std::string& duty) {
  return {duty, [duty](std::vector<std::string>& failures) {
            const int fd = korva_jfz::openDutyForStop(duty);
            if (!korva_jfz::writeZeroDuty(fd)) failures.push_back("Failed to set " + duty + " to 0");
            if (fd >= 0) ::close(fd);
          }};
}

std::string dutyPath(int chip, int channel) {
  return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(channel) + "/duty_cycle";
}

// Every motor the servo's launch configuration names (either supply's section), or the board's
// own channels when the file cannot be read: duty 0 on both inputs of each bridge.
std::vector<Output> servoOutputs() {
  using Channels = std::tuple<int, int, int>;
  std::set<Channels> motors;
  try {
    // Read without blocking and within a bound, as at start: a FIFO or a huge file in its place
    // must not hold up the stop.
    std::string text;
    const YAML::Node launch =
        korva::hostio::readStartFile("/opt/korva/config/current/servo/launch_config_servo.yaml",
                                     korva::hostio::kYamlFileLimit, text) == 0
            ? YAML::Load(text)
            : YAML::Node();
    for (const char* section : {"servo_12v", "servo_5v"}) {
      for (const YAML::Node& m : launch[section]["motors"]) {
        motors.emplace(m["pwm_chip_id"].as<int>(), m["pwm_a_id"].as<int>(), m["pwm_b_id"].as<int>());
      }
    }
  } catch (const std::exception&) {
    motors.clear();
  }
  if (motors.empty()) {
    for (const auto& m : KorvaIO::ACT::Servo_Config::Default().motors) motors.emplace(m.pwm_chip_id, m.pwm_a_id, m.pwm_b_id);
  }
  std::set<std::string> duties;
  for (const auto& [chip, a, b] : motors) {
    duties.insert(dutyPath(chip, a));
    duties.insert(dutyPath(chip, b));
  }
  std::vector<Output> outputs;
  for (const auto& d : duties) outputs.push_back(dutyOff(d));
  return outputs;
}

// STOP to the GIM drive. A failure names the drive, the interface and the reason.
std::vector<Output> servo2Outputs() {
  return {{"the drive", [](std::vector<std::string>& failures) {
             const std::string what = std::string("Failed to stop the drive on ") + korva::servo2::kGimInterface + ": ";
             std::ostringstream lines;  // the drive's status lines: not wanted here
             // Called right after the failed write: errno is still its reason.
             korva::servo2::GimDrive drive(
                 [&](const std::string& e) { failures.push_back(what + e + ": " + std::strerror(errno)); }, &lines,
                 [](std::chrono::milliseconds) {});
             if (!drive.gmInitCan()) {
               failures.push_back(what + drive.initError());
               return;
             }
             drive.gmStopMotor();
           },
           korva::servo2::kGimInterface}};
}

// A zero speed to each motor, each on a bus socket of its own. A failure names the motor, the
// interface and the reason.
std::vector<Output> k8Outputs() {
  std::vector<Output> outputs;
  for (int i = 0; i < korva_k8::kMotors; ++i) {
    outputs.push_back({"motor " + std::to_string(i + 1), [i](std::vector<std::string>& failures) {
                         const std::string what =
                             "Failed to stop motor " + std::to_string(i + 1) + " on " + korva_k8::kInterface + ": ";
                         std::string error;
                         const int fd = korva_k8::openBus(error);
                         if (fd < 0) {
                           failures.push_back(what + error);
                           return;
                         }
                         const struct can_frame frame = korva_k8::speedFrame(static_cast<uint8_t>(i + 1), 0.0f);
                         if (!korva::writeCanStopFrame(fd, &frame, sizeof frame)) {
                           failures.push_back(what + std::strerror(errno));
                         }
                         korva::hostio::close(fd);
                       },
                       korva_k8::kInterface});
  }
  return outputs;
}

std::vector<Output> jfzOutputs() {
  std::vector<Output> outputs;
  for (const auto& [leaf, duty] : korva_jfz::kPwmOutputs) {
    (void)leaf;
    outputs.push_back(dutyOff(duty));
  }
  return outputs;
}

// Sets every output at once and waits for them until the deadline. 0 when all were set; else 1,
// with one line for each failure and for each output not set by then.
int setAll(std::vector<Output> outputs) {
  struct Slot {
    bool done = false;
    std::vector<std::string> failures;
  };
  // Shared with the threads, which may outlive the wait: never freed, the process ends next.
  auto* mutex = new std::mutex;
  auto* changed = new std::condition_variable;
  auto* slots = new std::vector<Slot>(outputs.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGiveUpSeconds);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    try {
      std::thread([i, set = outputs[i].set, mutex, changed, slots] {
        std::vector<std::string> failures;
        try {
          set(failures);
        } catch (const std::exception& e) {
          failures.push_back(e.what());
        }
        std::lock_guard<std::mutex> lock(*mutex);
        (*slots)[i].failures = std::move(failures);
        (*slots)[i].done = true;
        changed->notify_all();
      }).detach();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(*mutex);
      (*slots)[i].failures.push_back(outputs[i].name + ": " + e.what());
      (*slots)[i].done = true;
    }
  }
  std::unique_lock<std::mutex> lock(*mutex);
  changed->wait_until(lock, deadline, [slots] {
    for (const auto& s : *slots) {
      if (!s.done) return false;
    }
    return true;
  });
  bool ok = true;
  for (std::size_t i = 0; i < slots->size(); ++i) {
    const Slot& s = (*slots)[i];
    if (!s.done) {
      lines.push_back(outputs[i].name + " not set to 0 within " + std::to_string(kGiveUpSeconds) +
                      " s: " + outputs[i].device + " did not answer");
      ok = false;
      continue;
    }
    for (const auto& f : s.failures) lines.push_back(f);
    if (!s.failures.empty()) ok = false;
  }
  for (const auto& line : lines) std::fprintf(stderr, "korva_nuv_outputs_off: %s\n", line.c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string board = argc == 2 ? argv[1] : "";
  std::vector<Output> outputs;
  if (board == "servo") outputs = servoOutputs();
  else if (board == "servo2") outputs = servo2Outputs();
  else if (board == "jfz") outputs = jfzOutputs();
  else if (board == "k8") outputs = k8Outputs();
  else {
    std::fprintf(stderr, "usage: korva_nuv_outputs_off servo | servo2 | jfz | k8\n");
    return 2;
  }
  const int status = setAll(std::move(outputs));
  std::fflush(stderr);
  // Threads still waiting on a device may not be joined: end without running destructors.
  ::_exit(status);
}
