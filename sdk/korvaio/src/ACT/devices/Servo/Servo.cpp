/*
 * Runs a servo joint: an encoder whose zero position is mirrored in a file, and the motors that
 * drive it. Init builds a complete Servo_Resources record, appends it to a global list and keeps
 * its index in the handle; later calls reach the record through state(). The encoder reports bus
 * trouble through a sticky flag, so reads clear the flag, transfer, then check it. Errors are
 * thrown inside the function handed to SafeCall together with the caller's response.
 */
#include "ACT/devices/Servo/Servo.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include <korva/hostio.hpp>

#include "Util/File.hpp"
#include "Util/Func.hpp"
#include "Util/I2C.hpp"

namespace KorvaIO::ACT {

// Handles find their record here by index, so entries must not be removed or reordered. A repeated
// Init appends a new record and leaves the old one behind, emptied.
std::vector<std::shared_ptr<Servo_Resources>> _servo_resources;

namespace {

// Translates the configuration's unit codes into those of AS5048B::convertAngle. Degrees, for
// example, are 2 in the configuration and 3 there, where 8192 counts give 180.
int UnitCode(int unit) {
  switch (unit) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return 4;
  }
}

// A torn or empty zero file after a power cut would stop the joint from starting.
void WriteZeroFile(const std::string& path, const std::string& text) {
  try {
    korva::hostio::writeFileAtomically(path, text);
  } catch (const std::exception& e) {
    throw std::runtime_error("Servo: couldn't write zero file " + path + " (" + e.what() + ")");
  }
}

// The file's decimal number as std::stoi reads it (leading blanks, trailing text ignored); a
// file without one names itself rather than failing with the parser's word.
int ReadZeroFile(const std::string& path) {
  std::string text, reason;
  // A read error is named as such: the file may well hold a zero the card cannot give back.
  if (korva::hostio::readStartFile(path, korva::hostio::kSmallFileLimit, text, &reason) != 0) {
    throw std::runtime_error("Servo: zero file " + reason);
  }
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const long zero = std::strtol(text.c_str(), &end, 10);
  // An end pointer still at the start means no digits were found. The INT limits matter where long
  // is wider than int; text such as "12abc" passes as 12.
  if (end == text.c_str() || errno == ERANGE || zero < INT_MIN || zero > INT_MAX) {
    throw std::runtime_error("Servo: zero file " + path + " holds no zero position");
  }
  return static_cast<int>(zero);
}

// Neither the encoder nor the motors close their descriptors on destruction, so this has to be
// called before a record is given up. Resetting busFd and clearing the motors makes a second call
// do nothing.
void Release(Servo_Resources& res) {
  if (res.encoder.busFd != -1) KorvaIO::Util::I2C::Close(res.encoder.busFd);
  res.encoder.busFd = -1;
  for (auto& m : res.motors) m.Close();
  res.motors.clear();
}

// Checking also clears the flag, so one failure is reported once.
void CheckBus(AS5048B& encoder) {
  if (encoder.TakeBusError()) throw std::runtime_error("AS5048B: encoder does not answer on the bus");
}

// One encoder read: the value counts only when the bus answered every transfer of it.
template <class Read>
auto ReadChecked(AS5048B& encoder, Read read) {
  // Drops a failure left by an earlier transfer, which would otherwise be blamed on this read.
  encoder.TakeBusError();
  const auto value = read(encoder);
  CheckBus(encoder);
  return value;
}

// A new zero in the register (set does it) and then in the file; any failure leaves the zero
// where it was: the register is put back unless both took the new one.
template <class Set>
void ChangeZero(AS5048B& enc, const std::string& zero_file, Set set) {
  enc.TakeBusError();
  // The old zero is read first, outside the try: if the bus fails here, nothing has been changed
  // and there is nothing to put back.
  const unsigned short before = enc.zeroRegR();
  CheckBus(enc);
  try {
    set(enc);
    // The file gets what the register reads back, not what was asked for, so the two agree even if
    // the encoder keeps fewer bits than it was given.
    const unsigned short zero = enc.zeroRegR();
    CheckBus(enc);
    WriteZeroFile(zero_file, std::to_string(zero));
  } catch (const std::exception& e) {
    // The failure being handled may have left the flag set; cleared, it speaks for the restoring
    // transfers alone.
    enc.TakeBusError();
    enc.zeroRegW(before);
    // The old zero counts as restored when the write was answered, the value reads back equal and
    // that read was answered too. The order matters, because each TakeBusError covers the
    // transfers just before it.
    const bool restored = !enc.TakeBusError() && enc.zeroRegR() == before && !enc.TakeBusError();
    if (restored) throw;
    throw std::runtime_error(std::string(e.what()) + "; the zero register could not be put back to " +
                             std::to_string(before));
  }
}

}  // namespace

// The motors' rows are chip, channel A and channel B. A 1000000 ns period with a 700000 ns limit
// caps the duty at 70 percent, and the polynomial {1, 0} leaves a speed unchanged.
Servo_Config Servo_Config::Default() {
  Servo_Config c;
  c.mag.i2c_address = 0x40;
  c.mag.i2c_bus = "/dev/i2c-0";
  c.mag.set_zero_at_init = false;
  c.mag.load_zero_from_file = true;
  c.mag.zero_file = "/opt/korva/config/permanent/actuator-zero";
  c.mag.clockwise = true;
  c.mag.angle_unit = 2;
  c.mag.average_unit = 2;
  c.mag.average_length = 5;
  const int channels[4][3] = {{0, 2, 3}, {0, 0, 1}, {4, 0, 1}, {4, 2, 3}};
  for (const auto& ch : channels) c.motors.push_back({ch[0], ch[1], ch[2], 1000000, 700000.0f, {1.0f, 0.0f}});
  return c;
}

// Throws before the first successful Init, when resource_index does not yet point at a record of
// this handle.
Servo_Resources& Servo::state() {
  if (!initialised_) throw std::runtime_error("Servo: not initialised");
  return *_servo_resources.at(resource_index);
}

bool Servo::Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        // Throws std::bad_cast when the configuration is of another type.
        const auto& cfg = dynamic_cast<const Servo_Config&>(config);
        response.info.clear();
        Configuration = std::make_shared<Servo_Config>(cfg);
        const MagSettings& mag = Configuration->mag;
        const int n = mag.average_length;
        // ReadMagMovingAverage takes a remainder by this length, so zero must not get through.
        if (n < 1) throw std::runtime_error("Servo: average_length must be at least 1, got " + std::to_string(n));

        // The new record stays local until the encoder and all motors are open. Until then the
        // descriptors of an earlier record stay open.
        auto res = std::make_shared<Servo_Resources>();
        try {
          res->encoder.init(mag.i2c_bus, n);
          // init returns nothing; the descriptor is what tells whether the bus was opened.
          if (res->encoder.busFd == -1) throw std::runtime_error("AS5048B: i2c_init failed to return valid port");
          AS5048B& enc = res->encoder;
          if (mag.load_zero_from_file) {
            korva::hostio::removeStaleTemporaries(mag.zero_file);
            if (!Util::File::FileExists(mag.zero_file)) {
              // A link that leads nowhere is kept beside the new file for whoever set it.
              const auto aside = korva::hostio::setAside(mag.zero_file);
              if (!aside.kept) throw std::runtime_error("Servo: zero file " + mag.zero_file + " " + aside.note);
              WriteZeroFile(mag.zero_file, "0");
              if (!aside.note.empty()) {
                response.info = "Servo: zero file " + mag.zero_file + " cannot be read; " + aside.note + ", 0 written";
              }
            } else {
              const int zero = ReadZeroFile(mag.zero_file);
              // The mask keeps the low sixteen bits: a file holding 65541 gives 5.
              enc.zeroRegW(static_cast<unsigned short>(zero & 0xFFFF));
              CheckBus(enc);
            }
          } else if (mag.set_zero_at_init) {
            StoreZero(enc);
          }
          enc.resetMovingAvgExp(n);
          enc.setClockWise(mag.clockwise, n);
          for (const auto& m : Configuration->motors) {
            // The conversion drops any fraction of a nanosecond from pwm_max. Opening a channel
            // can throw, after other motors are already open.
            res->motors.emplace_back(m.pwm_chip_id, m.pwm_a_id, m.pwm_b_id, m.pwm_resolution,
                                     static_cast<int>(m.pwm_max), m.calibration_coefficients);
          }
        } catch (...) {
          // Closes the bus and the motors opened so far.
          Release(*res);
          throw;
        }
        // The earlier record of this handle is dead from here on: give its descriptors back.
        if (initialised_) Release(*_servo_resources.at(resource_index));
        resource_index = static_cast<uint16_t>(_servo_resources.size());
        _servo_resources.push_back(res);
        initialised_ = true;
      },
      response);
}

bool Servo::Ping(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        AS5048B& enc = state().encoder;
        // The angle itself is discarded; what counts is whether the flag stays down after one
        // transfer.
        enc.TakeBusError();
        enc.angleRegR();
        CheckBus(enc);
      },
      response);
}

// Passes raw as false, so the motor's calibration polynomial is applied.
bool Servo::WriteMotorSpeed(int motor, bool enable, int mode, float speed, KorvaIO::VoidResponse& response) {
  return WriteMotorSpeed(motor, enable, mode, speed, false, response);
}

bool Servo::WriteMotorSpeed(int motor, bool enable, int mode, float speed, bool raw,
                            KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        auto& motors = state().motors;
        std::size_t first = 0, end = motors.size();
        // kAllMotors is INT_MAX and would fail the range check, so it is singled out first. It
        // keeps the full range, which is empty when no motors are configured, and the call then
        // does nothing.
        if (motor != kAllMotors) {
          // The sign is tested before the cast, which would turn a negative number into a huge
          // index.
          if (motor < 0 || static_cast<size_t>(motor) >= motors.size()) {
            throw std::runtime_error("Servo: no motor " + std::to_string(motor) + " (" +
                                     std::to_string(motors.size()) + " configured)");
          }
          first = static_cast<std::size_t>(motor);
          end = first + 1;
        }
        // Every motor is written whatever one of them does: a failed one must neither keep a
        // stop from the others nor freeze them at their last drive. Each failure is reported.
        std::string failure;
        for (std::size_t i = first; i < end; ++i) {
          try {
            motors[i].WriteMotorSpeed(enable, mode, speed, raw);
          } catch (const std::exception& e) {
            if (!failure.empty()) failure += "; ";
            failure += e.what();
          }
        }
        if (!failure.empty()) throw std::runtime_error(failure);
      },
      response);
}

// With new_reading false the last reading is converted again instead of a fresh one. On a bus
// error response.value keeps its old content, because ReadChecked throws before the assignment.
bool Servo::ReadMagAngle(bool new_reading, KorvaIO::ValueResponse<double>& response) {
  return Util::Func::SafeCall(
      [&]() {
        const int unit = UnitCode(Configuration->mag.angle_unit);
        response.value = ReadChecked(state().encoder, [&](AS5048B& e) { return e.angleR(unit, new_reading); });
      },
      response);
}

// The flag is ignored: each call reads the angle register.
bool Servo::ReadMagAngleRaw(bool, KorvaIO::ValueResponse<unsigned short>& response) {
  return Util::Func::SafeCall(
      [&]() {
        response.value = ReadChecked(state().encoder, [](AS5048B& e) { return e.angleRegR(); });
      },
      response);
}

bool Servo::ResetMagMovingAverage(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        state().encoder.resetMovingAvgExp(Configuration->mag.average_length);
        // Zero makes the next ReadMagMovingAverage take a sample at once.
        averageReads = 0;
      },
      response);
}

bool Servo::ReadMagMovingAverage(KorvaIO::ValueResponse<double>& response) {
  return Util::Func::SafeCall(
      [&]() {
        AS5048B& enc = state().encoder;
        const int64_t n = Configuration->mag.average_length;
        // The encoder is sampled on one call in n: with a length of 5, when averageReads is 0, 5,
        // 10 and so on. The calls between return the average as it stands.
        if (averageReads % n == 0) {
          enc.TakeBusError();
          enc.updateMovingAvgExp();
          CheckBus(enc);
        }
        response.value = enc.getMovingAvgExp(UnitCode(Configuration->mag.average_unit));
        // Not reached after a failed sample, so the next call tries that sample again.
        averageReads += 1;
      },
      response);
}

bool Servo::ReadMagAutoGain(KorvaIO::ValueResponse<unsigned char>& response) {
  return Util::Func::SafeCall(
      [&]() {
        response.value = ReadChecked(state().encoder, [](AS5048B& e) { return e.getAutoGain(); });
      },
      response);
}

bool Servo::ReadMagDiagnostics(KorvaIO::ValueResponse<unsigned char>& response) {
  return Util::Func::SafeCall(
      [&]() {
        response.value = ReadChecked(state().encoder, [](AS5048B& e) { return e.getDiagReg(); });
      },
      response);
}

// Unpacks the lowest four bits, bit 0 first: a register value of 5 gives true, false, true, false.
bool Servo::ReadMagDiagnostics(KorvaIO::ArrayResponse<bool, 4>& response) {
  return Util::Func::SafeCall(
      [&]() {
        const unsigned char v = ReadChecked(state().encoder, [](AS5048B& e) { return e.getDiagReg(); });
        for (int i = 0; i < 4; ++i) response.value[static_cast<size_t>(i)] = (v >> i) & 1;
      },
      response);
}

bool Servo::ReadMagMagnitude(KorvaIO::ValueResponse<unsigned short>& response) {
  return Util::Func::SafeCall(
      [&]() {
        response.value = ReadChecked(state().encoder, [](AS5048B& e) { return e.magnitudeR(); });
      },
      response);
}

// Makes the present position the zero and saves it. It takes the file name from Configuration,
// which Init therefore sets before calling it.
void Servo::StoreZero(AS5048B& enc) {
  ChangeZero(enc, Configuration->mag.zero_file, [](AS5048B& e) { e.setZeroReg(); });
}

bool Servo::SetMagPositionZero(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall([&]() { StoreZero(state().encoder); }, response);
}

bool Servo::ReadMagZeroRegistry(KorvaIO::ValueResponse<unsigned short>& response) {
  return Util::Func::SafeCall(
      [&]() {
        response.value = ReadChecked(state().encoder, [](AS5048B& e) { return e.zeroRegR(); });
      },
      response);
}

bool Servo::SetMagZeroRegistry(unsigned short zero, KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        // Register and file change together, so an Init that loads the zero from the file finds
        // this value again.
        ChangeZero(state().encoder, Configuration->mag.zero_file, [zero](AS5048B& e) { e.zeroRegW(zero); });
      },
      response);
}

bool Servo::ReadBackEMF(KorvaIO::FloatVec4Response&) { return false; }
bool Servo::ReadVoltage(KorvaIO::ValueResponse<float>&) { return false; }
bool Servo::ReadCurrent(KorvaIO::ValueResponse<float>&) { return false; }

}  // namespace KorvaIO::ACT
