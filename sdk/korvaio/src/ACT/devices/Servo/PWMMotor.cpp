/*
 * Turns a signed speed into two duty texts and writes them to the bridge's sysfs channels, forward
 * drive on A and reverse on B. The constructor opens both files; WriteMotorSpeed then calibrates,
 * clamps and scales the speed, writes A before B and records the text a channel took. Brake relies
 * on those records when one side refuses a write.
 */
#include "ACT/devices/Servo/PWMMotor.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include <korva/hostio.hpp>

namespace hio = korva::hostio;

namespace KorvaIO::ACT {

namespace {

std::string DutyPath(int chip, int channel) {
  return "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(channel) + "/duty_cycle";
}

// Empty when the write went through, else the failure text.
// For a forward command both texts name the duty text d, as the motor's callers expect.
std::string WriteText(int fd, const std::string& text, const std::string* d, char channel, const std::string& path) {
  if (hio::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) return {};
  const std::string err = "PWMMotor error " + std::to_string(errno) + ": Couldn't write ";
  if (d) {
    return err + *d + " (byte length " + std::to_string(d->size()) + ") to pwm " + channel + " " + path;
  }
  return err + "to pwm " + channel + " " + path;
}

}  // namespace

float polynomial_mapping(float x, std::vector<float> coefficients) {
  // The list is a by-value copy, so the caller's order survives. Reversed, the index equals the
  // power: {2, 0.5} at x = 0.3 gives 0.5 + 2 * 0.3 = 1.1. An empty list gives 0.
  std::reverse(coefficients.begin(), coefficients.end());
  float sum = 0.0f;
  for (size_t i = 0; i < coefficients.size(); ++i) sum = sum + coefficients[i] * powf(x, static_cast<float>(i));
  return sum;
}

PWMMotor::PWMMotor(int chip, int channel_a, int channel_b, int resolution_ns, int maximum,
                   std::vector<float> coeffs)
    : resolution(resolution_ns),
      maxDuty(maximum),
      dutyPathA(DutyPath(chip, channel_a)),
      dutyPathB(DutyPath(chip, channel_b)),
      coefficients(std::move(coeffs)) {
  fdA = hio::open(dutyPathA, O_WRONLY);
  if (fdA == -1) throw std::runtime_error("PWMMotor: Couldn't open duty_cycle pwm A " + dutyPathA);
  fdB = hio::open(dutyPathB, O_WRONLY);
  if (fdB == -1) {
    // Nothing else would close A once the constructor has thrown.
    hio::close(fdA);
    fdA = -1;
    throw std::runtime_error("PWMMotor: Couldn't open duty_cycle pwm B " + dutyPathB);
  }
}

PWMMotor::PWMMotor(int chip, int channel_a, int channel_b, int resolution_ns, std::vector<float> coeffs)
    : PWMMotor(chip, channel_a, channel_b, resolution_ns, resolution_ns, std::move(coeffs)) {}

void PWMMotor::WriteMotorSpeed(bool enable, int mode, float speed, bool raw) {
  std::string a = "0";
  std::string b = "0";
  std::string d;
  bool forward = false;
  // A disabled motor gets "0" on both channels without a look at speed, so even NaN cannot block a
  // stop.
  if (enable) {
    if (!raw) speed = polynomial_mapping(speed, coefficients);
    // This must come before the clamp: std::max(-1.0f, NaN) yields -1, which would drive full
    // reverse.
    if (std::isnan(speed)) throw std::runtime_error("PWMMotor: speed is not a number");
    speed = std::min(std::max(-1.0f, speed), 1.0f);
    // With a limit of 700000, speed -0.25 becomes "175000"; the sign only picks the channel below.
    d = std::to_string(static_cast<int>(std::floor(std::fabs(static_cast<float>(std::min(resolution, maxDuty)) * speed))));
    if (speed == 0.0f) {
      if (mode == 0) a = b = "1";
    } else if (speed > 0.0f) {
      a = d;
      forward = true;
    } else {
      b = d;
    }
  }
  const std::string fail_a = WriteText(fdA, a, forward ? &d : nullptr, 'A', dutyPathA);
  if (fail_a.empty()) {
    heldA = a;
    const std::string fail_b = WriteText(fdB, b, forward ? &d : nullptr, 'B', dutyPathB);
    if (fail_b.empty()) {
      heldB = b;
      return;
    }
    // A has already taken the new text here, so it is overwritten with what B still holds.
    Brake(fail_b, heldB, fdA, heldA, 'A', dutyPathA);
  }
  Brake(fail_a, heldA, fdB, heldB, 'B', dutyPathB);
}

void PWMMotor::Brake(const std::string& failure, const std::optional<std::string>& stuck, int fd,
                     std::optional<std::string>& held, char channel, const std::string& path) {
  // The stuck side keeps its last value: the bridge brakes once the other side holds it too.
  const std::string match = stuck ? *stuck : "0";
  const std::string fail_match = WriteText(fd, match, nullptr, channel, path);
  if (!fail_match.empty()) throw std::runtime_error(failure + "; " + fail_match);
  // Recorded only after the write went through, so a later failure matches the real duty.
  held = match;
  throw std::runtime_error(failure);
}

void PWMMotor::Close() {
  if (fdA != -1) hio::close(fdA);
  if (fdB != -1) hio::close(fdB);
  fdA = fdB = -1;
}

}  // namespace KorvaIO::ACT
