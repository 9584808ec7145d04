// AS5048B 14-bit magnetic rotary encoder on I2C, always at address 0x40. A plain class: the
// members return values directly; a failed transfer is remembered in the error flag, which the
// caller checks with TakeBusError() so a dead bus never passes for an angle.
#pragma once

#include <string>

namespace KorvaIO::ACT {

class AS5048B {
 public:
  static constexpr int kAddress = 0x40;
  static constexpr unsigned char kRegProg = 3;
  static constexpr unsigned char kRegAddress = 21;
  static constexpr unsigned char kRegZeroHigh = 22;
  static constexpr unsigned char kRegZeroLow = 23;
  static constexpr unsigned char kRegGain = 250;
  static constexpr unsigned char kRegDiag = 251;
  static constexpr unsigned char kRegMagnitude = 252;
  static constexpr unsigned char kRegAngle = 254;

  int busFd = -1;
  bool clockwiseFlag = false;
  double lastRawAngle = 0.0;
  double averageRawAngle = 0.0;
  double sineAverage = 0.0;
  double cosineAverage = 0.0;
  double smoothingFactor = 0.0;
  int sampleCount = 0;
  bool busError = false;  // a transfer failed since the last TakeBusError()

  void init(const std::string& bus, int average_length);
  void setClockWise(bool clockwise, int average_length);

  unsigned char readReg8(unsigned char reg);
  unsigned short readReg16(unsigned char reg);
  void writeReg(unsigned char reg, unsigned char value);

  unsigned short angleRegR();
  unsigned short magnitudeR();
  unsigned char getAutoGain();
  unsigned char getDiagReg();
  unsigned short zeroRegR();
  void zeroRegW(unsigned short value);
  void setZeroReg();
  unsigned char addressRegR();
  void addressRegW(unsigned char value);
  void progRegister(unsigned char value);
  void doProg();
  void doProgZero();

  double angleR(int unit, bool new_reading);
  static double convertAngle(int unit, double counts);

  void resetMovingAvgExp(int average_length);
  void updateMovingAvgExp();
  double getExpAvgRawAngle() const;
  double getMovingAvgExp(int unit) const;

  // True when a transfer failed since the last call; clears the flag.
  bool TakeBusError();
};

}  // namespace KorvaIO::ACT
