/*
 * Reads NMEA sentences from a serial descriptor character by character, waits for lines that match
 * a pattern, sends commands and builds sentences from the fix fields and the data table.
 * readOneChar fills one of two line buffers and swaps them at a newline; a wait or a lastNMEA call
 * then takes the complete line and clears lineReady. lineLock guards the inbox, the buffers and
 * that flag, and a line not taken before the next newline is replaced. With externalReader true, a
 * wait reads nothing itself, so another thread has to keep calling readOneChar.
 */
#include "GNSS/NMEA_GNSS.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "Util/Time.hpp"
#include "Util/UART_io.hpp"

namespace SerialIO = KorvaIO::Util::SerialIO;

namespace {

const char* const kTalkers[] = {"II", "WI", "GP", "PG", "GN", "P", "ZZZ"};
const char* const kParsed[] = {"GGA", "GLL", "GSA", "RMC", "DBT", "HDM", "HDT", "MDA", "MTW", "MWV",
                               "RMB", "TOP", "TXT", "VHW", "VLW", "VPW", "VWR", "WCV", "XTE", "ZZZ"};
const char* const kKnown[] = {"APB", "DPT", "GSV", "HDG", "MWD", "ROT",
                              "RPM", "RSA", "VDR", "VTG", "ZDA", "ZZZ"};

// Longest idle wait on the descriptor between two characters of a wait.
constexpr int kIdleMs = 20;

// A float as the decimal it stands for ("4807.038", not 4807.03808...), so that printing it
// with fewer digits rounds the way the sentence wrote it.
double asDecimal(float f)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%.7g", f);
  return std::strtod(text, nullptr);
}

}  // namespace

// Tests whether text begins with pattern; text may go on after it. A '*' skips to the first
// occurrence of the character after it and does not go back to try a later one: "$G*GGA" accepts
// "$GPGGA,..." by skipping the P. A null argument gives false, an empty pattern true.
bool strStartsWith(const char* text, const char* pattern)
{
  if (text == nullptr || pattern == nullptr) return false;
  while (*pattern != '\0') {
    if (*pattern == '*') {
      ++pattern;
      if (*pattern == '\0') return true;
      while (*text != '\0' && *text != *pattern) ++text;
      if (*text == '\0') return false;
    }
    if (*text == '\0' || *text != *pattern) return false;
    ++text;
    ++pattern;
  }
  return true;
}

// Takes over the descriptor, which the destructor closes.
NMEA_GNSS::NMEA_GNSS(int fd_)
{
  // The copy lengths come from the tables above, so a name added there needs the member array in
  // the header enlarged to match.
  std::memcpy(talkerList, kTalkers, sizeof(kTalkers));
  std::memcpy(parsedSentenceList, kParsed, sizeof(kParsed));
  std::memcpy(knownSentenceList, kKnown, sizeof(kKnown));
  for (auto& slot : dataTable) slot.responseMs = 1000;
  common_init();
  fd = fd_;
}

// closing_ makes running waits return, and the loop holds until each timed wait has counted itself
// out, because those still use this object and its descriptor. Plain waitForSentence calls are not
// counted and must have ended before destruction.
NMEA_GNSS::~NMEA_GNSS()
{
  closing_ = true;
  while (activeTimedWaits_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < kSlots; ++i) removeHistory(i);
  if (fd >= 0) SerialIO::Close(fd);
}

// Returns line state, fix fields and slot labels and kinds to their start values. lineLock is held
// throughout and is not recursive, so data_init must not call anything that takes it. Bytes
// already in the inbox are kept.
void NMEA_GNSS::common_init()
{
  std::lock_guard<std::mutex> guard(lineLock);
  lineReady = false;
  paused = false;
  lineLength = 0;
  fillingLine = lineBuffers[0];
  completeLine = lineBuffers[1];
  utcHour = utcMinute = utcSecond = 0;
  utcMillisecond = 0;
  dateYear = dateMonth = dateDay = 0;
  fixQuality = fixType3d = satelliteCount = antennaStatus = 0;
  latHemisphere = lonHemisphere = magDirection = 0;
  hasFix = false;
  geoidHeight = altitude = speedKnots = courseDeg = magVariation = hdop = vdop = pdop = 0;
  latitudeNmea = longitudeNmea = 0;
  data_init();
}

int NMEA_GNSS::waitingLocked() { return inboxLength - inboxNext + SerialIO::BytesWaiting(fd); }

int NMEA_GNSS::available()
{
  if (paused) return 0;
  std::lock_guard<std::mutex> guard(lineLock);
  return waitingLocked();
}

// Hands out one byte and files it in the current line. It returns 0 when paused, when nothing is
// waiting and when the read fails; a received NUL byte also looks like 0 to the caller.
char NMEA_GNSS::readOneChar()
{
  const int64_t now = KorvaIO::Util::Time::NowMs();
  std::lock_guard<std::mutex> guard(lineLock);
  if (paused) return 0;
  if (inboxNext == inboxLength) {
    // What is waiting, in one read: only bytes already there, so the read never blocks.
    const int waiting = SerialIO::BytesWaiting(fd);
    if (waiting == 0) return 0;
    const ssize_t n = SerialIO::Read(fd, inbox, static_cast<size_t>(waiting < kInboxSize ? waiting : kInboxSize));
    if (n <= 0) return 0;
    inboxLength = static_cast<int>(n);
    inboxNext = 0;
  }
  const char c = inbox[inboxNext++];

  fillingLine[lineLength] = c;
  // Holding the index at 119 keeps an overlong line inside its buffer: further characters
  // overwrite the last place, and the terminator then takes it, so the first 119 characters
  // remain, without the newline.
  if (++lineLength > kLineSize - 1) lineLength = kLineSize - 1;

  if (c == '\n') {
    fillingLine[lineLength] = '\0';
    std::swap(fillingLine, completeLine);
    lineLength = 0;
    lineReady = true;
    receivedMs = KorvaIO::Util::Time::NowMs();
    // The sentence start is the time its first character was handed out here, while receivedMs is
    // that of its newline.
    sentenceStartMs = firstCharMs;
    firstCharMs = 0;
  } else if (firstCharMs == 0) {
    firstCharMs = now;
  }
  return c;
}

bool NMEA_GNSS::newNMEAreceived()
{
  std::lock_guard<std::mutex> guard(lineLock);
  return lineReady;
}

// The pointer leads into a line buffer that is filled again after the next newline. Use it before
// more is read, or call takeLastNMEA when another thread reads.
char* NMEA_GNSS::lastNMEA()
{
  std::lock_guard<std::mutex> guard(lineLock);
  lineReady = false;
  return completeLine;
}

std::string NMEA_GNSS::takeLastNMEA()
{
  std::lock_guard<std::mutex> guard(lineLock);
  lineReady = false;
  return std::string(completeLine);
}

void NMEA_GNSS::copyLastLine(char (&out)[kLineSize])
{
  std::lock_guard<std::mutex> guard(lineLock);
  std::memcpy(out, completeLine, kLineSize);
  out[kLineSize - 1] = '\0';
}

void NMEA_GNSS::waitForInput(int timeoutMs)
{
  if (!paused && available() == 0) SerialIO::WaitReadable(fd, timeoutMs);
  // Paused, or a hung-up port that polls readable at once: do not spin.
  if (paused || available() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Pausing discards nothing in the inbox: reading simply yields 0 and available reports 0. A wait
// that gets no line while paused therefore ends as silent after kSilenceMs.
void NMEA_GNSS::pause(bool p) { paused = p; }

bool NMEA_GNSS::isAwake() { return !inStandby; }

bool NMEA_GNSS::writeOneChar(uint8_t c)
{
  (void)!SerialIO::Write(fd, &c, 1);
  return true;
}

// Sends text as given, then a newline; a checksum must already be in it. A failed or short write
// throws before the newline goes out.
void NMEA_GNSS::sendCommand(std::string text)
{
  ssize_t written = SerialIO::Write(fd, text.data(), text.size());
  if (written < 0 || static_cast<std::size_t>(written) < text.size())
    throw std::runtime_error("ERROR: Writing to serial port failed.");
  const char nl = '\n';
  (void)!SerialIO::Write(fd, &nl, 1);
}

NMEA_GNSS::Silence::Silence(NMEA_GNSS& engine) : engine_(engine), last_(std::chrono::steady_clock::now()) {}

void NMEA_GNSS::Silence::heard()
{
  last_ = std::chrono::steady_clock::now();
  queued_ = -1;
}

// Once the time has passed, the bytes then waiting are counted and each call uses up one. With 2
// waiting, the next two calls return false and the third returns true, so both bytes are read
// first; a line completed by them restarts the time through heard.
bool NMEA_GNSS::Silence::silent()
{
  if (queued_ < 0) {
    if (std::chrono::steady_clock::now() - last_ < std::chrono::milliseconds(kSilenceMs)) return false;
    queued_ = engine_.available();
  }
  return queued_-- <= 0;
}

bool NMEA_GNSS::waitForSentence(const char* pattern, uint16_t maxLines, bool externalReader)
{
  return waitForSentenceImpl(pattern, maxLines, externalReader, nullptr);
}

// Reads until maxLines complete lines have passed, the pattern matched, the line has been silent
// for kSilenceMs, or a stop was requested. Idles on the descriptor when nothing is waiting.
bool NMEA_GNSS::waitForSentenceImpl(const char* pattern, uint16_t maxLines, bool externalReader,
                                    const std::atomic<bool>* stop)
{
  Silence silence(*this);
  uint16_t count = 0;
  while (count < maxLines) {
    if ((stop != nullptr && stop->load()) || closing_) return false;
    bool gotChar = false;
    if (!externalReader) gotChar = readOneChar() != 0;

    bool ready = false;
    std::string line;
    {
      // The line is copied under the lock because an external reader could swap the buffers during
      // the comparison.
      std::lock_guard<std::mutex> guard(lineLock);
      if (lineReady) {
        lineReady = false;
        line = completeLine;
        ready = true;
      }
    }
    if (ready) {
      // Lines that do not match count too and are dropped. After a match lineReady is already
      // clear, so the caller fetches the sentence with copyLastLine or lastNMEA before reading on.
      ++count;
      silence.heard();
      if (strStartsWith(line.c_str(), pattern)) return true;
      continue;
    }

    if (silence.silent()) return false;
    // No idling while characters keep coming, so a queued burst is drained at full speed.
    if (gotChar) continue;
    if (externalReader)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else
      waitForInput(kIdleMs);
  }
  return false;
}

bool NMEA_GNSS::waitForSentenceWithTimeout(const char* pattern, uint16_t maxLines,
                                           bool externalReader, unsigned int timeoutMs)
{
  // The period is a tenth of the timeout but at least 10 ms: 2000 gives 200, 50 gives 10.
  unsigned int period = timeoutMs / 10;
  if (period < 10) period = 10;
  // The callable owns its copy of the pattern, so it does not depend on the caller's pointer
  // staying valid.
  std::string copy = pattern == nullptr ? std::string() : std::string(pattern);
  // Counted before the callable starts, so the destructor cannot miss a wait that is about to run.
  // The matching decrement comes after the wait's last use of the object.
  ++activeTimedWaits_;
  return KorvaIO::Util::Func::RunWithTimeout(
      [this, copy, maxLines, externalReader](const std::atomic<bool>& stop) {
        bool found = waitForSentenceImpl(copy.c_str(), maxLines, externalReader, &stop);
        --activeTimedWaits_;
        return found;
      },
      timeoutMs, period);
}

// Until lastFixMs is set it is 0, and the result is the whole clock reading in seconds. The next
// two behave alike.
float NMEA_GNSS::secondsSinceFix() { return (KorvaIO::Util::Time::NowMs() - lastFixMs) / 1000.0f; }
float NMEA_GNSS::secondsSinceTime() { return (KorvaIO::Util::Time::NowMs() - lastTimeMs) / 1000.0f; }
float NMEA_GNSS::secondsSinceDate() { return (KorvaIO::Util::Time::NowMs() - lastDateMs) / 1000.0f; }
void NMEA_GNSS::resetSentTime() { sentenceStartMs = KorvaIO::Util::Time::NowMs(); }

// XORs the characters after the leading '$' and appends the result as two hex digits: "$AB"
// becomes "$AB*03". The buffer needs four bytes free after the text.
void NMEA_GNSS::addChecksum(char* sentence)
{
  uint8_t sum = 0;
  std::size_t len = std::strlen(sentence);
  for (std::size_t i = 1; i < len; ++i) sum ^= static_cast<uint8_t>(sentence[i]);
  std::snprintf(sentence + len, 4, "*%02X", sum);
}

// Builds into a scratch buffer first: a float printed with %f can be very long, and the
// caller's buffer holds kBuildSize characters.
char* NMEA_GNSS::build(char* buffer, const char* talker, const char* sentence, char reference,
                       bool withoutLineEnd)
{
  // Under a locale with a decimal comma the probe prints "123,45". Commas separate NMEA fields, so
  // nothing is built then.
  char probe[16];
  std::snprintf(probe, sizeof(probe), "%6.2f", 123.45);
  if (std::strcmp(probe, "123.45") != 0) return nullptr;
  if (buffer == nullptr || talker == nullptr || sentence == nullptr) return nullptr;

  char out[1024];
  int n = std::snprintf(out, sizeof(out), "$%s%s,", talker, sentence);
  if (n < 0 || n >= static_cast<int>(sizeof(out))) return nullptr;
  char* p = out + n;
  std::size_t room = sizeof(out) - n;

  // Packs the clock as hhmmss.ss: 9:05:07 and 250 ms give 90507.25, printed as 090507.25. The date
  // packs as ddmmyy in the same way.
  const double time = utcHour * 10000.0 + utcMinute * 100.0 + utcSecond + utcMillisecond / 1000.0;
  const int date = dateDay * 10000 + dateMonth * 100 + dateYear;
  auto is = [&](const char* name) { return std::strcmp(sentence, name) == 0; };
  char hLat = latHemisphere, hLon = lonHemisphere;
  const double lat = asDecimal(latitudeNmea), lon = asDecimal(longitudeNmea);

  if (is("GGA")) {
    n = std::snprintf(p, room, "%09.2f,%09.4f,%c,%010.4f,%c,%d,%02d,%f,%f,M,%f,M,,", time,
                      lat, hLat, lon, hLon, fixQuality, satelliteCount, hdop,
                      altitude, geoidHeight);
  } else if (is("GLL")) {
    n = std::snprintf(p, room, "%09.4f,%c,%010.4f,%c,%09.2f,A", lat, hLat, lon, hLon, time);
  } else if (is("RMC")) {
    n = std::snprintf(p, room, "%09.2f,A,%09.4f,%c,%010.4f,%c,%f,%f,%06d,%f,%c", time,
                      lat, hLat, lon, hLon, speedKnots, courseDeg, date,
                      magVariation, magDirection);
  } else if (is("DBT")) {
    // The offset is taken off the stored depth in metres, and the first field gives it in feet:
    // 3.048 m is 10 feet.
    float d = get(36) - transducerDepthOffset;
    n = std::snprintf(p, room, "%f,f,%f,M,,,", d / 0.3048, d);
  } else if (is("HDM")) {
    n = std::snprintf(p, room, "%f,M", get(27));
  } else if (is("HDT")) {
    n = std::snprintf(p, room, "%f,T", get(30));
  } else if (is("MWV")) {
    // 'R' sends the apparent wind from slots 12 and 15; any other reference sends the true wind
    // from 16 and 22, marked 'T'.
    if (reference == 'R')
      n = std::snprintf(p, room, "%f,%c,%f,N,A", get(12), 'R', get(15));
    else
      n = std::snprintf(p, room, "%f,%c,%f,N,A", get(16), 'T', get(22));
  } else if (is("RMB")) {
    n = std::snprintf(p, room, ",,,,,,,,,,,%f,A", get(24));
  } else if (is("TXT")) {
    n = std::snprintf(p, room, "01,01,23,This is the text of the sample message");
  } else if (is("VHW")) {
    n = std::snprintf(p, room, "%f,T,%f,M,%f,N,%f,K", get(30), get(27), get(33), get(33) * 1.829);
  } else if (is("VPW")) {
    n = std::snprintf(p, room, "%f,N,,", get(23));
  } else if (is("WCV")) {
    n = std::snprintf(p, room, "%f,N,home", get(23));
  } else {
    // Sentence names without a branch above, GSA among them, cannot be built.
    return nullptr;
  }
  if (n < 0 || static_cast<std::size_t>(n) >= room) return nullptr;

  // A NUL hemisphere character would end the text early; the checksum covers what is there.
  addChecksum(out);
  if (!withoutLineEnd) std::strcat(out, "\r\n");
  // At most 127 characters, line end included, fit with the terminator. The caller's buffer is
  // written only after this check, so a null result leaves it untouched.
  if (std::strlen(out) >= static_cast<std::size_t>(kBuildSize)) return nullptr;
  std::strcpy(buffer, out);
  return buffer;
}
