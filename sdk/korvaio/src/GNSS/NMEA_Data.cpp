// The engine's table of navigation values: latest and smoothed values, angles smoothed through
// their sine and cosine, optional sample histories.
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "GNSS/NMEA_GNSS.hpp"
#include "Util/Time.hpp"

namespace {

constexpr float kRadToDeg = 57.29578f;

// Slot indexes come from callers unchecked, so methods test them here: a bad index is ignored on
// writing and reads as 0.
bool validSlot(nmea_index_t idx) { return idx >= 0 && idx < NMEA_GNSS::kSlots; }

}  // namespace

// Resets only label and kind in the loop, so stored values, histories and response times survive a
// second call. The gaps in the numbering are deliberate: a slot of kind 11 or 12 uses the next two
// slots for its sine and cosine, so after COG in 6, slots 7 and 8 must stay free.
void NMEA_GNSS::data_init()
{
  for (auto& slot : dataTable) {
    slot.label = "NUL";
    slot.kind = 0;
  }
  initDataValue(0, "HDOP", nullptr, nullptr, 0, 0);
  initDataValue(1, "Lat", "%9.4f", "DDD.dddd", 0, 2);
  initDataValue(2, "Lon", "%9.4f", "DDD.dddd", 0, 2);
  initDataValue(3, "WP Lat", "%9.4f", "DDD.dddd", 0, 2);
  initDataValue(4, "WP Lon", "%9.4f", "DDD.dddd", 0, 2);
  initDataValue(5, "SOG", "%6.2f", "knots", 0, 0);
  initDataValue(6, "COG", "%6.0f", "Deg True", 0, 11);
  initDataValue(9, "WP COG", "%6.0f", "Deg True", 0, 1);
  initDataValue(10, "XTE", "%6.2f", "NM", 0, 0);
  initDataValue(11, "WP Dist", "%6.2f", "NM", 0, 0);
  initDataValue(12, "AWA", "%6.0f", "Degrees", 0, 12);
  initDataValue(15, "AWS", "%6.1f", "knots", 0, 0);
  initDataValue(16, "TWA", "%6.0f", "Degrees", 0, 12);
  initDataValue(19, "TWD", "%6.0f", "Deg True", 0, 11);
  initDataValue(22, "TWS", "%6.1f", "knots", 0, 0);
  initDataValue(23, "VMG", "%6.2f", "knots", 0, 0);
  initDataValue(24, "WP VMG", "%6.2f", "knots", 0, 0);
  initDataValue(25, "Heel", "%6.0f", "Deg Stbd", 0, 2);
  initDataValue(26, "Pitch", "%6.0f", "Deg Bow Up", 0, 2);
  initDataValue(27, "HDG", "%6.0f", "Deg Mag", 0, 11);
  initDataValue(30, "HDG", "%6.0f", "Deg True", 0, 11);
  initDataValue(33, "VTW", "%6.2f", "knots", 0, 0);
  initDataValue(34, "Log", "%6.0f", "NM", 0, 0);
  initDataValue(35, "Trip", "%6.2f", "NM", 0, 0);
  initDataValue(36, "Depth", "%6.1f", "m", 0, 0);
  initDataValue(37, "Motor 1", "%6.0f", "RPM", 0, 0);
  initDataValue(38, "Temp 1", "%6.0f", "Deg C", 0, 0);
  initDataValue(39, "Oil 1", "%6.0f", "kPa", 0, 0);
  initDataValue(40, "Motor 1", "%6.2f", "Volts", 0, 0);
  initDataValue(41, "Motor 1", "%6.1f", "Amps", 0, 0);
  initDataValue(42, "Motor 2", "%6.0f", "RPM", 0, 0);
  initDataValue(43, "Temp 2", "%6.0f", "Deg C", 0, 0);
  initDataValue(44, "Oil 2", "%6.0f", "kPa", 0, 0);
  initDataValue(45, "Motor 2", "%6.2f", "Volts", 0, 0);
  initDataValue(46, "Motor 2", "%6.1f", "Amps", 0, 0);
  initDataValue(47, "Air", "%6.1f", "Deg C", 0, 0);
  initDataValue(48, "Water", "%6.1f", "Deg C", 0, 0);
  initDataValue(49, "Humidity", "%6.0f", "% RH", 0, 0);
  initDataValue(50, "Barometer", "%6.0f", "Pa", 0, 0);
}

// A null text or a responseMs of 0 means keep what the slot has, while kind is overwritten on each
// call. The table set up by data_init passes 0 throughout and so keeps the response time set
// earlier, 1000 ms from the constructor.
void NMEA_GNSS::initDataValue(nmea_index_t idx, const char* label, const char* format,
                              const char* unit, unsigned long responseMs, nmea_value_type_t kind)
{
  if (!validSlot(idx)) return;
  DataValue& slot = dataTable[idx];
  if (label != nullptr) slot.label = label;
  if (format != nullptr) slot.format = format;
  if (unit != nullptr) slot.unit = unit;
  if (responseMs != 0) slot.responseMs = static_cast<uint16_t>(responseMs);
  slot.kind = kind;
  // Kinds 10 to 19 span three slots: the angle, then its sine, then its cosine. The two companions
  // get kind 0 so that they are averaged as plain numbers.
  if (kind >= 10 && kind <= 19) {
    if (validSlot(idx + 1)) dataTable[idx + 1].kind = 0;
    if (validSlot(idx + 2)) dataTable[idx + 2].kind = 0;
  }
}

void NMEA_GNSS::newDataValue(nmea_index_t idx, float value) { newDataValueAt(idx, value, KorvaIO::Util::Time::NowMs()); }

// Stores the value, blends it into the smoothed one and, when due, adds a history sample. For a
// compound angle it first calls itself for the two companion slots, with the same nowMs so that
// one reading carries one time.
void NMEA_GNSS::newDataValueAt(nmea_index_t idx, float value, int64_t nowMs)
{
  if (!validSlot(idx)) return;
  DataValue& slot = dataTable[idx];
  slot.latestValue = value;
  // The companions must be updated before the angle is rebuilt from them below. Averaging degrees
  // directly would fail at north: 350 and 10 would give 180, while their sines cancel to 0 and
  // their cosines stay near 0.98, which gives 0.
  if (isCompoundAngle(idx)) {
    newDataValueAt(idx + 1, std::sin(value / kRadToDeg), nowMs);
    newDataValueAt(idx + 2, std::cos(value / kRadToDeg), nowMs);
  }

  // A wall clock set back since the last value leaves no time between them to weigh: the new
  // value is taken whole, as after a long gap, rather than ignored until the clock catches up.
  float w = 1.0f;
  // The weight of the new value is the time since the last one divided by responseMs: after 250 ms
  // with a response of 1000 ms, w is 0.25 and the old smoothed value keeps 0.75. From responseMs
  // onwards the new value replaces the old one.
  if (slot.responseMs != 0 && nowMs >= slot.updatedAtMs)
    w = static_cast<float>(nowMs - slot.updatedAtMs) / slot.responseMs;
  if (!(w < 1.0f)) w = 1.0f;
  slot.smoothedValue = (1.0f - w) * slot.smoothedValue + w * value;

  // For these kinds the average of degrees made above is discarded and replaced by the angle of
  // the smoothed sine and cosine: kind 11 as 0 to 360, kind 12 as -180 to 180.
  if (slot.kind == 11 && validSlot(idx + 2))
    slot.smoothedValue = compassAngle(dataTable[idx + 1].smoothedValue, dataTable[idx + 2].smoothedValue);
  else if (slot.kind == 12 && validSlot(idx + 2))
    slot.smoothedValue = boatAngle(dataTable[idx + 1].smoothedValue, dataTable[idx + 2].smoothedValue);
  // These kinds are not smoothed, so getSmoothed returns the same as get for them.
  if (slot.kind == 1 || slot.kind == 2 || slot.kind == 20 || slot.kind == 30)
    slot.smoothedValue = slot.latestValue;
  slot.updatedAtMs = nowMs;

  History* h = slot.history.get();
  if (h == nullptr || h->sampleCount == 0) return;
  // Likewise a sample is due when the clock went back past the last one: the history would
  // otherwise stop until the clock had caught up again.
  const int64_t elapsedS = (nowMs - h->lastSampleMs) / 1000;
  // A lastSampleMs of 0 marks an empty history, whose first sample is stored at once.
  if (elapsedS < h->intervalS && nowMs >= h->lastSampleMs && h->lastSampleMs != 0) return;
  // Samples stay in time order, oldest at index 0, so each new one shifts the array and drops the
  // oldest.
  for (uint32_t i = 1; i < h->sampleCount; ++i) h->samples[i - 1] = h->samples[i];
  double sample = static_cast<double>(h->scale) * (slot.smoothedValue - h->offset);
  int64_t whole = 0;
  // NaN and infinity are stored as 0. The limits keep the conversion to an integer defined, and
  // the fraction is cut off: with scale 10 and offset 0, 12.34 is stored as 123.
  if (std::isfinite(sample)) {
    const double lim = static_cast<double>(std::numeric_limits<int32_t>::max());
    whole = static_cast<int64_t>(sample > lim ? lim : (sample < -lim ? -lim : sample));
  }
  h->samples[h->sampleCount - 1] = static_cast<int16_t>(static_cast<uint16_t>(whole & 0xFFFF));
  h->lastSampleMs = nowMs;
}

float NMEA_GNSS::get(nmea_index_t idx) { return validSlot(idx) ? dataTable[idx].latestValue : 0.0f; }

float NMEA_GNSS::getSmoothed(nmea_index_t idx)
{
  return validSlot(idx) ? dataTable[idx].smoothedValue : 0.0f;
}

bool NMEA_GNSS::isCompoundAngle(nmea_index_t idx)
{
  return validSlot(idx) && dataTable[idx].kind >= 10 && dataTable[idx].kind <= 19;
}

// Gives a slot a zero-filled history of at least 10 samples. The old history is removed first, so
// a failed allocation returns null and leaves the slot without one. The slot owns the result,
// which is valid until removeHistory or the next initHistory for that slot. A scale that is not
// positive, or an interval of 0, keeps the default of 1.
NMEA_GNSS::History* NMEA_GNSS::initHistory(nmea_index_t idx, float scale, float offset,
                                           unsigned int intervalS, unsigned int count)
{
  if (!validSlot(idx)) return nullptr;
  if (count < 10) count = 10;
  removeHistory(idx);
  std::unique_ptr<History> h(new (std::nothrow) History());
  if (!h) return nullptr;
  h->samples.reset(new (std::nothrow) int16_t[count]());
  if (!h->samples) return nullptr;
  h->sampleCount = count;
  if (scale > 0) h->scale = scale;
  h->offset = offset;
  if (intervalS != 0) h->intervalS = static_cast<uint16_t>(intervalS > 65535 ? 65535 : intervalS);
  h->lastSampleMs = 0;
  dataTable[idx].history = std::move(h);
  return dataTable[idx].history.get();
}

void NMEA_GNSS::removeHistory(nmea_index_t idx)
{
  if (!validSlot(idx)) return;
  dataTable[idx].history.reset();
}

// Turns a sine and cosine into degrees from -180 to 180. Arcsine is imprecise near 90 degrees and
// arccosine near 0 and 180, so the cosine picks the sector and the better-conditioned function
// supplies the angle.
float NMEA_GNSS::boatAngle(float s, float c)
{
  if (!(s >= -1.0f)) s = -1.0f;  // NaN and below -1
  if (s > 1.0f) s = 1.0f;
  if (!(c >= -1.0f)) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  float b = std::asin(s) * kRadToDeg;
  while (b > 90.0f) b -= 180.0f;
  while (b < -90.0f) b += 180.0f;
  float d = std::acos(c) * kRadToDeg;
  while (d > 180.0f) d -= 180.0f;
  while (d < 0.0f) d += 180.0f;
  if (d < 45.0f) return b;
  // Behind the beam the arcsine is mirrored: s = 0.5 and c = -0.866 give b = 30 and d = 150, so
  // the result is 180 - 30 = 150; with s = -0.5 it is -150.
  if (d > 135.0f) return b > 0 ? 180.0f - b : -180.0f - b;
  // Near the beam the arccosine gives the size and the arcsine only the sign.
  return b < 0 ? -d : d;
}

// Same angle as boatAngle, moved to the compass range: -90 becomes 270.
float NMEA_GNSS::compassAngle(float s, float c)
{
  float a = boatAngle(s, c);
  if (std::isfinite(a) && a < 5000.0f) {
    while (a < 0.0f) a += 360.0f;
    while (a > 360.0f) a -= 360.0f;
  }
  return a;
}

void NMEA_GNSS::showDataValue(nmea_index_t, int) { throw std::runtime_error("Not implemented"); }
