/*
 * Answers IMU calls with fixed values and no hardware. Each method sets response.info first and
 * then goes through SafeCall, which turns a normal return or an exception into the bool result, so
 * info is there on failure too.
 */
#include "IMU/devices/Dummy/Dummy.hpp"

#include "Util/Exceptions.hpp"
#include "Util/Func.hpp"

namespace KorvaIO::IMU {

bool Dummy::Init(const KorvaIO::ConfigBase&, KorvaIO::VoidResponse& response) {
  response.info = "Dummy IMU: initialized";
  return Util::Func::SafeCall([]() {}, response);
}

bool Dummy::Ping(KorvaIO::VoidResponse& response) {
  response.info = "Dummy IMU: Ping not implemented on purpose";
  // The exception is the failure: SafeCall catches it and its text ends up in response.message.
  return Util::Func::SafeCall([]() { throw KorvaIO::Util::NotImplementedException(); }, response);
}

bool Dummy::ReadAccel(KorvaIO::FloatVec3Response& response) {
  response.info = "Dummy IMU: ReadAccel";
  return Util::Func::SafeCall(
      [&]() {
        response.x = 0.0f;
        response.y = 1.0f;
        response.z = -999.9f;
      },
      response);
}

bool Dummy::ReadGyro(KorvaIO::FloatVec3Response& response) {
  response.info = "Dummy IMU: ReadGyro";
  return Util::Func::SafeCall(
      [&]() {
        response.x = 0.0f;
        response.y = -1.0f;
        response.z = 999.0f;
      },
      response);
}

bool Dummy::ReadTemperature(KorvaIO::ValueResponse<float>& response) {
  response.info = "Dummy IMU: ReadTemperature";
  return Util::Func::SafeCall([&]() { response.value = -666.0f; }, response);
}

}  // namespace KorvaIO::IMU
