// Sentence checking and parsing. Works in place on the line; every field access stops at the
// sentence's end, and no count or length is taken from the input.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "GNSS/NMEA_GNSS.hpp"
#include "Util/Time.hpp"

namespace {

// Bounds the list scans below, so a list without its null or "ZZ" end entry still cannot keep a
// loop running for ever.
constexpr int kListLimit = 1000;

bool fieldEnd(char c) { return c == ',' || c == '*' || c == '\0' || c == '\r' || c == '\n'; }

// Integer value of a field, clamped to int range (the input may hold any digits).
long toLong(const char* p)
{
  // strtol() stops at the first character that is not a digit, so "123519.25" gives 123519 and a
  // field with no leading number gives 0.
  long v = std::strtol(p, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return v;
}

float toFloat(const char* p)
{
  // strtod() also accepts "nan" and "inf". NaN becomes 0 and infinities are clamped like any
  // oversized value, so callers always get a finite number.
  double v = std::strtod(p, nullptr);
  if (std::isnan(v)) return 0.0f;
  if (v > FLT_MAX) return FLT_MAX;
  if (v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

// Walks the fields of one checked sentence; fields after its checksum mark do not exist.
class FieldWalker {
 public:
  // Starts on the sentence's first character, so the first next() steps over the address field, as
  // in "$GPGGA", and returns the first data field.
  FieldWalker(char* sentence, char* star) : p_(sentence), star_(star) {}
  // Moves to the next field; null once the sentence has no more.
  char* next()
  {
    // Null is sticky: after the last field each further call returns null again, so the parser can
    // keep calling next() on a short sentence and test only the result.
    if (p_ == nullptr) return nullptr;
    char* comma = p_;
    while (*comma != '\0' && *comma != ',' && comma < star_) ++comma;
    // Stops just after one comma and does not skip empty fields. For ",,5" it points at the second
    // comma, which emptyField() reports as empty, so field positions stay aligned.
    p_ = (*comma == ',' && comma < star_) ? comma + 1 : nullptr;
    return p_;
  }
  char* current() const { return p_; }

 private:
  char* p_;
  char* star_;
};

char firstChar(char* field, char fallback, bool (*empty)(char*))
{
  return empty(field) ? fallback : *field;
}

bool emptyField(char* p) { return p == nullptr || fieldEnd(*p); }

// Temperature with its unit field: 100000 when missing; Fahrenheit converted to Celsius.
float temperature(char* value, char* unit)
{
  // The missing marker must stay above the callers' limit of 1000 even after conversion: (100000 -
  // 32) / 1.8 is about 55538. Any unit other than 'C' counts as Fahrenheit, so 212 with 'F' gives
  // 100.
  float t = emptyField(value) ? 100000.0f : toFloat(value);
  char u = firstChar(unit, 'C', emptyField);
  if (u != 'C') t = (t - 32.0f) / 1.8f;
  return t;
}

// Metres per second to km/h to statute miles per hour to knots.
void toKnots(float& speed, char& unit)
{
  // The three steps form a chain, not alternatives: each rewrites the unit so that the next one
  // applies. 10 with 'M' becomes 36 'K', 22.5 'S', then 19.8 'N'. Any other unit leaves both
  // arguments unchanged.
  if (unit == 'M') {
    speed *= 3.6f;
    unit = 'K';
  }
  if (unit == 'K') {
    speed /= 1.6f;
    unit = 'S';
  }
  if (unit == 'S') {
    speed *= 0.88f;
    unit = 'N';
  }
}

}  // namespace

bool NMEA_GNSS::isEmpty(char* field) { return emptyField(field); }

uint8_t NMEA_GNSS::parseHex(char c)
{
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

const char* NMEA_GNSS::tokenOnList(char* text, const char** list)
{
  // Matches a prefix, since the text runs on past the name, and the first matching entry wins; an
  // entry that begins a longer one must therefore come after it. The result is the list's own
  // string, so its length tells the caller how far to advance.
  if (text == nullptr || list == nullptr) return nullptr;
  for (int i = 0; i < kListLimit && list[i] != nullptr; ++i) {
    const char* entry = list[i];
    if (entry[0] == 'Z' && entry[1] == 'Z') break;
    std::size_t n = std::strlen(entry);
    if (std::strncmp(text, entry, n) == 0) return entry;
  }
  return nullptr;
}

bool NMEA_GNSS::onList(char* sentence, const char** list)
{
  // check() fills sentenceId, which is then compared as a whole name. Because check() must return
  // true, only names found through parsedSentenceList can match here.
  if (!check(sentence)) return false;
  for (int i = 0; i < kListLimit && list != nullptr && list[i] != nullptr; ++i) {
    if (list[i][0] == 'Z' && list[i][1] == 'Z') break;
    if (std::strcmp(sentenceId, list[i]) == 0) return true;
  }
  return false;
}

bool NMEA_GNSS::check(char* sentence)
{
  // The score shows how far a sentence got: 1 for its start character, 3 with a good checksum, 13
  // with a known talker, then 33 for a known name or 73 for a parsed one. Only 73 returns true.
  // The ids are cleared first so that a rejected sentence leaves none from the one before.
  checkScore = 0;
  talkerId[0] = '\0';
  sentenceId[0] = '\0';
  if (sentence == nullptr || (sentence[0] != '$' && sentence[0] != '!')) return false;
  checkScore = 1;

  char* star = std::strrchr(sentence, '*');
  if (star == nullptr) {
    ++badChecksumCount;
    return false;
  }
  // Two checksum characters must follow; a line cut right after '*' is not checked further.
  if (star[1] == '\0' || star[2] == '\0') {
    ++badChecksumCount;
    return false;
  }
  const uint8_t expected = static_cast<uint8_t>(parseHex(star[1]) * 16 + parseHex(star[2]));
  uint8_t sum = 0;
  // The exclusive-or covers what lies between the start character and the last '*', without either
  // of them. For the ending "*47" the expected value is 4 * 16 + 7 = 71.
  for (char* p = sentence + 1; p < star; ++p) sum ^= static_cast<uint8_t>(*p);
  if (sum != expected) {
    ++badChecksumCount;
    return false;
  }
  checkScore += 2;

  char* text = sentence + 1;
  const char* talker = tokenOnList(text, talkerList);
  if (talker == nullptr) return false;
  std::strncpy(talkerId, talker, sizeof(talkerId) - 1);
  talkerId[sizeof(talkerId) - 1] = '\0';
  checkScore += 10;

  // Moves past the talker to the sentence name: with a talker entry "GP", "GPGGA,..." becomes
  // "GGA,...".
  text += std::strlen(talker);
  if (const char* name = tokenOnList(text, parsedSentenceList)) {
    std::strncpy(sentenceId, name, sizeof(sentenceId) - 1);
    sentenceId[sizeof(sentenceId) - 1] = '\0';
    checkScore += 60;
    return true;
  }
  // A name found only here is recorded and scored, but the false result keeps parseNMEA() from
  // reading its fields.
  if (const char* name = tokenOnList(text, knownSentenceList)) {
    std::strncpy(sentenceId, name, sizeof(sentenceId) - 1);
    sentenceId[sizeof(sentenceId) - 1] = '\0';
    checkScore += 20;
    return false;
  }
  // An unlisted name is still kept, cut to the size of sentenceId, although the sentence is
  // refused.
  parseStr(sentenceId, text, sizeof(sentenceId));
  return false;
}

char* NMEA_GNSS::parseStr(char* buffer, char* field, int size)
{
  // The size includes the terminator, so a longer field is cut to size - 1 characters. A null
  // field gives an empty string; a null buffer or a size below 1 is returned untouched.
  if (buffer == nullptr || size <= 0) return buffer;
  buffer[0] = '\0';
  if (field == nullptr) return buffer;
  char* end = std::strchr(field, ',');
  if (end == nullptr) end = std::strchr(field, '*');
  if (end == nullptr) end = field + std::strlen(field);
  std::size_t n = static_cast<std::size_t>(end - field);
  if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
  std::memcpy(buffer, field, n);
  buffer[n] = '\0';
  return buffer;
}

bool NMEA_GNSS::parseTime(char* field)
{
  if (isEmpty(field)) return false;
  // The digits are hhmmss: 123519 gives 12, then 3519 / 100 = 35, then 19.
  const long v = toLong(field);
  utcHour = static_cast<uint8_t>(v / 10000);
  utcMinute = static_cast<uint8_t>(v % 10000 / 100);
  utcSecond = static_cast<uint8_t>(v % 100);
  utcMillisecond = 0;
  for (char* p = field; !fieldEnd(*p); ++p) {
    if (*p == '.') {
      // Reads from the dot onwards, so ".25" gives 250. The two limits keep the result within 0 to
      // 999, and the negated comparison also catches NaN.
      double frac = std::strtod(p, nullptr) * 1000.0;
      if (!(frac >= 0.0)) frac = 0.0;
      if (frac > 999.0) frac = 999.0;
      utcMillisecond = static_cast<uint16_t>(frac);
      break;
    }
  }
  lastTimeMs = sentenceStartMs;
  return true;
}

bool NMEA_GNSS::parseFix(char* field)
{
  if (isEmpty(field)) return false;
  // The letter is stored even when it is neither 'A' nor 'V'; in that case hasFix keeps its value
  // and the result is false. 'V' clears hasFix but leaves lastFixMs at the last valid fix.
  statusChar = *field;
  if (*field == 'A') {
    hasFix = true;
    lastFixMs = sentenceStartMs;
    return true;
  }
  if (*field == 'V') {
    hasFix = false;
    return true;
  }
  return false;
}

bool NMEA_GNSS::parseAntenna(char* field)
{
  if (isEmpty(field)) return false;
  if (*field < '1' || *field > '3') return false;
  antennaStatus = static_cast<uint8_t>(*field - '0');
  return true;
}

bool NMEA_GNSS::parseCoord(char* field, float* degrees, float* nmea, int32_t* e7, char* hemisphere)
{
  // Works on two fields, the number and the hemisphere after it, and writes through the pointers
  // only once all checks have passed, so a rejected position leaves the old values. Each output
  // pointer may be null.
  if (isEmpty(field)) return false;
  char* dot = nullptr;
  char* p = field;
  for (; !fieldEnd(*p); ++p) {
    if (*p == '.') {
      dot = p;
      break;
    }
  }
  // At most six characters may stand before the dot. This bounds the degrees, and since the
  // minutes part stays within two digits, m * 10000000L fits even a 32-bit long.
  if (dot == nullptr || dot - field >= 7) return false;

  const long v = toLong(field);
  const long d = v / 100;
  const long m = v % 100;
  const float f = toFloat(dot);

  char* next = dot;
  while (!fieldEnd(*next)) ++next;
  if (*next != ',') return false;
  ++next;
  if (isEmpty(next)) return false;
  const char h = *next;
  if (h != 'N' && h != 'S' && h != 'E' && h != 'W') return false;

  // Degrees, whole minutes and the fraction of a minute are scaled to 1e-7 degree separately.
  // "4807.038" gives 48, 7 and 0.038, so 480000000 + 1166666 + 6333, about 481173000 or 48.1173
  // degrees.
  const float e7f = static_cast<float>(d) * 10000000.0f + static_cast<float>((m * 10000000L) / 60) +
                    f * 10000000.0f / 60.0f;
  if (!std::isfinite(e7f)) return false;
  const float whole = std::fabs(e7f) / 10000000.0f;
  const float limit = (h == 'N' || h == 'S') ? 90.0f : 180.0f;
  // The 2.0e9 bound keeps the cast to int32_t below within range.
  if (std::floor(whole) > limit || !(std::fabs(e7f) < 2.0e9f)) return false;

  int32_t e = static_cast<int32_t>(e7f);
  float deg = static_cast<float>(e) / 10000000.0f;
  if (h == 'S' || h == 'W') {
    e = -e;
    deg = -deg;
  }
  if (degrees != nullptr) *degrees = deg;
  // Keeps the field's degrees-and-minutes layout, 4807.038 in the example above, without the sign
  // that south and west give the other two outputs.
  if (nmea != nullptr) *nmea = f + static_cast<float>(d * 100 + m);
  if (e7 != nullptr) *e7 = e;
  if (hemisphere != nullptr) *hemisphere = h;
  return true;
}

bool NMEA_GNSS::parseNMEA(char* sentence)
{
  // The branches below read fields strictly in order, so even an unused field needs its next()
  // call. An empty or absent field generally leaves the stored value alone. A sentence that passes
  // check() but has no branch still returns true and updates the last-sentence data.
  if (!check(sentence)) return false;
  char* star = std::strrchr(sentence, '*');
  FieldWalker w(sentence, star);
  auto next = [&w]() { return w.next(); };
  auto present = [this](char* f) { return !isEmpty(f); };
  auto is = [this](const char* name) { return std::strcmp(sentenceId, name) == 0; };

  if (is("GGA")) {
    parseTime(next());
    char* lat = next();
    if (parseCoord(lat, &latitudeDeg, &latitudeNmea, &latitudeE7, &latHemisphere))
      newDataValue(1, latitudeDeg);
    // Steps over the hemisphere field, which parseCoord() has already read by looking ahead;
    // without this call the longitude would be taken from the wrong field.
    next();
    char* lon = next();
    if (parseCoord(lon, &longitudeDeg, &longitudeNmea, &longitudeE7, &lonHemisphere))
      newDataValue(2, longitudeDeg);
    next();
    char* f = next();
    if (present(f)) {
      long q = toLong(f);
      fixQuality = static_cast<uint8_t>(q);
      // Quality 0 clears the fix but keeps lastFixMs, which therefore still tells when the last
      // fix was seen.
      hasFix = q != 0;
      if (q != 0) lastFixMs = sentenceStartMs;
    }
    f = next();
    if (present(f)) satelliteCount = static_cast<uint8_t>(toLong(f));
    f = next();
    if (present(f)) {
      hdop = toFloat(f);
      newDataValue(0, hdop);
    }
    f = next();
    if (present(f)) altitude = toFloat(f);
    next();
    f = next();
    if (present(f)) geoidHeight = toFloat(f);
  } else if (is("RMC")) {
    parseTime(next());
    parseFix(next());
    char* lat = next();
    // The position is stored whatever status parseFix() found, so readers need hasFix to judge it.
    if (parseCoord(lat, &latitudeDeg, &latitudeNmea, &latitudeE7, &latHemisphere))
      newDataValue(1, latitudeDeg);
    next();
    char* lon = next();
    if (parseCoord(lon, &longitudeDeg, &longitudeNmea, &longitudeE7, &lonHemisphere))
      newDataValue(2, longitudeDeg);
    next();
    char* f = next();
    if (present(f)) {
      speedKnots = toFloat(f);
      newDataValue(5, speedKnots);
    }
    f = next();
    if (present(f)) {
      courseDeg = toFloat(f);
      newDataValue(6, courseDeg);
    }
    f = next();
    if (present(f)) {
      long v = toLong(f);
      // The digits are ddmmyy: 230394 gives day 23, month 3 and year 94.
      dateDay = static_cast<uint8_t>(v / 10000);
      dateMonth = static_cast<uint8_t>(v % 10000 / 100);
      dateYear = static_cast<uint8_t>(v % 100);
      lastDateMs = sentenceStartMs;
    }
  } else if (is("GLL")) {
    char* lat = next();
    if (parseCoord(lat, &latitudeDeg, &latitudeNmea, &latitudeE7, &latHemisphere))
      newDataValue(1, latitudeDeg);
    next();
    char* lon = next();
    if (parseCoord(lon, &longitudeDeg, &longitudeNmea, &longitudeE7, &lonHemisphere))
      newDataValue(2, longitudeDeg);
    next();
    parseTime(next());
    parseFix(next());
    char* f = next();
    modeChar = f == nullptr ? '*' : *f;
  } else if (is("GSA")) {
    char* f = next();
    modeChar = isEmpty(f) ? ',' : *f;
    f = next();
    if (present(f)) {
      long t = toLong(f);
      fixType3d = static_cast<uint8_t>(t);
      hasFix = t >= 2;
      if (t >= 2) lastFixMs = sentenceStartMs;
    }
    for (int i = 0; i < 12; ++i) {
      // Takes all twelve slots, filled or not, so that the dilution values after them line up.
      // Empty slots become 0 so that satellites of an earlier sentence do not linger.
      f = next();
      satellitePrn[i] = present(f) ? static_cast<uint8_t>(toLong(f)) : 0;
    }
    f = next();
    if (present(f)) pdop = toFloat(f);
    f = next();
    if (present(f)) {
      hdop = toFloat(f);
      newDataValue(0, hdop);
    }
    f = next();
    if (present(f)) vdop = toFloat(f);
  } else if (is("TOP")) {
    next();
    parseAntenna(next());
  } else if (is("TXT")) {
    char* f = next();
    if (present(f)) textTotal = static_cast<int>(toLong(f));
    f = next();
    if (present(f)) textNumber = static_cast<int>(toLong(f));
    f = next();
    if (present(f)) textIdentifier = static_cast<int>(toLong(f));
    f = next();
    if (present(f)) parseStr(textBody, f, 61);
  } else if (is("DBT")) {
    char* f = next();
    // The depth comes in feet, metres and fathoms, and each one present is reported as value 36 in
    // metres; 10 feet give 3.048 before the offset. With several present, the last one reported
    // stands.
    if (present(f)) newDataValue(36, toFloat(f) * 0.3048f + transducerDepthOffset);
    next();
    f = next();
    if (present(f)) newDataValue(36, toFloat(f) + transducerDepthOffset);
    next();
    f = next();
    if (present(f)) newDataValue(36, toFloat(f) * 6.0f * 0.3048f + transducerDepthOffset);
  } else if (is("HDM")) {
    char* f = next();
    if (present(f)) newDataValue(27, toFloat(f));
  } else if (is("HDT")) {
    char* f = next();
    if (present(f)) newDataValue(30, toFloat(f));
  } else if (is("MDA")) {
    char* f = next();
    // Inches of mercury and bar are both turned into pascals under the same value number: 30
    // inches give about 101592.
    if (present(f)) newDataValue(50, toFloat(f) * 3386.39f);
    next();
    f = next();
    if (present(f)) newDataValue(50, toFloat(f) * 100000.0f);
    next();
    char* airValue = next();
    char* airUnit = next();
    float air = temperature(airValue, airUnit);
    if (air < 1000.0f) newDataValue(47, air);
    char* waterValue = next();
    char* waterUnit = next();
    float water = temperature(waterValue, waterUnit);
    if (water < 1000.0f) newDataValue(48, water);
    f = next();
    if (present(f)) newDataValue(49, toFloat(f));
  } else if (is("MTW")) {
    char* value = next();
    char* unit = next();
    float water = temperature(value, unit);
    if (water < 1000.0f) newDataValue(48, water);
  } else if (is("MWV")) {
    char* f = next();
    float angle = present(f) ? toFloat(f) : 100000.0f;
    char reference = firstChar(next(), 'T', emptyField);
    f = next();
    float speed = present(f) ? toFloat(f) : 100000.0f;
    char unit = firstChar(next(), 'N', emptyField);
    char status = firstChar(next(), 'A', emptyField);
    toKnots(speed, unit);
    // Turns 0 to 360 into -180 to 180, so 270 becomes -90. A missing angle ends at 99640 and is
    // still stopped by the limit of 1000.
    if (angle > 180.0f) angle -= 360.0f;
    if (status == 'A') {
      if (reference == 'R') {
        if (angle < 1000.0f) newDataValue(12, angle);
        if (speed < 1000.0f) newDataValue(15, speed);
      } else {
        if (angle < 1000.0f) newDataValue(16, angle);
        if (speed < 1000.0f) newDataValue(22, speed);
      }
    }
  } else if (is("RMB")) {
    next();
    char* f = next();
    float error = present(f) ? toFloat(f) : 100000.0f;
    char direction = firstChar(next(), 'X', emptyField);
    // Without a direction the error has no sign and is not reported. 'L' makes it negative: 0.66
    // with 'L' gives -0.66.
    if (error < 10000.0f && direction != 'X') newDataValue(10, direction == 'L' ? -error : error);
    f = next();
    if (present(f)) parseStr(originWaypointId, f, sizeof(originWaypointId));
    f = next();
    if (present(f)) parseStr(destinationWaypointId, f, sizeof(destinationWaypointId));
    f = next();
    if (present(f)) {
      float deg = 0;
      // A present but unreadable waypoint position ends the parse with false. Values reported
      // before it stay reported, and the last-sentence data below is not updated.
      if (!parseCoord(f, &deg, nullptr, nullptr, nullptr)) return false;
      newDataValue(3, deg);
    }
    next();
    f = next();
    if (present(f)) {
      float deg = 0;
      if (!parseCoord(f, &deg, nullptr, nullptr, nullptr)) return false;
      newDataValue(4, deg);
    }
    next();
    f = next();
    if (present(f)) newDataValue(11, toFloat(f));
    f = next();
    if (present(f)) newDataValue(9, toFloat(f));
    f = next();
    if (present(f)) newDataValue(24, toFloat(f));
  } else if (is("VHW")) {
    char* f = next();
    if (present(f)) newDataValue(30, toFloat(f));
    next();
    f = next();
    if (present(f)) newDataValue(27, toFloat(f));
    next();
    f = next();
    if (present(f)) newDataValue(33, toFloat(f));
  } else if (is("VLW")) {
    char* f = next();
    if (present(f)) newDataValue(34, toFloat(f));
    next();
    f = next();
    if (present(f)) newDataValue(35, toFloat(f));
  } else if (is("VPW")) {
    char* f = next();
    float knots = present(f) ? toFloat(f) : 100000.0f;
    next();
    f = next();
    // The metres-per-second field, when present, replaces the knots read before it: 10 gives about
    // 19.44.
    if (present(f)) knots = toFloat(f) * 3600.0f / 1852.0f;
    if (knots < 1000.0f) newDataValue(23, knots);
  } else if (is("VWR")) {
    char* f = next();
    const bool haveAngle = present(f);
    float angle = haveAngle ? toFloat(f) : 1000.0f;
    char side = firstChar(next(), ' ', emptyField);
    if (side == 'L') angle = -angle;
    // haveAngle is needed besides the limit: for side 'L' the missing marker 1000 turns into
    // -1000, which would pass the comparison.
    if (haveAngle && angle < 1000.0f) newDataValue(12, angle);
    float speed = 0.0f;
    char unit = 'X';
    // Reads three pairs of speed and unit, and the last one present wins. 36 with 'K' comes out of
    // toKnots() as 19.8. With no unit at all, 'X' stays and nothing is reported.
    for (int i = 0; i < 3; ++i) {
      f = next();
      if (present(f)) speed = toFloat(f);
      f = next();
      if (present(f)) unit = *f;
    }
    toKnots(speed, unit);
    if (unit == 'N') newDataValue(15, speed);
  } else if (is("WCV")) {
    char* f = next();
    if (present(f)) newDataValue(24, toFloat(f));
  } else if (is("XTE")) {
    next();
    next();
    char* f = next();
    float error = present(f) ? toFloat(f) : 100000.0f;
    char direction = firstChar(next(), 'X', emptyField);
    if (error < 10000.0f && direction != 'X') newDataValue(10, direction == 'L' ? -error : error);
  }

  // Copies as many bytes as the destination holds, so talkerId and sentenceId must be at least as
  // large as their counterparts.
  std::memcpy(lastTalkerId, talkerId, sizeof(lastTalkerId));
  std::memcpy(lastSentenceId, sentenceId, sizeof(lastSentenceId));
  lastUpdateMs = KorvaIO::Util::Time::NowMs();
  return true;
}
