// Servo: one AS5048B angle encoder and up to four H-bridge motors on sysfs PWM channels, with
// the encoder's zero kept in a file ("/opt/korva/config/permanent/actuator-zero" by default).
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ACT/Base.hpp"
#include "ACT/devices/Servo/AS5048B.hpp"
#include "ACT/devices/Servo/PWMMotor.hpp"

namespace KorvaIO::ACT {

struct MagSettings {
  unsigned char i2c_address;  // not consulted: the encoder answers at 0x40
  std::string i2c_bus;
  bool set_zero_at_init;
  bool load_zero_from_file;  // wins over set_zero_at_init
  std::string zero_file;
  bool clockwise;
  int angle_unit;    // 0 counts, 1 turns, 2 degrees, other radians
  int average_unit;  // same codes
  int average_length;
};

struct MotorSettings {
  int pwm_chip_id;
  int pwm_a_id;
  int pwm_b_id;
  int pwm_resolution;  // period, ns
  float pwm_max;       // largest duty cycle, ns
  std::vector<float> calibration_coefficients;
};

class Servo_Config : public KorvaIO::ACT::ConfigBase {
 public:
  MagSettings mag;
  std::vector<MotorSettings> motors;

  static Servo_Config Default();
};

struct Servo_Resources {
  AS5048B encoder;
  std::vector<PWMMotor> motors;
};

extern std::vector<std::shared_ptr<Servo_Resources>> _servo_resources;

class Servo : public KorvaIO::ACT::Base {
 public:
  static constexpr int kAllMotors = INT_MAX;

  bool Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) override;
  // Reads the encoder: fails when it does not answer.
  bool Ping(KorvaIO::VoidResponse& response) override;
  ~Servo() override {}

  bool WriteMotorSpeed(int motor, bool enable, int mode, float speed, KorvaIO::VoidResponse& response);
  bool WriteMotorSpeed(int motor, bool enable, int mode, float speed, bool raw, KorvaIO::VoidResponse& response);
  bool ReadMagAngle(bool new_reading, KorvaIO::ValueResponse<double>& response);
  bool ReadMagAngleRaw(bool new_reading, KorvaIO::ValueResponse<unsigned short>& response);
  bool ResetMagMovingAverage(KorvaIO::VoidResponse& response);
  bool ReadMagMovingAverage(KorvaIO::ValueResponse<double>& response);
  bool ReadMagAutoGain(KorvaIO::ValueResponse<unsigned char>& response);
  bool ReadMagDiagnostics(KorvaIO::ValueResponse<unsigned char>& response);
  bool ReadMagDiagnostics(KorvaIO::ArrayResponse<bool, 4>& response);
  bool ReadMagMagnitude(KorvaIO::ValueResponse<unsigned short>& response);
  bool SetMagPositionZero(KorvaIO::VoidResponse& response);
  bool ReadMagZeroRegistry(KorvaIO::ValueResponse<unsigned short>& response);
  bool SetMagZeroRegistry(unsigned short zero, KorvaIO::VoidResponse& response);
  // The servo has no such measurements: false, response untouched.
  bool ReadBackEMF(KorvaIO::FloatVec4Response& response);
  bool ReadVoltage(KorvaIO::ValueResponse<float>& response);
  bool ReadCurrent(KorvaIO::ValueResponse<float>& response);

  std::shared_ptr<Servo_Config> Configuration;
  int64_t averageReads = 0;

 private:
  Servo_Resources& state();
  void StoreZero(AS5048B& encoder);
  bool initialised_ = false;
};

}  // namespace KorvaIO::ACT
