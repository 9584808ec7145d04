// One DC motor on an H-bridge whose inputs A and B are two sysfs PWM channels. Only the
// channels' duty_cycle files are written; exporting, period and enable are the board's job.
// Copies share the two descriptors (opened once, kept for the process's life).
#pragma once

#include <string>
#include <vector>

namespace KorvaIO::ACT {

// Calibration polynomial, coefficients highest power first.
float polynomial_mapping(float x, std::vector<float> coefficients);

class PWMMotor {
 public:
  PWMMotor(int chip, int channel_a, int channel_b, int resolution, int maximum, std::vector<float> coefficients);
  PWMMotor(int chip, int channel_a, int channel_b, int resolution, std::vector<float> coefficients);

  // Throws std::runtime_error when a write fails or an enabled speed is not a number. A stop
  // (enable false) writes both channels even when the first write fails.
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
};

}  // namespace KorvaIO::ACT
