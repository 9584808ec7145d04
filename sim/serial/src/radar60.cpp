/*
 * Simulates a radar on a pseudo-terminal: a background thread plays a script of phases and sends
 * one binary report per tick, ten kinds in rotation. Each pass of run first takes in client bytes,
 * which handleInput cuts into frames, and then sends a report if one is due. A frame from the
 * client can switch reporting on or off. Script time begins at the first report, not at start().
 * One mutex guards the received frames, the noise settings, the random generator and the port
 * writes, because other threads may call send, setNoise and received meanwhile.
 */
#include "korva/sim/radar60.hpp"

#include <chrono>
#include <cmath>

namespace korva::sim {

namespace {

double monoSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Limits before rounding, so the cast cannot wrap: 300 gives 255 and -4 gives 0.
unsigned char byteOf(double v) { return static_cast<unsigned char>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

// Sign and magnitude in centimetres.
void signedCm(double metres, std::vector<unsigned char>& out) {
  long cm = std::lround(std::fabs(metres) * 100.0);
  // Keeps the magnitude in 15 bits, clear of the sign bit.
  if (cm > 0x7FFF) cm = 0x7FFF;
  // Not two's complement: -2.5 m is 250 cm or 0x00FA, which with the sign bit goes out as 0x80
  // 0xFA.
  unsigned int v = static_cast<unsigned int>(cm) | (metres < 0 ? 0x8000u : 0u);
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v & 0xFF));
}

// Five samples of a wave around 128 at the given rate per minute.
std::vector<unsigned char> wave(int per_minute, double t_s) {
  std::vector<unsigned char> w;
  for (int i = 0; i < 5; ++i) {
    // Samples 0.2 s apart span one second with the next frame's first. At 15 per minute the sine
    // makes a quarter turn per second, between 28 and 228; a rate of 0 gives a flat 128.
    const double t = t_s + i * 0.2;
    w.push_back(per_minute > 0 ? byteOf(128 + 100 * std::sin(2 * M_PI * per_minute / 60.0 * t)) : 128);
  }
  return w;
}

}  // namespace

std::vector<RadarPhase> radarDemoScript() {
  std::vector<RadarPhase> s;
  s.push_back({5, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});                  // empty room
  s.push_back({8, true, 2, 60, 3.0, -2.0, 2.5, 1.0, 0.25, -0.25, 14, 95});  // walking in
  s.push_back({3, true, 1, 15, 1.0, 0.0, 0.5, 1.0, 0, -0.1, 16, 88});       // sitting down
  s.push_back({1e9, true, 1, 2, 0.8, 0.0, 0.2, 0.7, 0, 0, 15, 72});         // sitting, at rest
  return s;
}

// Wraps data in nine bytes: 0x53 0x59, control, command, the length with its high byte first, then
// after the data the sum and 0x54 0x43. The sum covers everything before it, header included,
// modulo 256. Control 0x80, command 0x01 and the single data byte 1 add up to 0x12F, so 0x2F is
// sent.
std::vector<unsigned char> radarFrame(unsigned char control, unsigned char command,
                                      const std::vector<unsigned char>& data) {
  std::vector<unsigned char> f;
  f.reserve(data.size() + 9);
  for (unsigned char b : {static_cast<unsigned char>(0x53), static_cast<unsigned char>(0x59), control, command,
                          static_cast<unsigned char>(data.size() >> 8), static_cast<unsigned char>(data.size() & 0xFF)})
    f.push_back(b);
  for (unsigned char b : data) f.push_back(b);
  unsigned int sum = 0;
  for (unsigned char b : f) sum += b;
  f.push_back(static_cast<unsigned char>(sum & 0xFF));
  f.push_back(0x54);
  f.push_back(0x43);
  return f;
}

Radar60Sim::Radar60Sim(Radar60Options options) : opt_(std::move(options)), noise_(opt_.noise), rng_(opt_.noise.seed) {
  // When a mode frame is needed, run sends no reports until handleInput has seen one that turns
  // them on.
  realtime_ = !opt_.needs_mode_frame;
}

Radar60Sim::~Radar60Sim() { stop(); }

void Radar60Sim::start() {
  // A second start must not assign over a joinable thread, which would terminate the program.
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { run(); });
}

void Radar60Sim::stop() {
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::vector<unsigned char>> Radar60Sim::received() const {
  std::lock_guard<std::mutex> g(mutex_);
  return received_;
}

// Searches all of received_, so a frame that came before the call counts too. The first look
// happens even with a timeout of 0, and the lock is released before each sleep so that handleInput
// can add frames.
bool Radar60Sim::waitForFrame(unsigned char control, unsigned char command, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (const auto& f : received_)
        if (f[2] == control && f[3] == command) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

void Radar60Sim::setNoise(const RadarNoise& noise) {
  std::lock_guard<std::mutex> g(mutex_);
  noise_ = noise;
  // Reseeding makes the noise repeatable from this point for a given seed.
  rng_.seed(noise.seed);
}

void Radar60Sim::send(const std::vector<unsigned char>& frame) {
  std::lock_guard<std::mutex> g(mutex_);
  port_.write(frame.data(), frame.size());
}

void Radar60Sim::run() {
  double next = monoSeconds();
  while (running_) {
    if (!port_.clientAttached()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    port_.waitReadable(5);
    handleInput();
    if (opt_.frames_per_second <= 0 || !realtime_ || silent_) {
      // Moving the due time along while paused means that no backlog builds up and reporting
      // resumes at once.
      next = monoSeconds();
      continue;
    }
    const double now = monoSeconds();
    if (now < next) continue;
    next += 1.0 / opt_.frames_per_second;
    // The due time normally advances by a whole period from its old value, so small delays do not
    // add up. After a longer stall it restarts from now; otherwise the missed reports would go out
    // in a burst.
    if (next < now) next = now + 1.0 / opt_.frames_per_second;
    if (script_start_s_ < 0) script_start_s_ = now;
    sendReport(now - script_start_s_);
  }
}

void Radar60Sim::handleInput() {
  std::vector<unsigned char> bytes = port_.readAvailable();
  if (bytes.empty()) return;
  // Sent at another speed, bytes arrive as noise.
  if (port_.clientBaud() != 115200) return;
  std::lock_guard<std::mutex> g(mutex_);
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  for (;;) {
    // Skips to the next header. If none is found the last byte stays, since it may be the first
    // half of a header split between two reads.
    std::size_t h = 0;
    while (h + 1 < input_.size() && !(input_[h] == 0x53 && input_[h + 1] == 0x59)) ++h;
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(h));
    if (input_.size() < 6) break;
    const std::size_t n = input_[4] * 256u + input_[5];
    // Waiting for a false length to fill would hold back real frames. Dropping one byte lets the
    // search go on just behind this header.
    if (n > 64) {  // not a command frame: skip this header
      input_.erase(input_.begin());
      continue;
    }
    // An incomplete frame stays in input_ until a later read completes it; with one data byte that
    // takes 10 bytes.
    if (input_.size() < 9 + n) break;
    std::vector<unsigned char> frame(input_.begin(), input_.begin() + static_cast<long>(9 + n));
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(9 + n));
    received_.push_back(frame);
    // A first data byte of 0x00 turns the reports on, another value turns them off.
    if (frame[2] == 0x84 && frame[3] == 0x0F && n >= 1) realtime_ = frame[6] == 0x00;
  }
}

// Subtracts durations until the time falls inside a phase: in the demo script 15 s leaves 10 after
// the first phase and 2 after the second, so the third is returned with into_s at 2. The last
// phase holds however long it has run, and an empty script gives the static default, which
// outlives the call as the returned reference requires.
const RadarPhase& Radar60Sim::phaseAt(double t_s, double& into_s) const {
  static const RadarPhase kNobody{};
  into_s = t_s;
  for (const auto& p : opt_.script) {
    if (into_s < p.duration_s || &p == &opt_.script.back()) return p;
    into_s -= p.duration_s;
  }
  return kNobody;
}

// Reports in turn, presence and vital signs alternating, so a reader taking one of each per
// cycle sees all of them.
std::vector<unsigned char> Radar60Sim::report(int index, double t_s) {
  double into = 0;
  const RadarPhase& p = phaseAt(t_s, into);
  const double x = p.x_m + p.vx * into, y = p.y_m + p.vy * into;
  // With nobody present the rates drop to 0, which also flattens both waves and selects status 4
  // below.
  const int breath = p.present ? p.breath_rate : 0, heart = p.present ? p.heart_rate : 0;
  switch (index) {
    case 0: return radarFrame(0x80, 0x01, {static_cast<unsigned char>(p.present ? 1 : 0)});
    case 1: return radarFrame(0x85, 0x02, {static_cast<unsigned char>(heart)});
    case 2: return radarFrame(0x80, 0x02, {static_cast<unsigned char>(p.present ? p.motion : 0)});
    case 3: return radarFrame(0x81, 0x02, {static_cast<unsigned char>(breath)});
    case 4: return radarFrame(0x80, 0x03, {static_cast<unsigned char>(p.present ? p.activity : 0)});
    case 5: return radarFrame(0x85, 0x05, wave(heart, t_s));
    case 6: {
      const double d = p.present ? std::sqrt(x * x + y * y + p.z_m * p.z_m) : 0;
      // Whole centimetres, high byte first: 3.2 m is 320, sent as 0x01 0x40.
      const unsigned int cm = static_cast<unsigned int>(std::lround(d * 100));
      return radarFrame(0x80, 0x04, {static_cast<unsigned char>(cm >> 8), static_cast<unsigned char>(cm & 0xFF)});
    }
    case 7: return radarFrame(0x81, 0x05, wave(breath, t_s));
    case 8: {
      std::vector<unsigned char> d;
      signedCm(p.present ? x : 0, d);
      signedCm(p.present ? y : 0, d);
      signedCm(p.present ? p.z_m : 0, d);
      return radarFrame(0x80, 0x05, d);
    }
    default: {
      // Zero is tested first because it is also below 10. Rates from 10 to 24 give 1, higher ones
      // 2, lower ones 3.
      const unsigned char status = breath == 0 ? 4 : breath > 24 ? 2 : breath < 10 ? 3 : 1;
      return radarFrame(0x81, 0x01, {status});
    }
  }
}

void Radar60Sim::sendReport(double t_s) {
  std::vector<unsigned char> frame = report(next_report_, t_s);
  next_report_ = (next_report_ + 1) % 10;
  sendCorrupted(std::move(frame));
}

// Each kind of damage is drawn separately, so one frame can get several. The lock is held through
// both writes, so send cannot put bytes between the junk and the frame.
void Radar60Sim::sendCorrupted(std::vector<unsigned char> frame) {
  std::lock_guard<std::mutex> g(mutex_);
  std::uniform_real_distribution<double> u(0, 1);
  const std::size_t data_len = frame.size() - 9;
  if (data_len > 0 && u(rng_) < noise_.data_0x43) frame[6 + rng_() % data_len] = 0x43;
  if (u(rng_) < noise_.bad_sum) frame[frame.size() - 3] ^= 0x5A;
  // Starts at index 2, so the two header bytes are spared.
  if (u(rng_) < noise_.flipped) frame[2 + rng_() % (frame.size() - 2)] ^= static_cast<unsigned char>(1u << (rng_() % 8));
  // Comes after the other changes because they index into the full frame; 10 bytes become 5.
  if (u(rng_) < noise_.truncated) frame.resize(frame.size() / 2);
  if (u(rng_) < noise_.garbage) {
    std::vector<unsigned char> junk(1 + rng_() % 12);
    for (auto& b : junk) b = static_cast<unsigned char>(rng_());
    port_.write(junk.data(), junk.size());
  }
  port_.write(frame.data(), frame.size());
  ++sent_;
}

}  // namespace korva::sim
