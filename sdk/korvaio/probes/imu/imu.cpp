// The IMU probes: every BNO055 reading, the BMI270 slowly and as a fast burst, both pings, and
// the dummy device that must refuse Ping.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "IMU/IMU.hpp"
#include "korva/probe/probe.hpp"

namespace {

namespace probe = korva::probe;
using namespace std::chrono_literals;

// Serves six IMU tools from one main: the row chosen at start-up carries the Tool value and
// banner, and main switches on that value to bno055, bmi270 or dummy. Each of these creates its
// device through the factory and calls Init before Ping, and the read tools take no reading until
// both have succeeded. Read tools then loop until the process is ended, printing through vec3,
// quat and temperature, while the ping tools and the dummy end with a status.
enum class Tool { Bno055Read, Bmi270Read, Bmi270Burst, Bmi270Ping, Bno055Ping, Dummy };

// A banner ending in "@ " gets the bus path appended directly, so its trailing space matters.
struct Row {
  const char* name;
  Tool tool;
  const char* banner;
};

// The two BMI270 read rows share a banner; only the Tool value separates them inside bmi270.
constexpr Row kRows[] = {
    {"probe_imu_bno055_read", Tool::Bno055Read, "Reading IMU BNO055 @ "},
    {"probe_imu_bmi270_read", Tool::Bmi270Read, "Reading IMU BMI270 @ "},
    {"probe_imu_bmi270_read_accel_gyro", Tool::Bmi270Burst, "Reading IMU BMI270 @ "},
    {"probe_imu_bmi270_ping", Tool::Bmi270Ping, "Pinging IMU BMI270 @ "},
    {"probe_imu_bno055_ping", Tool::Bno055Ping, "Pinging IMU BNO055 @ "},
    {"probe_imu_dummy", Tool::Dummy, "Dummy test"},
};
// Initialised before main runs, so the functions below read the choice without having it passed to
// them.
const Row& kRow = probe::select(kRows);

// One reading line, or on failure its label and the message on standard error.
void vec3(bool ok, const KorvaIO::FloatVec3Response& r, std::string_view label) {
  if (!ok) {
    std::cerr << label << " FAILED" << r.message << std::endl;
    return;
  }
  // ReadLinAccel takes no tab because its longer label already reaches the column. With a 13-digit
  // stamp the prefix is 19 characters: "ReadAccel:" ends at 29 and tabs to 32, while
  // "ReadLinAccel:" ends at 32, where a tab would jump to 40.
  probe::stamp(std::cout, r) << label << (label == "ReadLinAccel" ? ":" : ":\t") << "[x: " << r.x << ", y: " << r.y
                             << ", z: " << r.z << "]" << std::endl;
}

void quat(bool ok, const KorvaIO::FloatVec4Response& r) {
  if (!ok) {
    std::cerr << "ReadQuat FAILED" << r.message << std::endl;
    return;
  }
  probe::stamp(std::cout, r) << "ReadQuat:\t[w: " << r.w << ", x: " << r.x << ", y: " << r.y << ", z: " << r.z << "]"
                             << std::endl;
}

void temperature(bool ok, const KorvaIO::ValueResponse<float>& r) {
  if (!ok) {
    std::cerr << "ReadTemp FAILED" << std::endl;
    return;
  }
  probe::stamp(std::cout, r) << "ReadTemp:\t" << r.value << std::endl;
}

// Init and Ping of the read tools: a failure names the call, not the library's message.
void initAndPing(KorvaIO::IMU::Base& imu, const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) {
  // Exiting here spares callers a check, but std::exit does not destroy their locals, the device
  // object included.
  if (!imu.Init(config, response)) {
    std::cerr << "Init failed" << std::endl;
    std::exit(probe::kFailureStatus);
  }
  if (!imu.Ping(response)) {
    std::cerr << "Ping failed" << std::endl;
    std::exit(probe::kFailureStatus);
  }
}

int bno055(int argc, char** argv) {
  KorvaIO::IMU::Factory factory;
  auto imu = probe::create<KorvaIO::IMU::BNO055>(factory, KorvaIO::IMU::Devices::BNO055);
  auto config = KorvaIO::IMU::BNO055_Config::Default();
  // Must come before the banner and Init, which both use the path held in config.
  probe::replacePath(argc, argv, config.settings.i2c_bus);
  std::cout << kRow.banner << config.settings.i2c_bus << std::endl;
  KorvaIO::VoidResponse response;
  if (kRow.tool == Tool::Bno055Ping) {
    if (!imu->Init(config, response)) probe::fail(response);
    if (!imu->Ping(response)) {
      std::cerr << "Ping failed" << std::endl;
      return probe::kFailureStatus;
    }
    std::cout << "Ping was successful!" << std::endl;
    return 0;
  }
  initAndPing(*imu, config, response);
  // Reused on every pass; the ok flag keeps values of an earlier pass from being printed after a
  // failed read.
  KorvaIO::FloatVec3Response accel, lin_accel, mag, gyro, euler;
  KorvaIO::FloatVec4Response quaternion;
  KorvaIO::ValueResponse<float> temp;
  for (;;) {
    std::cout << "\n" << std::endl;
    // The response is passed by reference and read only inside vec3, after the read has filled it,
    // so argument evaluation order does not matter.
    vec3(imu->ReadAccel(accel), accel, "ReadAccel");
    vec3(imu->ReadLinAccel(lin_accel), lin_accel, "ReadLinAccel");
    vec3(imu->ReadMag(mag), mag, "ReadMag");
    vec3(imu->ReadGyro(gyro), gyro, "ReadGyro");
    vec3(imu->ReadEuler(euler), euler, "ReadEuler");
    quat(imu->ReadQuaternion(quaternion), quaternion);
    temperature(imu->ReadTemperature(temp), temp);
    // The pause comes on top of the time the reads take, so there are fewer than five passes a
    // second.
    std::this_thread::sleep_for(200ms);
  }
}

int bmi270(int argc, char** argv) {
  KorvaIO::IMU::Factory factory;
  auto imu = probe::create<KorvaIO::IMU::BMI270>(factory, KorvaIO::IMU::Devices::BMI270);
  auto config = KorvaIO::IMU::BMI270_Config::Default();
  probe::replacePath(argc, argv, config.settings.i2c_bus);
  std::cout << kRow.banner << config.settings.i2c_bus << std::endl;
  KorvaIO::VoidResponse response;
  if (kRow.tool == Tool::Bmi270Ping) {
    if (!imu->Init(config, response)) probe::fail(response);
    if (!imu->Ping(response)) probe::fail(response);
    std::cout << "Ping was successful!" << std::endl;
    return 0;
  }
  initAndPing(*imu, config, response);
  // This branch never leaves its loop, so everything after it belongs to the burst tool alone.
  if (kRow.tool == Tool::Bmi270Read) {
    KorvaIO::FloatVec3Response accel, gyro;
    for (;;) {
      std::cout << "\n" << std::endl;
      vec3(imu->ReadAccel(accel), accel, "ReadAccel");
      vec3(imu->ReadGyro(gyro), gyro, "ReadGyro");
      std::this_thread::sleep_for(200ms);
    }
  }
  // Zeroed because the loop may print it before it reads into it.
  KorvaIO::ArrayResponse<float, 6> burst{};
  probe::RateReport rate(100);
  for (;;) {
    // The report comes before this pass's read, so it shows the values and stamp of the previous
    // pass.
    if (rate.pass()) {
      rate.print(std::cout);
      probe::stamp(std::cout, burst) << "ReadAccel:\t[x: " << burst.value[0] << ", y: " << burst.value[1]
                                     << ", z: " << burst.value[2] << "]" << std::endl;
    }
    if (!imu->ReadAccelGyro(burst)) std::cerr << "ReadAccel FAILED. " << burst.message << std::endl;
    // Sleeps at least 0.5 ms, which caps the loop at 2000 passes a second.
    std::this_thread::sleep_for(500us);
  }
}

int dummy() {
  std::cout << kRow.banner << std::endl;
  KorvaIO::IMU::Factory factory;
  auto imu = probe::create<KorvaIO::IMU::Dummy>(factory, KorvaIO::IMU::Devices::Dummy);
  KorvaIO::VoidResponse response;
  if (!imu->Init(KorvaIO::IMU::Dummy_Config::Default(), response)) probe::fail(response);
  std::cout << response.message << std::endl;
  // The test is inverted: a refused Ping is the expected result, and its message goes to standard
  // output as normal text.
  if (imu->Ping(response)) {
    std::cerr << "Ping succeeded on a device that has none" << std::endl;
    return probe::kFailureStatus;
  }
  std::cout << response.message << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no default label, compilers that check enum switches can point out a Tool added without a
  // case.
  switch (kRow.tool) {
    case Tool::Bno055Read:
    case Tool::Bno055Ping:
      return bno055(argc, argv);
    case Tool::Bmi270Read:
    case Tool::Bmi270Burst:
    case Tool::Bmi270Ping:
      return bmi270(argc, argv);
    case Tool::Dummy:
      return dummy();
  }
  return probe::kFailureStatus;
}
