// Sentence checking and parsing over real-world sentences, and the data table.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "nmea_test_support.hpp"

namespace {

// Sentences go through the engine as writable, terminated copies, and the tests then read its
// public fields or its numbered data slots. A table of single sentences, each on a fresh engine,
// covers acceptance, score and parsed fields; further tests feed several sentences to one engine
// to show what a later one keeps or clears. The data tests skip parsing and store values with
// explicit times in milliseconds, so smoothing and history intervals come out the same on every
// run.
bool parse(NMEA_GNSS& e, const std::string& s)
{
  auto b = buf(s);
  return e.parseNMEA(b.data());
}

}  // namespace

TEST(NmeaParse, SentenceTable)
{
  struct Case {
    const char* name;
    std::string sentence;
    bool accepted;
    // The score grows with the checks passed: 0 for a wrong start, 1 for a failed checksum, 3 for
    // a talker not accepted, 13 for an unknown sentence, 33 for one that is known but not parsed,
    // and 73 for an accepted one.
    int score;
    std::function<void(const NMEA_GNSS&)> expect;
  };
  const std::vector<Case> cases = {
      {"GGA with fix", nmea("GPGGA,123519.25,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), true, 73,
       [](const NMEA_GNSS& e) {
         EXPECT_EQ(e.utcHour, 12);
         EXPECT_EQ(e.utcMinute, 35);
         EXPECT_EQ(e.utcSecond, 19);
         // The fraction .25 of the seconds field becomes 250 milliseconds.
         EXPECT_EQ(e.utcMillisecond, 250);
         EXPECT_NEAR(e.latitudeDeg, 48.1173, 1e-4);
         EXPECT_EQ(e.latHemisphere, 'N');
         EXPECT_NEAR(e.longitudeDeg, 11.5167, 1e-4);
         EXPECT_NEAR(e.latitudeNmea, 4807.038, 1e-3);
         // Near 4.8e8 neighbouring single-precision values lie 32 apart, so the tolerance allows
         // two such steps.
         EXPECT_NEAR(e.latitudeE7, 481173000, 64);  // single-precision sum, truncated
         EXPECT_EQ(e.fixQuality, 1);
         EXPECT_TRUE(e.hasFix);
         EXPECT_EQ(e.satelliteCount, 8);
         EXPECT_FLOAT_EQ(e.hdop, 0.9f);
         EXPECT_FLOAT_EQ(e.altitude, 545.4f);
         EXPECT_FLOAT_EQ(e.geoidHeight, 46.9f);
         EXPECT_STREQ(e.lastSentenceId, "GGA");
         EXPECT_STREQ(e.lastTalkerId, "GP");
       }},
      {"GGA without fix, empty fields", nmea("GPGGA,235959.00,,,,,0,00,99.99,,,,,,"), true, 73,
       [](const NMEA_GNSS& e) {
         EXPECT_FALSE(e.hasFix);
         EXPECT_EQ(e.fixQuality, 0);
         // An empty hemisphere field leaves the character at zero, while the time in the same
         // sentence is still taken.
         EXPECT_EQ(e.latHemisphere, 0);
         EXPECT_EQ(e.utcHour, 23);
       }},
      {"southern and western", nmea("GNRMC,081836.00,A,3352.1234,S,15112.5678,W,0.50,54.7,191194,,,A"), true, 73,
       [](const NMEA_GNSS& e) {
         EXPECT_LT(e.latitudeDeg, 0);
         EXPECT_LT(e.latitudeE7, 0);
         // Only the values in degrees carry the sign; the raw ddmm.mmmm value stays positive and
         // needs the hemisphere letter beside it.
         EXPECT_GT(e.latitudeNmea, 0);
         // 3352.1234 S is 33 degrees and 52.1234 minutes, so about -33.8687.
         EXPECT_NEAR(e.latitudeDeg, -(33 + 52.1234 / 60), 1e-4);
         EXPECT_NEAR(e.longitudeDeg, -(151 + 12.5678 / 60), 1e-4);
         EXPECT_EQ(e.lonHemisphere, 'W');
         EXPECT_FLOAT_EQ(e.speedKnots, 0.5f);
         EXPECT_FLOAT_EQ(e.courseDeg, 54.7f);
         EXPECT_STREQ(e.lastTalkerId, "GN");
       }},
      {"leap-day date", nmea("GPRMC,000000.00,A,6010.1914,N,02456.3027,E,0.0,0.0,290224,,,A"), true, 73,
       [](const NMEA_GNSS& e) {
         // The date field is ddmmyy, so 290224 is 29 February, and the year is kept as the two
         // digits 24.
         EXPECT_EQ(e.dateDay, 29);
         EXPECT_EQ(e.dateMonth, 2);
         EXPECT_EQ(e.dateYear, 24);
         EXPECT_EQ(e.statusChar, 'A');
       }},
      {"RMC void", nmea("GPRMC,120000.00,V,,,,,,,010100,,,N"), true, 73,
       [](const NMEA_GNSS& e) {
         EXPECT_FALSE(e.hasFix);
         EXPECT_EQ(e.statusChar, 'V');
       }},
      {"GLL ending after status", nmea("GPGLL,4916.45,N,12311.12,W,225444,A"), true, 73,
       [](const NMEA_GNSS& e) {
         EXPECT_NEAR(e.longitudeDeg, -(123 + 11.12 / 60), 1e-4);
         EXPECT_EQ(e.statusChar, 'A');
         // This GLL has no mode field, so the character found in its place is the star that opens
         // the checksum.
         EXPECT_EQ(e.modeChar, '*');
         EXPECT_EQ(e.utcHour, 22);
       }},
      {"GSA with satellites", nmea("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"), true, 73,
       [](const NMEA_GNSS& e) {
         EXPECT_EQ(e.modeChar, 'A');
         EXPECT_EQ(e.fixType3d, 3);
         EXPECT_TRUE(e.hasFix);
         // An empty satellite field keeps its place as 0, so the index in the array is the
         // position in the sentence.
         const uint8_t prn[12] = {4, 5, 0, 9, 12, 0, 0, 24, 0, 0, 0, 0};
         for (int i = 0; i < 12; ++i) EXPECT_EQ(e.satellitePrn[i], prn[i]) << i;
         EXPECT_FLOAT_EQ(e.pdop, 2.5f);
         EXPECT_FLOAT_EQ(e.hdop, 1.3f);
         EXPECT_FLOAT_EQ(e.vdop, 2.1f);
       }},
      {"GSA fix type 1", nmea("GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99"), true, 73,
       [](const NMEA_GNSS& e) { EXPECT_FALSE(e.hasFix); }},
      {"talker GL is not accepted", nmea("GLGSA,A,3,65,66,,,,,,,,,,,1.0,0.8,0.6"), false, 3, nullptr},
      {"bad checksum", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48\r\n", false, 1, nullptr},
      {"lowercase checksum", "$GPGGA,123519.25,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*6e\r\n", false, 1,
       nullptr},
      {"no checksum", "$GPGLL,4916.45,N,12311.12,W,225444,A\r\n", false, 1, nullptr},
      {"cut after star", "$GPGLL,4916.45,N*", false, 1, nullptr},
      {"wrong start", "GPGLL,4916.45,N,12311.12,W,225444,A*1D\r\n", false, 0, nullptr},
      {"known, not parsed", nmea("GPGSV,1,1,04,04,45,120,40,05,30,200,38,09,60,300,42,12,15,045,30"), false, 33,
       nullptr},
      {"receiver reply", "$PMTK001,185,3*3C\r\n", false, 13,
       [](const NMEA_GNSS& e) {
         // These two fields are filled even though the sentence is refused: the single letter P
         // counts as the talker and the rest as the sentence name.
         EXPECT_STREQ(e.talkerId, "P");
         EXPECT_STREQ(e.sentenceId, "MTK001");
       }},
      {"antenna of talker PG", nmea("PGTOP,11,3"), true, 73,
       [](const NMEA_GNSS& e) { EXPECT_EQ(e.antennaStatus, 3); }},
      {"text", nmea("GPTXT,01,01,02,ANTSTATUS=OK"), true, 73,
       [](const NMEA_GNSS& e) {
         EXPECT_STREQ(e.textBody, "ANTSTATUS=OK");
         EXPECT_EQ(e.textIdentifier, 2);
       }},
  };
  for (const auto& c : cases) {
    TestEngine e;
    auto b = buf(c.sentence);
    // check() and parseNMEA() run on the same buffer and must agree, which also requires that the
    // first leaves the line usable for the second.
    EXPECT_EQ(e.check(b.data()), c.accepted) << c.name;
    EXPECT_EQ(e.checkScore, c.score) << c.name;
    EXPECT_EQ(e.parseNMEA(b.data()), c.accepted) << c.name;
    // The string built from the buffer stops at the first zero byte, so a terminator left behind
    // between fields would show up here as a shortened line.
    EXPECT_EQ(std::string(b.data()), c.sentence) << c.name << ": parsing must not change the line";
    // A score of 1 is a checksum failure, counted once by check() and once by parseNMEA().
    EXPECT_EQ(e.badChecksumCount, c.score == 1 ? 2u : 0u) << c.name;  // counted by both calls
    // Rows with nullptr hold an empty function and have no fields to verify.
    if (c.expect) c.expect(e);
  }
}

TEST(NmeaParse, RejectedInputLeavesFixUntouched)
{
  TestEngine e;
  ASSERT_TRUE(parse(e, nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")));
  const float lat = e.latitudeDeg;
  // Over 90 degrees: the position and slot stay, the rest is parsed.
  ASSERT_TRUE(parse(e, nmea("GPGGA,130000,9100.0000,N,01131.000,E,1,09,0.9,545.4,M,46.9,M,,")));
  // 9100.0000 means 91 degrees, which is out of range, so latitude keeps the value of the first
  // sentence although the satellite count moves on to 9.
  EXPECT_EQ(e.latitudeDeg, lat);
  EXPECT_FLOAT_EQ(e.get(1), lat);
  EXPECT_EQ(e.satelliteCount, 9);
  // Coordinate without '.', one with an overlong integer part, one with an unknown hemisphere.
  for (const char* body : {"GPGLL,4916,N,12311.12,W,225444,A", "GPGLL,1234567.0,N,12311.12,W,225444,A",
                           "GPGLL,4916.45,X,12311.12,W,225444,A"}) {
    // The sentence itself is accepted; only its position is left out.
    ASSERT_TRUE(parse(e, nmea(body)));
    EXPECT_EQ(e.latitudeDeg, lat) << body;
  }
  // A bad checksum changes nothing.
  EXPECT_FALSE(parse(e, "$GPGGA,000000,0000.000,S,00000.000,W,0,00,,,M,,M,,*00\r\n"));
  // The refused GGA has quality 0 and hour 0, so taking any of it would clear the fix or change
  // the hour checked next.
  EXPECT_TRUE(e.hasFix);
  EXPECT_EQ(e.utcHour, 22);  // the last accepted GLL
}

TEST(NmeaParse, GgaQualityZeroClearsFix)
{
  TestEngine e;
  // Fix type 2 is enough to set the fix flag.
  ASSERT_TRUE(parse(e, nmea("GPGSA,A,2,04,05,09,,,,,,,,,,2.5,1.3,2.1")));
  EXPECT_TRUE(e.hasFix);
  // The position fields are filled in, yet quality 0 decides and takes back the fix that the GSA
  // gave.
  ASSERT_TRUE(parse(e, nmea("GPGGA,123519,4807.038,N,01131.000,E,0,00,,,M,,M,,")));
  EXPECT_FALSE(e.hasFix);
}

TEST(NmeaParse, MarineSentencesFillTheTable)
{
  TestEngine e;
  e.transducerDepthOffset = 0.5f;
  ASSERT_TRUE(parse(e, nmea("IIDBT,,f,12.3,M,,F")));
  // The transducer offset is added to the depth in metres: 12.3 + 0.5 = 12.8.
  EXPECT_FLOAT_EQ(e.get(36), 12.8f);
  ASSERT_TRUE(parse(e, nmea("IIHDT,274.1,T")));
  EXPECT_FLOAT_EQ(e.get(30), 274.1f);
  ASSERT_TRUE(parse(e, nmea("WIMWV,270.0,R,10.0,M,A")));  // m/s -> knots, angle into -180..180
  // Angles above 180 wrap to the negative side: 270 - 360 = -90.
  EXPECT_FLOAT_EQ(e.get(12), -90.0f);
  // The factors give 10 * 3.6 = 36, then 36 / 1.6 = 22.5 and 22.5 * 0.88 = 19.8.
  EXPECT_NEAR(e.get(15), 10 * 3.6 / 1.6 * 0.88, 1e-4);
  ASSERT_TRUE(parse(e, nmea("WIMWV,045.0,T,12.5,N,V")));  // status V: nothing stored
  // Slot 16 has not been written before, so it still reads its starting value.
  EXPECT_FLOAT_EQ(e.get(16), 0.0f);
  ASSERT_TRUE(parse(e, nmea("IIMTW,59.0,F")));
  // Fahrenheit is converted to Celsius: (59 - 32) * 5 / 9 = 15.
  EXPECT_NEAR(e.get(48), 15.0, 1e-4);
  ASSERT_TRUE(parse(e, nmea("IIMDA,29.92,I,1.013,B,21.5,C,,C,65.0,,,,,,,,,,,")));
  // The pressure comes from the bar field, 1.013 * 100000 = 101300; the 29.92 inches would give
  // about 101321, outside the tolerance.
  EXPECT_NEAR(e.get(50), 101300.0f, 0.1);
  EXPECT_FLOAT_EQ(e.get(47), 21.5f);
  EXPECT_FLOAT_EQ(e.get(49), 65.0f);
  ASSERT_TRUE(parse(e, nmea("IIVWR,30.0,L,5.0,N,,,,")));
  // L marks wind from the left, which is stored as a negative angle.
  EXPECT_FLOAT_EQ(e.get(12), -30.0f);
  EXPECT_FLOAT_EQ(e.get(15), 5.0f);
  ASSERT_TRUE(parse(e, nmea("IIVWR,,L,,,,,,")));  // empty angle is not a value
  // Treating the empty field as 0 would have replaced the -30 stored by the sentence before.
  EXPECT_FLOAT_EQ(e.get(12), -30.0f);
  ASSERT_TRUE(parse(e, nmea("GPRMB,A,0.66,L,003,004,4917.24,N,12309.57,W,001.3,052.5,000.5,V")));
  // The direction letter L turns the cross-track error negative.
  EXPECT_FLOAT_EQ(e.get(10), -0.66f);
  EXPECT_STREQ(e.originWaypointId, "003");
  EXPECT_STREQ(e.destinationWaypointId, "004");
  EXPECT_NEAR(e.get(4), -(123 + 9.57 / 60), 1e-4);
  EXPECT_FLOAT_EQ(e.get(11), 1.3f);
  EXPECT_FLOAT_EQ(e.get(9), 52.5f);
  EXPECT_FLOAT_EQ(e.get(24), 0.5f);
  // An unknown hemisphere refuses the whole RMB, unlike GLL, where the sentence is accepted and
  // only the position is skipped.
  EXPECT_FALSE(parse(e, nmea("GPRMB,A,0.66,L,003,004,4917.24,Q,12309.57,W,001.3,052.5,000.5,V")));
  ASSERT_TRUE(parse(e, nmea("IIVPW,,N,2.0,M")));
  // With the knots field empty, the speed in metres per second is converted: 2.0 * 3600 / 1852 is
  // about 3.89 knots.
  EXPECT_NEAR(e.get(23), 2.0 * 3600 / 1852, 1e-4);
  ASSERT_TRUE(parse(e, nmea("IIVLW,1234.5,N,12.3,N")));
  EXPECT_FLOAT_EQ(e.get(34), 1234.5f);
  EXPECT_FLOAT_EQ(e.get(35), 12.3f);
}

TEST(NmeaData, SmoothingAndAngles)
{
  TestEngine e;
  EXPECT_EQ(e.get(1), 0.0f);
  e.newDataValue(1, 48.1f);
  EXPECT_FLOAT_EQ(e.get(1), 48.1f);
  // The first value of a slot is taken whole, not blended with the initial 0.
  EXPECT_FLOAT_EQ(e.getSmoothed(1), 48.1f);

  // Plain value, response 1000 ms: half way after 500 ms, replaced after 2 s.
  e.newDataValueAt(5, 10.0f, 100000);
  e.newDataValueAt(5, 20.0f, 100500);
  // Half of the 1000 ms response time has passed, so half of the step counts: 10 + (20 - 10) * 0.5
  // = 15.
  EXPECT_FLOAT_EQ(e.getSmoothed(5), 15.0f);
  e.newDataValueAt(5, 40.0f, 102500);
  // The gap of 2000 ms is longer than the response time, so nothing of the old value remains.
  EXPECT_FLOAT_EQ(e.getSmoothed(5), 40.0f);
  // A wall clock set back: the value is taken, not ignored until the clock catches up.
  e.newDataValueAt(5, 60.0f, 102500 - 3600000);
  EXPECT_FLOAT_EQ(e.getSmoothed(5), 60.0f);
  e.newDataValueAt(5, 80.0f, 102500 - 3600000 + 500);
  // Smoothing goes on from the set-back time: 60 + (80 - 60) * 0.5 = 70.
  EXPECT_FLOAT_EQ(e.getSmoothed(5), 70.0f);

  // Course across north smooths through north, never through south.
  e.newDataValueAt(6, 350.0f, 200000);
  e.newDataValueAt(6, 10.0f, 200500);
  const float course = e.getSmoothed(6);
  EXPECT_TRUE(course > 340.0f || course < 20.0f) << course;
  // A result just below 360 is as good as one just above 0; remainder() folds 359.5 to -0.5, so
  // both pass.
  EXPECT_NEAR(std::fabs(std::remainder(course, 360.0f)), 0.0f, 1.0f);
  // Slots 7 and 8 hold the sine and cosine of the latest course, unsmoothed; 57.29578 is the
  // number of degrees in a radian.
  EXPECT_FLOAT_EQ(e.get(7), std::sin(10.0f / 57.29578f));
  EXPECT_FLOAT_EQ(e.get(8), std::cos(10.0f / 57.29578f));

  for (float a : {-170.0f, 170.0f, 90.0f, -90.0f, 179.0f}) {
    // The times follow the angle, so they jump both ways, from 298300 to 301700 and back to
    // 300900, and the range must hold for forward and backward steps.
    e.newDataValueAt(12, a, 300000 + static_cast<int64_t>(a) * 10);
    EXPECT_GE(e.getSmoothed(12), -180.0f);
    EXPECT_LE(e.getSmoothed(12), 180.0f);
    // The same negative inputs go into a slot whose smoothed value has to stay within 0 to 360.
    e.newDataValueAt(27, a, 300000 + static_cast<int64_t>(a) * 10);
    EXPECT_GE(e.getSmoothed(27), 0.0f);
    EXPECT_LE(e.getSmoothed(27), 360.0f);
  }

  const float d = 57.29578f;
  EXPECT_NEAR(e.boatAngle(std::sin(30 / d), std::cos(30 / d)), 30, 1e-3);
  // The sine of 150 degrees equals that of 30, so only the sign of the cosine tells the two apart.
  EXPECT_NEAR(e.boatAngle(std::sin(150 / d), std::cos(150 / d)), 150, 1e-3);
  EXPECT_NEAR(e.boatAngle(std::sin(-150 / d), std::cos(-150 / d)), -150, 1e-3);
  // The compass form of the same direction is -150 + 360 = 210.
  EXPECT_NEAR(e.compassAngle(std::sin(-150 / d), std::cos(-150 / d)), 210, 1e-3);
  // A sine of 1.5 lies outside the domain of the arc sine, which would return NaN; rounding in
  // smoothed values can also step slightly over 1.
  EXPECT_FALSE(std::isnan(e.boatAngle(1.5f, -2.0f)));

  // Slot numbers outside the table read as 0, and storing to them has no effect.
  EXPECT_EQ(e.get(64), 0.0f);
  EXPECT_EQ(e.getSmoothed(-1), 0.0f);
  e.newDataValue(64, 1.0f);  // ignored
  EXPECT_STREQ(e.dataTable[34].label, "Log");
  EXPECT_STREQ(e.dataTable[35].label, "Trip");
  EXPECT_THROW(e.showDataValue(1, 0), std::runtime_error);
}

TEST(NmeaData, History)
{
  TestEngine e;
  auto* h = e.initHistory(5, 10, 0, 60, 4);
  ASSERT_NE(h, nullptr);
  // Four samples were asked for, but the history holds ten.
  EXPECT_EQ(h->sampleCount, 10u);
  e.newDataValueAt(5, 1.5f, 1000000);
  // Samples are stored as scaled integers, 1.5 * 10 = 15, and the newest one sits at the end.
  EXPECT_EQ(h->samples[9], 15);
  e.newDataValueAt(5, 2.5f, 1030000);  // 30 s later: no sample
  EXPECT_EQ(h->samples[8], 0);
  e.newDataValueAt(5, 2.5f, 1060000);  // 60 s after the first
  // A new sample shifts the older ones down by one place, so 15 moves from index 9 to index 8.
  EXPECT_EQ(h->samples[8], 15);
  EXPECT_EQ(h->samples[9], 25);
  e.newDataValueAt(5, 1e30f, 1200000);  // out of 16-bit range: cut, no overflow
  // The wall clock set back an hour: the next value is sampled at once, and the interval runs
  // from there rather than from a time the clock will not see again for an hour.
  e.newDataValueAt(5, 3.5f, 1200000 - 3600000);
  EXPECT_EQ(h->samples[9], 35);
  e.newDataValueAt(5, 4.5f, 1200000 - 3600000 + 60000);
  EXPECT_EQ(h->samples[9], 45);
  // A slot outside the table gets no history.
  EXPECT_EQ(e.initHistory(64, 1, 0, 1, 10), nullptr);
  e.removeHistory(5);
  // The table no longer points at the history, so h must not be used from here on.
  EXPECT_EQ(e.dataTable[5].history, nullptr);
}
