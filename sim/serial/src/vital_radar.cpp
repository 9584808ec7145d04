/*
 * Simulates a radar that sends without being asked: a thread looks up the reading for the elapsed
 * time in a looping script, packs it into a 61-byte frame and writes it to the port. started_ is
 * set before the thread begins and gives both the script time and the uptime byte. Writes go
 * through send, whose lock keeps frames from other callers from mixing with the thread's own.
 */
#include "korva/sim/vital_radar.hpp"

#include <cmath>

namespace korva::sim {

namespace {

constexpr std::size_t kFrameSize = 61;

// Out-of-range values stop at 0 or 255 instead of wrapping in the cast.
uint8_t clampByte(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<uint8_t>(std::lround(v));
}

}  // namespace

std::vector<VitalRadarStep> vitalRadarDemoScript() {
  std::vector<VitalRadarStep> s;
  VitalRadarStep nobody;
  nobody.duration_s = 4;
  s.push_back(nobody);

  VitalRadarStep walking;  // tracked, but breathing not measured while walking
  walking.duration_s = 5;
  walking.reading.distance_dm = 45;
  walking.distance_end_dm = 12;
  walking.reading.tracking = 1;
  s.push_back(walking);

  VitalRadarStep sitting;
  sitting.duration_s = 30;
  sitting.reading.distance_dm = 12;
  sitting.reading.tracking = 1;
  sitting.reading.breathing = 15;
  sitting.reading.heart = 72;
  sitting.swing = 3;
  s.push_back(sitting);

  // The copy keeps tracking on and the rates unmeasured; the distance starts at 12, where sitting
  // left it.
  VitalRadarStep leaving = walking;
  leaving.reading.distance_dm = 12;
  leaving.distance_end_dm = 60;
  leaving.duration_s = 4;
  s.push_back(leaving);
  return s;
}

std::vector<unsigned char> vitalRadarFrame(const VitalRadarReading& r, uint8_t uptime_min) {
  // Positions not set below stay 0.
  std::vector<unsigned char> f(kFrameSize, 0);
  f[0] = 'S';
  f[1] = 'Y';
  f[2] = 'T';
  f[3] = 'C';
  f[5] = r.mode;
  f[6] = uptime_min;
  f[9] = r.status;
  f[16] = r.distance_dm;
  f[18] = r.tracking;
  f[19] = r.breathing;
  f[20] = r.heart;
  return f;
}

// The script repeats: the demo lasts 4 + 5 + 30 + 4 = 43 s, so 50 s is 7 s into the second round
// and 3 s into walking. There k is 0.6 and the distance 45 - 33 * 0.6 = 25.2, sent as 25.
VitalRadarReading vitalRadarReadingAt(const std::vector<VitalRadarStep>& script, double t_s) {
  double total = 0;
  for (const auto& step : script) total += step.duration_s;
  // A total of 0 would make fmod return NaN.
  if (script.empty() || total <= 0) return {};
  double into = std::fmod(t_s < 0 ? 0 : t_s, total);
  for (const auto& step : script) {
    if (into >= step.duration_s) {
      into -= step.duration_s;
      continue;
    }
    VitalRadarReading r = step.reading;
    // An end distance of 0 means that the distance stays fixed.
    if (step.distance_end_dm != 0 && step.duration_s > 0) {
      const double k = into / step.duration_s;
      r.distance_dm = clampByte(step.reading.distance_dm + (step.distance_end_dm - step.reading.distance_dm) * k);
    }
    // A rate of 0 is left alone, so an unmeasured value does not start to move. A swing of 3 takes
    // heart 72 between 69 and 75, and breathing 15 between 14 and 16.
    if (step.swing != 0) {
      // Slow, different waves, so the shown averages move a little.
      if (r.breathing != 0) r.breathing = clampByte(r.breathing + step.swing / 3.0 * std::sin(t_s * 0.7));
      if (r.heart != 0) r.heart = clampByte(r.heart + step.swing * std::sin(t_s * 0.45));
    }
    return r;
  }
  // Covers rounding in the subtractions that leaves the time at the very end of the last step.
  return script.back().reading;
}

VitalRadarSim::VitalRadarSim(VitalRadarOptions options) : opt_(std::move(options)) {}

VitalRadarSim::~VitalRadarSim() { stop(); }

void VitalRadarSim::start() {
  if (running_.exchange(true)) return;
  started_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

void VitalRadarSim::stop() {
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
}

void VitalRadarSim::send(const std::vector<unsigned char>& bytes) {
  std::lock_guard<std::mutex> g(write_lock_);
  port_.write(bytes.data(), bytes.size());
}

void VitalRadarSim::run() {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  while (running_) {
    // The radar never reads; drop what the client writes so the line does not fill.
    port_.readAvailable();
    const auto now = clock::now();
    // The due time is not moved while no client is attached, so a new client gets its first frame
    // without waiting out a period.
    if (opt_.frames_per_second <= 0 || !port_.clientAttached() || now < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    next = now + std::chrono::microseconds(static_cast<long long>(1e6 / opt_.frames_per_second));
    // Silence skips the frame but still uses up its period.
    if (silent_) continue;
    const double t = std::chrono::duration<double>(now - started_).count();
    // Whole minutes in one byte: after 255 it starts again at 0.
    const auto uptime = static_cast<uint8_t>(static_cast<long long>(t / 60) & 0xFF);
    send(vitalRadarFrame(vitalRadarReadingAt(opt_.script, t), uptime));
    ++sent_;
  }
}

}  // namespace korva::sim
