/*
 * Simulates a distance sensor that sends a seven-byte frame periodically and also whenever it
 * reads 0xF1 from the client. The thread in run decides when to send; sendFrame works out the
 * distance and adds faults by chance. setOptions and inject may be called from other threads
 * meanwhile, so they share a mutex with sendFrame, which covers the options, the generator and the
 * port writes.
 */
#include "korva/sim/ultrasonic.hpp"

#include <chrono>

namespace korva::sim {

std::vector<unsigned char> ultrasonicFrame(unsigned int distance_mm)
{
  // The distance goes high byte first and keeps its low 16 bits. For 300 mm the bytes are 0x01
  // 0x2C, the six bytes add up to 0x128, and the last one is 0x28.
  std::vector<unsigned char> f = {0x5A, 0x5A, 0x45, 0x02, static_cast<unsigned char>((distance_mm >> 8) & 0xFF),
                                  static_cast<unsigned char>(distance_mm & 0xFF), 0};
  unsigned int sum = 0;
  for (int i = 0; i < 6; ++i) sum += f[i];
  f[6] = static_cast<unsigned char>(sum & 0xFF);
  return f;
}

// A triangle from far to near and back. With far 2000, near 500 and a period of 4000 ms, 1000 ms
// gives phase 0.25, toward 0.5 and so 1250; 2000 ms gives 500. Adding 0.5 rounds, as the cast cuts
// off the fraction.
unsigned int sweepDistance(const UltrasonicOptions& options, long long elapsed_ms)
{
  if (options.sweep_period_ms <= 0) return options.distance_mm;
  const double phase = static_cast<double>(elapsed_ms % options.sweep_period_ms) / options.sweep_period_ms;
  const double toward = phase < 0.5 ? phase * 2 : (1 - phase) * 2;  // 0 far, 1 near
  const double far = options.distance_mm, near = options.near_mm;
  return static_cast<unsigned int>(far + (near - far) * toward + 0.5);
}

UltrasonicSim::UltrasonicSim(UltrasonicOptions options) : opt_(options), rng_(options.seed)
{
  distance_ = opt_.distance_mm;
}

UltrasonicSim::~UltrasonicSim() { stop(); }

void UltrasonicSim::start()
{
  if (running_.exchange(true)) return;
  // Set before the thread exists, because sendFrame measures the sweep from it.
  started_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

void UltrasonicSim::stop()
{
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
}

void UltrasonicSim::setOptions(const UltrasonicOptions& options)
{
  std::lock_guard<std::mutex> g(mutex_);
  opt_ = options;
  rng_.seed(options.seed);
  distance_ = options.distance_mm;
}

void UltrasonicSim::inject(const std::vector<unsigned char>& bytes)
{
  std::lock_guard<std::mutex> g(mutex_);
  port_.write(bytes.data(), bytes.size());
}

void UltrasonicSim::run()
{
  auto next = std::chrono::steady_clock::now();
  while (running_) {
    if (!port_.clientAttached()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    port_.waitReadable(2);
    for (unsigned char b : port_.readAvailable()) {
      if (b == 0xF1) {
        // Counted even while silent, when no reply goes out.
        ++pings_;
        if (!silent_) sendFrame();
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      if (!silent_) sendFrame();
      int period;
      {
        // Held just for this read: sendFrame locks the same mutex itself.
        std::lock_guard<std::mutex> g(mutex_);
        period = opt_.period_ms > 0 ? opt_.period_ms : 50;
      }
      // Counted from now, so a late pass delays later frames instead of bunching them.
      next = now + std::chrono::milliseconds(period);
    }
  }
}

void UltrasonicSim::sendFrame()
{
  std::lock_guard<std::mutex> g(mutex_);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  if (opt_.sweep_period_ms > 0) {
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    distance_ = sweepDistance(opt_, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  std::vector<unsigned char> frame = ultrasonicFrame(distance_);
  if (u(rng_) < opt_.noise) {
    std::vector<unsigned char> junk(1 + rng_() % 8);
    for (auto& b : junk) b = static_cast<unsigned char>(rng_() & 0xFF);
    port_.write(junk.data(), junk.size());
  }
  // Adding one is sure to change the sum; 255 wraps to 0.
  if (u(rng_) < opt_.bad_checksum) frame[6] = static_cast<unsigned char>(frame[6] + 1);
  if (u(rng_) < opt_.split) {
    // The reader gets 3 bytes, then 4. The lock stays held during the pause, so inject cannot
    // write between the parts.
    port_.write(frame.data(), 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    port_.write(frame.data() + 3, frame.size() - 3);
    return;
  }
  port_.write(frame.data(), frame.size());
}

}  // namespace korva::sim
