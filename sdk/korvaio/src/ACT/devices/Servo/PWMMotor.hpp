// One DC motor on an H-bridge whose inputs A and B are two sysfs PWM channels. Only the
// channels' duty_cycle files are written; exporting, period and enable are the board's job.
// Copies share the two descriptors (opened once, kept for the process's life).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace KorvaIO::ACT {

// Calibration polynomial, coefficients highest power first.
float polynomial_mapping(float x, std::vector<float> coefficients);

class PWMMotor {
 public:
  PWMMotor(int chip, int channel_a, int channel_b, int resolution, int maximum, std::vector<float> coefficients);
  PWMMotor(int chip, int channel_a, int channel_b, int resolution, std::vector<float> coefficients);

  // Throws std::runtime_error when a write fails or an enabled speed is not a number. A channel
  // that cannot be written keeps its last value: the other one is then given that value too, so
  // the bridge brakes instead of driving on one side (or "0" while the stuck value is unknown).
  void WriteMotorSpeed(bool enable, int mode, float speed, bool raw);

  // Closes both descriptors (every copy loses them).
  void Close();

  int resolution = 0;
  int maxDuty = 0;
  std::string dutyPathA;
  std::string dutyPathB;
  int fdA = -1;
  int fdB = -1;
  std::vector<float> coefficients;
  // The text each channel last took; empty until a write of it went through.
  std::optional<std::string> heldA;
  std::optional<std::string> heldB;

 private:
  // After a failed write of the other channel: writes the stuck channel's value (or "0" while
  // it is unknown) to fd, then throws failure (with this write's own failure when it fails too).
  [[noreturn]] void Brake(const std::string& failure, const std::optional<std::string>& stuck, int fd,
                          std::optional<std::string>& held, char channel, const std::string& path);
};

}  // namespace KorvaIO::ACT
