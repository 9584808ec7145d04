// The servo probes: the AS5048B encoder (angles, ping, zero register) and the PWM motors.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <optional>
#include <thread>

#include "ACT/ACT.hpp"
#include "korva/probe/probe.hpp"
#include "korva_signal_stop.hpp"

namespace {

namespace probe = korva::probe;
using namespace std::chrono_literals;
using KorvaIO::ACT::Servo;

// Runs one of seven encoder or motor tools, chosen from a table by probe::select. main prints the
// chosen entry's first line, then hands a motor run to motor() and takes the other tools along one
// path: arguments into the configuration, Init, then a switch for the tool's own work. The motor
// run checks its arguments before it creates the servo, then drives, waits and writes a stop. It
// shares g_stop_signal with the signal handler: a value there ends the wait early and decides the
// exit status of a run without failures.
enum class Tool { ReadRaw, Read, Ping, ReadZero, ZeroHere, WriteZero, Motor };

struct Row {
  const char* name;
  Tool tool;
  // main prints this before it looks at the arguments, so a usage message comes after it.
  const char* first;
};

constexpr Row kRows[] = {
    {"probe_servo_read_raw", Tool::ReadRaw, "Reading ACT AS5048B @ /dev/i2c-0"},
    {"probe_servo_read", Tool::Read, "Reading ACT AS5048B @ /dev/i2c-0"},
    {"probe_servo_ping", Tool::Ping, "Pinging ACT AS5048B @ /dev/i2c-0"},
    {"probe_servo_read_zero", Tool::ReadZero, "Reading internally stored zero position registry of AS5048B"},
    {"probe_servo_zero_here", Tool::ZeroHere, "Writing current position to zero position registry of AS5048B"},
    {"probe_servo_write_zero", Tool::WriteZero, "Writing internally stored zero position registry of AS5048B"},
    {"probe_servo_motor", Tool::Motor, "Testing to control motors"},
};
// Set during static initialisation, so main can rely on it from its first statement.
const Row& kRow = probe::select(kRows);

constexpr const char* kMotorUsage =
    "No arguments given. Args should be: motor id, speed, [optional pwm resolution], [optional: pwm max]";
constexpr double kDefaultRunSeconds = 2.0;
// Upper bound for the fifth argument: 10 is accepted, 10.5 is refused.
constexpr double kLongestRunSeconds = 10.0;

// A handler may write only such a type (or a lock-free atomic) without undefined behaviour;
// volatile makes the wait loop read it afresh each round.
volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void onStopSignal(int sig) {
  // The first signal is kept, so a later one cannot change the exit status.
  if (g_stop_signal == 0) g_stop_signal = sig;
}

std::unique_ptr<Servo> makeServo() {
  KorvaIO::ACT::Factory factory;
  // The factory is gone when this returns; the caller is the servo's only owner.
  return probe::create<Servo>(factory, KorvaIO::ACT::Devices::Servo);
}

// The encoder loops end normally at the first failed read.
template <class Value, class Read>
int angleLoop(Servo& servo, std::int32_t report_every, std::int32_t print_every, Read read,
              std::chrono::microseconds pause) {
  KorvaIO::ValueResponse<Value> angle{};
  probe::RateReport rate(report_every);
  for (;;) {
    if (rate.pass()) rate.print(std::cout);
    if (!read(servo, angle)) break;
    // With print_every at 100, a count of 200 prints its angle and a count of 250 does not.
    if (rate.count() % print_every == 0) std::cout << angle.value << std::endl;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  std::cout << "Read error" << std::endl;
  return 0;
}

// Drives the chosen motors for the run time (or until a stop signal), then always stops them.
int motor(int argc, char** argv) {
  // The program name is not counted: motor id and speed are required, and up to three more may
  // follow.
  const int given = argc - 1;
  if (given < 2 || given > 5) {
    std::cout << kMotorUsage << std::endl;
    return 1;
  }
  auto config = KorvaIO::ACT::Servo_Config::Default();
  // A limit of 0 or below would win the library's min and turn positive in its fabs: a duty
  // above the maximum.
  if (given == 3) {
    const int resolution = probe::numberOrExit<int>(argv[3]);
    if (resolution <= 0) {
      std::cout << kMotorUsage << std::endl;
      return 1;
    }
    // The maximum keeps its default here: resolution 12 at speed 0.5 gives a duty of 6, while the
    // "pwm max" lines still show 700000.
    for (auto& m : config.motors) m.pwm_resolution = resolution;
  } else if (given >= 4) {
    const int maximum = probe::numberOrExit<int>(argv[4]);
    if (maximum <= 0) {
      std::cout << kMotorUsage << std::endl;
      return 1;
    }
    for (auto& m : config.motors) m.pwm_max = static_cast<float>(maximum);
  }
  const int index_arg = probe::numberOrExit<int>(argv[1]);
  // Any negative id selects all motors, so -1 and -7 act alike.
  const int index = index_arg < 0 ? Servo::kAllMotors : index_arg;
  // Cast only what a float holds: a larger double has no defined float value.
  const double speed_arg = probe::numberOrExit<double>(argv[2]);
  if (!std::isfinite(speed_arg) || std::fabs(speed_arg) > std::numeric_limits<float>::max()) {
    std::cout << kMotorUsage << std::endl;
    return 1;
  }
  const float speed = static_cast<float>(speed_arg);
  double run_seconds = kDefaultRunSeconds;
  if (given == 5) {
    const auto s = probe::parseDouble(argv[5]);
    // Written as !(*s > 0.0) so that NaN is refused too; *s <= 0.0 would let it through.
    if (!s || !(*s > 0.0) || *s > kLongestRunSeconds) {
      std::cout << kMotorUsage << std::endl;
      return 1;
    }
    run_seconds = *s;
  }

  auto servo = makeServo();
  for (const auto& m : config.motors) std::cout << "pwm max " << m.pwm_max << std::endl;
  KorvaIO::VoidResponse response;
  if (!servo->Init(config, response)) probe::fail(response);
  std::cout << "Init was successful!" << std::endl;

  struct sigaction action {};
  // The handlers go in before the drive command, so a signal during the run is recorded and the
  // function still reaches the stop.
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Every signal that would end or suspend the tool while a motor runs.
  for (int sig : korva::SignalStop::stopSignals()) sigaction(sig, &action, nullptr);

  int status = 0;
  // The speed is a fraction of the maximum and its sign picks the channel: 0.5 of 700000 puts
  // 350000 on channel A, -0.25 of 900 puts 225 on channel B.
  if (servo->WriteMotorSpeed(index, true, 1, speed, response)) {
    // The run time counts from the return of the drive command, on a clock that a change of the
    // system time does not move.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(run_seconds);
    while (g_stop_signal == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  } else {
    std::cout << response.message << std::endl;
    status = probe::kFailureStatus;
  }
  // The stop is sent even after a failed drive command, since a failure does not prove that no
  // motor was driven.
  KorvaIO::VoidResponse stop;
  if (!servo->WriteMotorSpeed(index, false, 1, 0.0f, stop)) {
    std::cout << stop.message << std::endl;
    status = probe::kFailureStatus;
  }
  const int stopped_by = g_stop_signal;
  if (korva::SignalStop::suspends(stopped_by)) {
    // Suspended only once the motors are stopped; the run is over when it continues.
    signal(stopped_by, SIG_DFL);
    // The default action has to be restored first, or raise would only run the handler again and
    // the tool would not suspend.
    raise(stopped_by);
  }
  // A failure outranks the signal. SIGINT is 2, so an interrupted run without failures ends with
  // 130.
  if (status == 0 && stopped_by != 0) status = 128 + stopped_by;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << kRow.first << std::endl;
  if (kRow.tool == Tool::Motor) return motor(argc, argv);

  auto servo = makeServo();
  auto config = KorvaIO::ACT::Servo_Config::Default();
  // Holds a value only for WriteZero, the one case that dereferences it.
  std::optional<long long> zero;
  if (kRow.tool == Tool::WriteZero) {
    if (argc != 2) {
      std::cout << "Wrong number of arguments given. Argument should be: newValue [uint16]" << std::endl;
      return 1;
    }
    zero = probe::numberOrExit<long long>(argv[1]);
  } else {
    probe::replacePath(argc, argv, config.mag.i2c_bus);
  }
  // Only its low byte is an address.
  if (kRow.tool == Tool::Ping && argc > 2) {
    config.mag.i2c_address = static_cast<unsigned char>(probe::numberOrExit<long long>(argv[2]));
  }
  if (kRow.tool == Tool::ZeroHere) {
    // Both flags have to be set before Init, which does this tool's work; its case in the switch
    // only reports the end.
    config.mag.set_zero_at_init = true;
    config.mag.load_zero_from_file = false;
  }

  KorvaIO::VoidResponse response;
  if (!servo->Init(config, response)) probe::fail(response);

  switch (kRow.tool) {
    case Tool::ReadRaw:
      return angleLoop<unsigned short>(
          *servo, 1000, 100, [](Servo& s, auto& r) { return s.ReadMagAngleRaw(true, r); }, 700us);
    case Tool::Read:
      return angleLoop<double>(
          *servo, 10000, 1000, [](Servo& s, auto& r) { return s.ReadMagAngle(true, r); }, 0us);
    case Tool::Ping:
      if (!servo->Ping(response)) probe::fail(response);
      std::cout << "Ping was successful!" << std::endl;
      return 0;
    case Tool::ReadZero: {
      KorvaIO::ValueResponse<unsigned short> reg{};
      if (!servo->ReadMagZeroRegistry(reg)) probe::fail(reg);
      std::cout << "Zero registry value: " << reg.value << std::endl;
      return 0;
    }
    case Tool::ZeroHere:
      std::cout << "Done" << std::endl;
      return 0;
    case Tool::WriteZero: {
      // Keeps the low 16 bits: 70000 becomes 70000 - 65536 = 4464, and -1 becomes 65535.
      const auto value = static_cast<unsigned short>(static_cast<unsigned long long>(*zero) & 0xFFFFu);
      if (!servo->SetMagZeroRegistry(value, response)) probe::fail(response);
      // The register keeps 14 bits: what it holds now, not what was given.
      KorvaIO::ValueResponse<unsigned short> held{};
      if (!servo->ReadMagZeroRegistry(held)) probe::fail(held);
      std::cout << "Success. New zero value: " << held.value << std::endl;
      return 0;
    }
    // main has already returned for this tool; the case keeps the switch complete over the enum.
    case Tool::Motor:
      break;
  }
  return probe::kFailureStatus;
}
