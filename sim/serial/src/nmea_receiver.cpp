/*
 * Plays a GNSS receiver on a pseudo-terminal: a worker thread reads commands from the client and
 * sends NMEA sentences when they fall due. Each pass of run() takes the mutex, lets handleInput()
 * split lines and hand them to the MTK or SiRF handler, then lets emitEpoch() send through
 * sentence(), send() and sendRaw(). The command handlers steer the output only by changing shared
 * state: the period table, the due times, the pending baud rate, the standby flag and the time of
 * the next fix. Everything from handleInput() down to sendRaw() expects the mutex to be held
 * already, so none of it may lock again.
 */
#include "korva/sim/nmea_receiver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace korva::sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Sets the order in which sentences due together leave, and also tells sentence() which names
// share an epoch's time; a name missing here is treated like a marine one.
const char* const kOrder[] = {"GGA", "GLL", "GSA", "GSV", "RMC", "VTG", "ZDA"};
// SiRF message type numbers.
const std::map<int, std::string> kSirfTypes = {{0, "GGA"}, {1, "GLL"}, {2, "GSA"}, {3, "GSV"},
                                               {4, "RMC"}, {5, "VTG"}, {8, "ZDA"}};
// Order of the PMTK314 switches.
const char* const kMtkOrder[] = {"GLL", "RMC", "VTG", "GGA", "GSA", "GSV"};

// Keeps empty fields, so positions stay fixed: "a,,b" gives three entries. The result has at least
// one entry even for an empty string, which is why the handlers may read f[0] unchecked.
std::vector<std::string> splitFields(const std::string& s)
{
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Empty, non-numeric and out-of-range fields give the fallback instead of an exception that would
// end the worker thread. Leading zeros are fine: "04" gives 4.
int toInt(const std::string& s, int fallback = 0)
{
  try {
    return s.empty() ? fallback : std::stoi(s);
  } catch (...) {
    return fallback;
  }
}

// Builds two NMEA fields, degrees with minutes and then the hemisphere: latitude 48.5 gives
// "4830.0000,N", longitude -0.5 gives "00030.0000,W".
std::string coord(double deg, bool lat)
{
  double a = std::fabs(deg);
  int d = static_cast<int>(a);
  double m = (a - d) * 60.0;
  // From here on four decimals would round up to "60.0000", which is no valid minute value, so the
  // carry goes into the degrees.
  if (m >= 59.99995) {
    m = 0;
    ++d;
  }
  char buf[32];
  std::snprintf(buf, sizeof(buf), lat ? "%02d%07.4f,%c" : "%03d%07.4f,%c", d, m,
                lat ? (deg < 0 ? 'S' : 'N') : (deg < 0 ? 'W' : 'E'));
  return buf;
}

}  // namespace

// An unknown name returns false and leaves fault as it was.
bool parseRmcFault(const std::string& name, RmcFault& fault)
{
  static const std::map<std::string, RmcFault> names = {
      {"none", RmcFault::none},       {"no_speed", RmcFault::no_speed}, {"no_speed_course", RmcFault::no_speed_course},
      {"void_no_speed", RmcFault::void_no_speed}, {"no_time", RmcFault::no_time}, {"no_date", RmcFault::no_date}};
  const auto it = names.find(name);
  if (it == names.end()) return false;
  fault = it->second;
  return true;
}

// The XOR starts at index 1 because the leading '$' does not count. The body must therefore come
// with its '$' and without the '*'.
std::string nmeaChecksum(const std::string& body)
{
  unsigned char sum = 0;
  for (std::size_t i = 1; i < body.size(); ++i) sum ^= static_cast<unsigned char>(body[i]);
  char buf[8];
  std::snprintf(buf, sizeof(buf), "*%02X", sum);
  return buf;
}

// noise_ and rng_ are initialised from opt_, not from the moved-from parameter, so opt_ has to be
// declared before them in the class.
NmeaReceiverSim::NmeaReceiverSim(NmeaReceiverOptions options)
    : opt_(std::move(options)), noise_(opt_.noise), rng_(opt_.noise.seed)
{
  baud_ = opt_.baud != 0 ? opt_.baud : (opt_.protocol == NmeaProtocol::MTK ? 9600u : 4800u);
  factoryDefaults();
}

NmeaReceiverSim::~NmeaReceiverSim() { stop(); }

// Fills both the periods in use and the MTK multipliers behind them. They have to agree, since
// handleMtk() recomputes the first from the second after each command. GSV, VTG and ZDA start
// switched off.
void NmeaReceiverSim::factoryDefaults()
{
  period_ms_.clear();
  next_due_.clear();
  for (const char* name : {"GGA", "GLL", "GSA", "RMC"}) period_ms_[name] = 1000;
  mtk_fix_interval_ms_ = 1000;
  mtk_every_.clear();
  for (const char* name : {"GGA", "GLL", "GSA", "RMC"}) mtk_every_[name] = 1;
}

int64_t NmeaReceiverSim::monoMs() const
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// With a configured start time the clock runs from there on the steady clock, counted from
// start(); otherwise it is the system's wall clock.
int64_t NmeaReceiverSim::utcNow() const
{
  if (opt_.start_utc_ms != 0) return opt_.start_utc_ms + (monoMs() - start_mono_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A second call while running does nothing. The start and fix times are set before the thread
// exists, because the thread reads them from its first pass.
void NmeaReceiverSim::start()
{
  if (running_.exchange(true)) return;
  start_mono_ = monoMs();
  fix_at_ms_ = start_mono_ + static_cast<int64_t>(opt_.initial_fix_s * 1000);
  thread_ = std::thread([this] { run(); });
}

// The exchange lets only one caller join the thread, and makes the call harmless when the
// simulator was never started, as the destructor needs.
void NmeaReceiverSim::stop()
{
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> NmeaReceiverSim::commands() const
{
  std::lock_guard<std::mutex> g(mutex_);
  return commands_;
}

void NmeaReceiverSim::clearCommands()
{
  std::lock_guard<std::mutex> g(mutex_);
  commands_.clear();
}

// Looks at all commands kept so far, so one received before the call matches too; clearCommands()
// first if only new ones count. The list is checked at least once, even with a timeout of 0, and
// the lock is released while sleeping so that the worker can add lines.
bool NmeaReceiverSim::waitForCommand(const std::string& prefix, int timeout_ms) const
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (const auto& c : commands_)
        if (c.compare(0, prefix.size(), prefix) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Hiding the sky does not move the fix time: once visible again, the fix is back at once if that
// time has passed.
bool NmeaReceiverSim::hasFix() const { return sky_ && monoMs() >= fix_at_ms_; }

std::map<std::string, int> NmeaReceiverSim::outputPeriods() const
{
  std::lock_guard<std::mutex> g(mutex_);
  return period_ms_;
}

// Reseeding makes the damage that follows repeatable for a given seed, whatever was sent before.
void NmeaReceiverSim::setNoise(const NmeaNoise& noise)
{
  std::lock_guard<std::mutex> g(mutex_);
  noise_ = noise;
  rng_.seed(noise.seed);
}

void NmeaReceiverSim::setSkyVisible(bool visible) { sky_ = visible; }

std::vector<NmeaEpoch> NmeaReceiverSim::epochs() const
{
  std::lock_guard<std::mutex> g(mutex_);
  return epochs_;
}

// The bytes skip the checksum and the random damage of send(), but still turn into noise when the
// baud rates differ.
void NmeaReceiverSim::inject(const std::string& bytes)
{
  std::lock_guard<std::mutex> g(mutex_);
  sendRaw(bytes);
}

void NmeaReceiverSim::run()
{
  while (running_) {
    const bool attached = port_.clientAttached();
    if (!attached) {
      // Nobody listens: like a UART without reader, nothing is kept.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Waits before taking the lock, so other threads can get in; the timeout also bounds how late
    // a due sentence is noticed.
    port_.waitReadable(5);
    std::lock_guard<std::mutex> g(mutex_);
    handleInput();
    const int64_t now = monoMs();
    // The rate changes some time after the command, and until then output goes on at the old rate.
    // As this is reached only with a client attached, a pending change also waits for one.
    if (pending_baud_ != 0 && now >= pending_baud_at_) {
      baud_ = pending_baud_;
      pending_baud_ = 0;
    }
    // Standby stops only the periodic output. Input is still handled above, otherwise nothing
    // could wake the receiver.
    if (!standby_) emitEpoch(now);
  }
}

void NmeaReceiverSim::handleInput()
{
  // The bytes are taken off the line before the baud check, so those sent at a wrong rate are lost
  // rather than read later as valid.
  std::vector<unsigned char> bytes = port_.readAvailable();
  if (bytes.empty()) return;
  // Bytes sent at another rate than ours arrive as noise.
  if (port_.clientBaud() != baud_) return;
  // For MTK any byte at the right rate wakes the receiver, even an incomplete line, and the bytes
  // are then still parsed as commands. SiRF wakes only through its own command in handleSirf().
  if (standby_ && opt_.protocol == NmeaProtocol::MTK) {
    standby_ = false;
    send("$PMTK010,002");
  }
  input_.append(bytes.begin(), bytes.end());
  std::size_t nl;
  while ((nl = input_.find('\n')) != std::string::npos) {
    std::string line = input_.substr(0, nl);
    input_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Recorded before validation, so commands() also shows lines with a bad checksum or an unknown
    // form.
    commands_.push_back(line);
    handleCommand(line);
  }
  // Only an unfinished line is left here; dropping it bounds the memory when a client never sends
  // a newline.
  if (input_.size() > 4096) input_.clear();
}

void NmeaReceiverSim::handleCommand(const std::string& line)
{
  std::size_t star = line.rfind('*');
  // Needs a '$' and two characters after the last '*'. The comparison below is with upper-case hex
  // digits, so a lower-case checksum is rejected.
  if (line.size() < 2 || line[0] != '$' || star == std::string::npos || star + 3 > line.size()) return;
  const std::string body = line.substr(0, star);
  if (nmeaChecksum(body) != line.substr(star, 3)) return;  // receivers ignore bad commands
  if (opt_.protocol == NmeaProtocol::MTK && body.compare(0, 5, "$PMTK") == 0) handleMtk(body.substr(1));
  if (opt_.protocol == NmeaProtocol::SiRF && body.compare(0, 5, "$PSRF") == 0) handleSirf(body.substr(1));
}

void NmeaReceiverSim::handleMtk(const std::string& body)
{
  std::vector<std::string> f = splitFields(body);
  const std::string cmd = f[0].substr(4);
  auto ack = [&] { send("$PMTK001," + cmd + ",3"); };
  if (cmd == "314") {
    // Fields that are missing keep their earlier value. With "PMTK314,0,1,0,5" RMC comes with
    // every fix, GGA with every fifth, GLL and VTG stop, and GSA and GSV stay as they were.
    for (int i = 0; i < 6 && i + 1 < static_cast<int>(f.size()); ++i) mtk_every_[kMtkOrder[i]] = toInt(f[i + 1]);
    if (f.size() == 2 && f[1] == "-1") {  // factory output set
      mtk_every_.clear();
      for (const char* name : {"GGA", "GLL", "GSA", "RMC"}) mtk_every_[name] = 1;
    }
    ack();
  } else if (cmd == "220" && f.size() > 1) {
    int ms = toInt(f[1], 1000);
    // An interval outside the range leaves the old one in place, but is acknowledged all the same.
    if (ms >= 100 && ms <= 10000) mtk_fix_interval_ms_ = ms;
    ack();
  } else if (cmd == "251" && f.size() > 1) {
    unsigned int b = static_cast<unsigned int>(toInt(f[1]));
    if (b != 0) {
      pending_baud_ = b;
      pending_baud_at_ = monoMs() + 20;
    }
  } else if (cmd == "161") {
    // The acknowledgement goes out before standby begins; the next bytes from the client end it
    // again.
    ack();
    standby_ = true;
  } else if (cmd == "101" || cmd == "102" || cmd == "103" || cmd == "104") {
    if (cmd == "104") {
      factoryDefaults();
      ++factory_resets_;
    }
    restart(cmd == "101" ? opt_.hot_fix_s : cmd == "102" ? opt_.warm_fix_s : opt_.cold_fix_s);
    send("$PMTK010,001");
  } else if (cmd == "605") {
    send("$PMTK705,AXN_5.1.7_3333_SIM,0001,KORVASIM,1.0");
  } else if (cmd == "185") {
    send("$PMTK001,185,3");
  } else if (cmd == "183") {
    send("$PMTKLOG,1,0,a,1,15,0,0,0,230,3");
  }
  // Runs after each MTK command. The period is multiplier times fix interval: every fifth fix at
  // 200 ms gives 1000 ms. Names without a multiplier are switched off below, and clearing the due
  // times lines all sentences up again on whole UTC periods.
  for (const auto& e : mtk_every_) period_ms_[e.first] = e.second > 0 ? e.second * mtk_fix_interval_ms_ : 0;
  for (auto& p : period_ms_)
    if (mtk_every_.find(p.first) == mtk_every_.end()) p.second = 0;
  next_due_.clear();
}

void NmeaReceiverSim::handleSirf(const std::string& body)
{
  std::vector<std::string> f = splitFields(body);
  const std::string cmd = f[0].substr(4);
  // In standby everything but the restart command is ignored.
  if (standby_ && cmd != "101") return;
  if (cmd == "103" && f.size() >= 4) {
    auto it = kSirfTypes.find(toInt(f[1], -1));
    if (it == kSirfTypes.end()) return;
    const int mode = toInt(f[2]);
    const int rate = toInt(f[3]);
    // With a held rate the client can only switch a sentence on or off: at 5 Hz each enabling
    // request gives 200 ms, whatever rate it asks for. A single query (mode 1) is still answered
    // below.
    if (opt_.hold_rate_hz > 0 && mode != 1) {
      const bool on = mode == 6 || mode == 14 || (mode == 0 && rate > 0);
      period_ms_[it->second] = on ? 1000 / opt_.hold_rate_hz : 0;
    } else if (mode == 0) {
      // The rate is in seconds, so 5 gives 5000 ms; 0 and values above 255 switch the sentence
      // off.
      period_ms_[it->second] = rate > 0 && rate <= 255 ? rate * 1000 : 0;
    } else if (mode == 1) {
      send(sentence(it->second, utcNow()));
    } else if (mode == 6) {
      period_ms_[it->second] = 200;
    } else if (mode == 14) {
      period_ms_[it->second] = 100;
    }
    // Only this sentence is scheduled afresh; the others keep their due times.
    next_due_.erase(it->second);
  } else if (cmd == "100" && f.size() >= 3) {
    unsigned int b = static_cast<unsigned int>(toInt(f[2]));
    if (b != 0) {
      pending_baud_ = b;
      pending_baud_at_ = monoMs() + 20;
    }
  } else if (cmd == "101" && f.size() >= 9) {
    const int type = toInt(f[8]);
    if (standby_) {
      standby_ = false;
      send("$PSRFGNSSTART");
    }
    restart(type == 1 ? opt_.hot_fix_s : type == 2 ? opt_.warm_fix_s : opt_.cold_fix_s);
  } else if (cmd == "117" && f.size() >= 2 && f[1] == "16") {
    send("$PSRFGNSSTOP");
    standby_ = true;
  } else if (cmd == "125") {
    send("$PSRF195,ERINOME-SIM 4.1.2");
    send("$PSRF195,BUILD 2024-05-01");
  } else if (cmd == "132") {
    factoryDefaults();
    ++factory_resets_;
    restart(opt_.cold_fix_s);
  }
}

// The fix is lost until fix_s seconds have passed, while sentences go on in their no-fix form. The
// counts of epochs with a fix carry on across restarts.
void NmeaReceiverSim::restart(double fix_s)
{
  ++restarts_;
  fix_at_ms_ = monoMs() + static_cast<int64_t>(fix_s * 1000);
  next_due_.clear();
}

void NmeaReceiverSim::emitEpoch(int64_t now)
{
  for (const char* name : kOrder) {
    auto it = period_ms_.find(name);
    if (it == period_ms_.end() || it->second <= 0) continue;
    const int period = it->second;
    Due& due = next_due_[name];
    if (due.mono == 0) {  // on whole UTC periods
      const int64_t utc = utcNow();
      // The outer modulo gives 0 when the time is already on a boundary. With a period of 1000 and
      // a time ending in 300 ms the first sentence is due in 700 ms.
      due.utc = utc + (period - utc % period) % period;
      due.mono = now + (due.utc - utc);
    }
    if (now < due.mono) continue;
    // Every sentence of an epoch carries the epoch's time, as a receiver's do: the time it was
    // due, so that the wall clock's slewing never repeats or skips an epoch. A turn later than a
    // whole period sends the newest epoch due.
    const int64_t missed = (now - due.mono) / period;
    due.mono += missed * period;
    due.utc += missed * period;
    send(sentence(name, due.utc));
    due.mono += period;
    due.utc += period;
  }
  if (opt_.marine) {
    // The marine group shares one entry in the due table. It starts at once and repeats a second
    // after the last sending, without lining up with UTC.
    int64_t& due = next_due_["marine"].mono;
    if (due == 0 || now >= due) {
      due = now + 1000;
      for (const char* name : {"DBT", "HDT", "MWV", "MTW", "VHW", "VLW"}) send(sentence(name, utcNow()));
    }
  }
}

// Walks the legs until t seconds are used up and adds each one's path to the start point. A minute
// of latitude is one nautical mile, so 60 knots north for 60 s adds 1/60 degree; longitude is
// widened by the cosine of the latitude.
void NmeaReceiverSim::position(double t, double& lat, double& lon, double& alt, double& sog,
                               double& cog) const
{
  lat = opt_.start_lat;
  lon = opt_.start_lon;
  alt = opt_.start_alt;
  sog = 0;
  cog = 0;
  for (const auto& leg : opt_.legs) {
    double dt = std::min(t, leg.duration_s);
    if (dt <= 0) break;
    const double nm = leg.speed_knots * dt / 3600.0;
    const double c = leg.course_deg * kPi / 180.0;
    lat += nm * std::cos(c) / 60.0;
    lon += nm * std::sin(c) / (60.0 * std::cos(lat * kPi / 180.0));
    alt += leg.climb_mps * dt;
    sog = leg.speed_knots;
    cog = leg.course_deg;
    t -= dt;
    // Returning inside a leg keeps its speed; only running past the last leg reaches the zero
    // below, with the last course kept.
    if (t <= 0) return;
  }
  sog = 0;  // standing still after the script
}

void NmeaReceiverSim::tellEpoch(int64_t utc_ms)
{
  // The first sentence of an epoch settles its time and faults, and the rest reuse them. Without
  // this check the epoch would be counted once per sentence.
  if (utc_ms == told_.due) return;
  const int64_t frozen = told_.utc;
  // Checked before the count goes up: with a value of 3, the fourth epoch with a fix tells the
  // jump time, and later ones run on from there.
  if (hasFix() && opt_.time_jump_after > 0 && fixed_epochs_ == static_cast<uint64_t>(opt_.time_jump_after))
    jump_ms_ = opt_.time_jump_to_ms - utc_ms;
  told_ = {utc_ms, utc_ms + jump_ms_, RmcFault::none};
  if (first_day_ms_ < 0) first_day_ms_ = told_.utc - told_.utc % 86400000;
  if (!hasFix()) return;
  ++fixed_epochs_;
  auto every = [&](int n) { return n > 0 && fixed_epochs_ % static_cast<uint64_t>(n) == 0; };
  // Each frozen epoch takes over the time told before it, so the same time repeats for good.
  // Freezing wins over the older-time fault.
  if (opt_.freeze_after > 0 && fixed_epochs_ > static_cast<uint64_t>(opt_.freeze_after)) told_.utc = frozen;
  else if (every(opt_.older_every)) told_.utc = utc_ms - opt_.older_ms;
  if (every(opt_.rmc_fault_every)) told_.rmc = opt_.rmc_fault;
}

std::string NmeaReceiverSim::sentence(const std::string& name, int64_t due_ms)
{
  // The sentences of one epoch (all due at one time) tell one time; the marine ones their own.
  int64_t utc_ms = due_ms;
  int64_t moment = due_ms;  // when on the receiver's own course the sentence is
  if (std::find(std::begin(kOrder), std::end(kOrder), name) != std::end(kOrder)) {
    tellEpoch(due_ms);
    utc_ms = told_.utc;
    // Takes the jump out again, so that a jump in the told time does not move the receiver along
    // its course.
    moment = told_.utc - jump_ms_;
    // A date that stays the first day's: the time it tells goes back a day at midnight.
    if (opt_.stale_date) utc_ms = first_day_ms_ + utc_ms % 86400000;
  }
  const std::time_t secs = static_cast<std::time_t>(utc_ms / 1000);
  std::tm tm {};
  gmtime_r(&secs, &tm);
  char when[48], date[48];
  std::snprintf(when, sizeof(when), "%02d%02d%02d.%02d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(utc_ms % 1000 / 10));
  std::snprintf(date, sizeof(date), "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100);
  double lat, lon, alt, sog, cog;
  // The position of the moment the sentence names, not of when a busy machine got to build
  // it: every sentence of one epoch then agrees.
  position((monoMs() - start_mono_ - (utcNow() - moment)) / 1000.0, lat, lon, alt, sog, cog);
  const bool fix = hasFix();
  const std::string t = "$" + opt_.talker;
  char buf[160];
  if (name == "GGA") {
    // The counter goes up only with a fix and a configured fault, so every Nth GGA with a fix is
    // faulty, not every Nth GGA.
    const bool faulty = fix && opt_.gga_fault != GgaFault::none && opt_.gga_fault_every > 0 &&
                        ++fixed_ggas_ % static_cast<uint64_t>(opt_.gga_fault_every) == 0;
    const GgaFault fault = faulty ? opt_.gga_fault : GgaFault::none;
    // Keeps the true position even when the sentence leaves it out, and marks it as faulty. Only
    // GGA adds entries, so with GGA switched off epochs() does not grow.
    if (fix)
      epochs_.push_back({utc_ms, lat, lon, std::chrono::steady_clock::now(), alt, !faulty, sog, told_.rmc});
    if (fix) {
      char height[16];
      std::snprintf(height, sizeof(height), "%.1f", alt);
      const bool no_position = fault == GgaFault::no_position_heights;
      const bool no_heights = no_position || fault == GgaFault::no_heights;
      // coord() yields two fields, so an omitted position is a lone comma; that keeps all later
      // fields in their places.
      std::snprintf(buf, sizeof(buf), "%sGGA,%s,%s,%s,1,%s,0.9,%s,M,%s,M,,", t.c_str(), when,
                    no_position ? "," : coord(lat, true).c_str(), no_position ? "," : coord(lon, false).c_str(),
                    fault == GgaFault::no_satellites ? "00" : "08", no_heights ? "" : height,
                    no_heights ? "" : "18.5");
    } else
      std::snprintf(buf, sizeof(buf), "%sGGA,%s,,,,,0,00,99.99,,,,,,", t.c_str(), when);
  } else if (name == "GLL") {
    if (fix)
      std::snprintf(buf, sizeof(buf), "%sGLL,%s,%s,%s,A,A", t.c_str(), coord(lat, true).c_str(),
                    coord(lon, false).c_str(), when);
    else
      std::snprintf(buf, sizeof(buf), "%sGLL,,,,,%s,V,N", t.c_str(), when);
  } else if (name == "GSA") {
    if (fix)
      std::snprintf(buf, sizeof(buf), "%sGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.8,0.9,1.5", t.c_str());
    else
      std::snprintf(buf, sizeof(buf), "%sGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99", t.c_str());
  } else if (name == "GSV") {
    std::snprintf(buf, sizeof(buf), "%sGSV,1,1,04,04,45,120,40,05,30,200,38,09,60,300,42,12,15,045,30", t.c_str());
  } else if (name == "RMC") {
    if (fix) {
      const RmcFault fault = told_.rmc;
      char speed[16], course[16];
      std::snprintf(speed, sizeof(speed), "%.2f", sog);
      std::snprintf(course, sizeof(course), "%.1f", cog);
      const bool no_speed =
          fault == RmcFault::no_speed || fault == RmcFault::no_speed_course || fault == RmcFault::void_no_speed;
      // Faulty values become empty fields, so the field count stays the same. The void form still
      // carries a position, unlike the sentence without a fix.
      std::snprintf(buf, sizeof(buf), "%sRMC,%s,%c,%s,%s,%s,%s,%s,,,A", t.c_str(),
                    fault == RmcFault::no_time ? "" : when, fault == RmcFault::void_no_speed ? 'V' : 'A',
                    coord(lat, true).c_str(), coord(lon, false).c_str(), no_speed ? "" : speed,
                    fault == RmcFault::no_speed_course ? "" : course, fault == RmcFault::no_date ? "" : date);
    } else
      std::snprintf(buf, sizeof(buf), "%sRMC,%s,V,,,,,,,%s,,,N", t.c_str(), when, date);
  } else if (name == "VTG") {
    std::snprintf(buf, sizeof(buf), "%sVTG,%.1f,T,,M,%.2f,N,%.2f,K,A", t.c_str(), cog, sog, sog * 1.852);
  } else if (name == "ZDA") {
    std::snprintf(buf, sizeof(buf), "%sZDA,%s,%02d,%02d,%04d,00,00", t.c_str(), when, tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900);
  } else if (name == "DBT") {
    std::snprintf(buf, sizeof(buf), "$IIDBT,40.4,f,12.3,M,6.7,F");
  } else if (name == "HDT") {
    std::snprintf(buf, sizeof(buf), "$IIHDT,%.1f,T", cog);
  } else if (name == "MWV") {
    std::snprintf(buf, sizeof(buf), "$WIMWV,045.0,R,12.5,N,A");
  } else if (name == "MTW") {
    std::snprintf(buf, sizeof(buf), "$IIMTW,14.5,C");
  } else if (name == "VHW") {
    std::snprintf(buf, sizeof(buf), "$IIVHW,%.1f,T,%.1f,M,%.2f,N,%.2f,K", cog, cog, sog, sog * 1.852);
  } else {
    std::snprintf(buf, sizeof(buf), "$IIVLW,1234.5,N,12.3,N");
  }
  return buf;
}

// Each kind of damage is drawn separately, so one line can suffer several; a probability of 0
// never strikes. Damaged lines count as sent too.
void NmeaReceiverSim::send(std::string body)
{
  std::string line = body + nmeaChecksum(body);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  if (u(rng_) < noise_.garbage) {
    std::string junk;
    const int n = 4 + static_cast<int>(rng_() % 24);
    for (int i = 0; i < n; ++i) junk.push_back(static_cast<char>(rng_() & 0xFF));
    sendRaw(junk);
  }
  // The last checksum digit becomes '0', or '1' if it was '0', so it is certain to be wrong.
  if (u(rng_) < noise_.bad_checksum) line[line.size() - 1] = line.back() == '0' ? '1' : '0';
  // Leaves at least one character and removes at least one. The line end is added afterwards, so a
  // cut sentence does not run into the next.
  if (u(rng_) < noise_.truncated) line.resize(1 + rng_() % (line.size() - 1));
  line += "\r\n";
  ++sent_;
  if (u(rng_) < noise_.split) {
    // The cut lies between 1 and size - 1, so neither piece is empty. The pause between them
    // happens with the mutex held.
    const std::size_t cut = 1 + rng_() % (line.size() - 1);
    sendRaw(line.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng_() % 4));
    sendRaw(line.substr(cut));
    return;
  }
  sendRaw(line);
}

void NmeaReceiverSim::sendRaw(const std::string& bytes)
{
  if (port_.clientBaud() == baud_) {
    port_.write(bytes);
    return;
  }
  // The client listens at another rate: it sees only noise.
  std::string noise(bytes.size(), '\0');
  // The high bit is set in each byte, so the noise can never contain a '$' or a newline that a
  // reader might take for a sentence.
  for (char& c : noise) c = static_cast<char>(0x80 | (rng_() & 0x7F));
  port_.write(noise);
}

}  // namespace korva::sim
