/*
 * Reads a 14-bit angle over I2C, converts it to a chosen unit and keeps an exponential moving
 * average of it. init comes first, as it obtains the bus descriptor and clears the state. Register
 * traffic passes through readReg8 and writeReg, which record a failure in busError instead of
 * returning it; the caller collects it with TakeBusError. updateMovingAvgExp takes a fresh reading
 * through angleR, while getMovingAvgExp only converts the stored average.
 */
#include "ACT/devices/Servo/AS5048B.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "Util/I2C.hpp"

namespace KorvaIO::ACT {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kCounts = 16384.0;
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
}  // namespace

void AS5048B::init(const std::string& bus, int average_length) {
  busFd = Util::I2C::Init(bus);
  clockwiseFlag = false;
  lastRawAngle = 0.0;
  busError = false;
  resetMovingAvgExp(average_length);
}

void AS5048B::setClockWise(bool clockwise, int average_length) {
  clockwiseFlag = clockwise;
  // Earlier angles were counted in the old direction, so the last reading and the average are
  // dropped.
  lastRawAngle = 0.0;
  resetMovingAvgExp(average_length);
}

unsigned char AS5048B::readReg8(unsigned char reg) {
  // A one-byte block read: unlike the byte read its failure cannot be mistaken for 0xFF.
  unsigned char value = 0xFF;
  if (Util::I2C::ReadBytes(busFd, kAddress, reg, 1, &value) != 1) {
    busError = true;
    return 0xFF;
  }
  return value;
}

unsigned short AS5048B::readReg16(unsigned char reg) {
  const unsigned char high = readReg8(reg);
  const unsigned char low = readReg8(static_cast<unsigned char>(reg + 1));
  // The first register holds the upper eight bits and the next the lower six: 0x80 and 0x01 give
  // 128 * 64 + 1 = 8193. Two failed reads give 16383, which looks like a valid angle, so only
  // busError tells them apart.
  return static_cast<unsigned short>(high * 64 + (low & 0x3F));
}

void AS5048B::writeReg(unsigned char reg, unsigned char value) {
  if (Util::I2C::WriteByte(busFd, kAddress, reg, value) != 0) busError = true;
}

unsigned short AS5048B::angleRegR() { return readReg16(kRegAngle); }
unsigned short AS5048B::magnitudeR() { return readReg16(kRegMagnitude); }
unsigned char AS5048B::getAutoGain() { return readReg8(kRegGain); }
unsigned char AS5048B::getDiagReg() { return readReg8(kRegDiag); }
unsigned short AS5048B::zeroRegR() { return readReg16(kRegZeroHigh); }

void AS5048B::zeroRegW(unsigned short value) {
  // The reverse of readReg16: 8193 is split into 128 and 1.
  writeReg(kRegZeroHigh, static_cast<unsigned char>((value >> 6) & 0xFF));
  writeReg(kRegZeroLow, static_cast<unsigned char>(value & 0x3F));
}

void AS5048B::setZeroReg() {
  // The old offset is cleared first; otherwise the angle read next would already be shifted by it
  // and the new zero would be wrong.
  zeroRegW(0);
  zeroRegW(angleRegR());
}

unsigned char AS5048B::addressRegR() { return readReg8(kRegAddress); }
void AS5048B::addressRegW(unsigned char value) { writeReg(kRegAddress, value); }
void AS5048B::progRegister(unsigned char value) { writeReg(kRegProg, value); }

// A failed write does not stop the sequence; it only sets busError, so check that afterwards.
void AS5048B::doProg() {
  progRegister(0xFD);
  Pause();
  progRegister(0x08);
  Pause();
  progRegister(0x00);
  Pause();
}

void AS5048B::doProgZero() {
  progRegister(0x01);
  Pause();
  progRegister(0x08);
  Pause();
  angleRegR();
  Pause();
  progRegister(0x40);
  Pause();
  angleRegR();
  Pause();
}

double AS5048B::angleR(int unit, bool new_reading) {
  if (new_reading) {
    const unsigned short raw = angleRegR();
    // The direction is reversed by mirroring the count: 100 becomes 16283. Without a new reading
    // the last stored count is converted again.
    lastRawAngle = clockwiseFlag ? 16383.0 - raw : raw;
  }
  return convertAngle(unit, lastRawAngle);
}

double AS5048B::convertAngle(int unit, double x) {
  // f is the fraction of a full turn. For 4096 counts it is 0.25, so unit 3 gives 90, unit 4 gives
  // pi / 2 and unit 5 gives 100. An unknown unit returns the counts unchanged.
  const double f = x / kCounts;
  switch (unit) {
    case 1: return x;
    case 2: return f;
    case 3: return f * 360;
    case 4: return (f + f) * M_PI;
    case 5: return f * 400;
    case 6: return f * 60 * 360;
    case 7: return f * 60 * 60 * 360;
    case 8: return f * 6400;
    case 9: return f * 6300;
    case 10: return f * 6000;
    default: return x;
  }
}

void AS5048B::resetMovingAvgExp(int average_length) {
  averageRawAngle = 0.0;
  sineAverage = 0.0;
  cosineAverage = 0.0;
  sampleCount = 0;
  // A longer average gives each new sample less weight: length 1 gives 1, so only the newest
  // counts, and length 9 gives 0.2.
  smoothingFactor = 2.0 / (average_length + 1.0);
}

void AS5048B::updateMovingAvgExp() {
  // Sine and cosine are averaged instead of the angle, because counts jump at the turn: 16380 and
  // 4 should average near 0, not 8192. Unit 4 supplies the radians they need.
  const double theta = angleR(4, true);
  if (sampleCount <= 0) {
    // The first sample is taken at full weight, as there is no earlier mean to blend it with.
    sineAverage += std::sin(theta);
    cosineAverage += std::cos(theta);
    sampleCount += 1;
    return;
  }
  sineAverage += smoothingFactor * (std::sin(theta) - sineAverage);
  cosineAverage += smoothingFactor * (std::cos(theta) - cosineAverage);
  averageRawAngle = getExpAvgRawAngle();
}

double AS5048B::getExpAvgRawAngle() const {
  // Direction of the mean vector, in [0, 2*pi).
  double phi = std::atan2(sineAverage, cosineAverage);
  if (phi < 0) phi += kTwoPi;
  double counts = phi / kTwoPi * kCounts;
  // A tiny negative phi plus 2*pi can round to a full turn, which would give 16384, one past the
  // last count.
  if (counts >= kCounts) counts = 0.0;
  return counts;
}

double AS5048B::getMovingAvgExp(int unit) const { return convertAngle(unit, averageRawAngle); }

// Reports whether any access failed since the last call and clears the flag, so each failure is
// reported once.
bool AS5048B::TakeBusError() {
  const bool e = busError;
  busError = false;
  return e;
}

}  // namespace KorvaIO::ACT
