// BM_ServoCycle: what the servo program's real-time loop costs per cycle in the library: one
// fresh encoder angle (two byte reads on the fake I2C bus) and one command to all four motors
// (eight duty_cycle writes, to /dev/null through the board root).
// BM_V4L2Frame: one ReadFrame of the camera program (select, dequeue, copy, requeue) on the
// fake V4L2 device with still YUYV frames, so the copy of the frame's bytes is what is left.
#include <benchmark/benchmark.h>

#include <climits>
#include <memory>
#include <string>

#include <korva/hostio_fake.hpp>
#include <korva/sim/board_root.hpp>
#include <korva/sim/chips/as5048b.hpp>
#include <korva/sim/fake_v4l2.hpp>

#include "ACT/ACT.hpp"
#include "CAM/CAM.hpp"

namespace {

void BM_ServoCycle(benchmark::State& state) {
  korva::sim::BoardRoot root;
  root.write("/opt/korva/config/permanent/actuator-zero", "0");
  for (int chip : {0, 4})
    for (int ch = 0; ch < 4; ++ch) {
      const std::string dir = "/sys/class/pwm/pwmchip" + std::to_string(chip) + "/pwm" + std::to_string(ch);
      root.mkdir(dir);
      root.symlink(dir + "/duty_cycle", "/dev/null");
    }
  auto bus = korva::sim::FakeI2CBus::install("/dev/i2c-0");
  auto encoder = std::make_shared<korva::sim::AS5048BChip>();
  bus->attach(0x40, encoder);
  KorvaIO::ACT::Servo servo;
  KorvaIO::VoidResponse r;
  if (!servo.Init(KorvaIO::ACT::Servo_Config::Default(), r)) {
    state.SkipWithError(r.message.c_str());
    return;
  }
  KorvaIO::ValueResponse<double> angle;
  float speed = 0.1f;
  for (auto _ : state) {
    servo.ReadMagAngle(true, angle);
    servo.WriteMotorSpeed(INT_MAX, true, 1, speed, r);
    speed = -speed;
    bus->clear_transactions();  // the bus log must not grow with the run
    benchmark::DoNotOptimize(angle.value);
  }
  korva::hostio::fake::clear();
}
BENCHMARK(BM_ServoCycle);

void BM_V4L2Frame(benchmark::State& state) {
  korva::sim::BoardRoot root;
  auto cam = korva::sim::FakeV4L2Camera::install("/dev/video0");
  cam->still = true;
  KorvaIO::CAM::GenericV4L2 dev;
  auto cfg = KorvaIO::CAM::GenericV4L2_Config::Default();
  cfg.pixel_format = 1;
  cfg.width = static_cast<int>(state.range(0));
  cfg.height = cfg.width * 3 / 4;
  KorvaIO::VoidResponse r;
  if (!dev.Init(cfg, r)) {
    state.SkipWithError(r.message.c_str());
    return;
  }
  KorvaIO::VecResponse<unsigned char> frame;
  for (auto _ : state) {
    dev.ReadFrame(frame);
    benchmark::DoNotOptimize(frame.value.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.value.size()));
  dev.Stop(r);
  korva::hostio::fake::clear();
}
BENCHMARK(BM_V4L2Frame)->Arg(160)->Arg(640);

}  // namespace

BENCHMARK_MAIN();
