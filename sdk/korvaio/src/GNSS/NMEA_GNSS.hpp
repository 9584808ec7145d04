// NMEA 0183 engine of the GNSS receivers: non-blocking line reader, sentence waits, checking and
// parsing into fix fields and a table of navigation values, and sentence building.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "GNSS/RunWithTimeout.hpp"

typedef int nmea_index_t;       // data-table slot, 0 to 63
typedef int nmea_value_type_t;  // how a slot is smoothed

// Pattern match of the sentence waits: '*' in the pattern matches any run of characters.
bool strStartsWith(const char* text, const char* pattern);

class NMEA_GNSS {
 public:
  static constexpr int kSlots = 64;
  static constexpr int kLineSize = 120;
  // Size of the buffer that build() fills.
  static constexpr int kBuildSize = 128;
  // A wait gives up when no complete line has come for this long.
  static constexpr int kSilenceMs = 3000;

  // That rule for one wait. Bytes that queued while the waiting thread was not running (a late
  // wake-up on a loaded machine) came within the time: they are read before the line counts as
  // silent, and no more than were waiting then.
  class Silence {
   public:
    explicit Silence(NMEA_GNSS& engine);
    void heard();   // a complete line came
    bool silent();  // asked after each character read, or after finding none
   private:
    NMEA_GNSS& engine_;
    std::chrono::steady_clock::time_point last_;
    int queued_ = -1;  // bytes still to read past the time; -1 while it has not passed
  };

  struct History {
    std::unique_ptr<int16_t[]> samples;
    uint32_t sampleCount = 0;
    int64_t lastSampleMs = 0;
    uint16_t intervalS = 1;
    float scale = 1.0f;
    float offset = 0.0f;
  };

  struct DataValue {
    float latestValue = 0;
    float smoothedValue = 0;
    int64_t updatedAtMs = 0;
    uint16_t responseMs = 1000;
    nmea_value_type_t kind = 0;
    std::unique_ptr<History> history;
    const char* label = nullptr;
    const char* unit = nullptr;
    const char* format = nullptr;
  };

  struct LoggerStatus {
    uint16_t serial = 0;
    uint16_t records = 0;
    uint8_t type = 0, mode = 0, content = 0, interval = 0, distance = 0, speed = 0;
    bool active = false;
    uint8_t percent = 0;
  };

  explicit NMEA_GNSS(int fd);
  virtual ~NMEA_GNSS();
  NMEA_GNSS(const NMEA_GNSS&) = delete;
  NMEA_GNSS& operator=(const NMEA_GNSS&) = delete;

  // Receiver-specific commands.
  virtual bool startLogger() = 0;
  virtual bool stopLogger() = 0;
  virtual bool readLoggerStatus() = 0;
  virtual bool standby() = 0;
  virtual bool wakeup() = 0;

  // Serial input and lines.
  int available();
  char readOneChar();
  bool newNMEAreceived();
  char* lastNMEA();
  std::string takeLastNMEA();  // lastNMEA, copied while the line is locked
  void copyLastLine(char (&out)[kLineSize]);  // the last complete line, lineReady untouched
  // Idles up to timeoutMs until input is waiting (briefly when paused or hung up).
  void waitForInput(int timeoutMs);
  void pause(bool p);
  bool isAwake();
  bool writeOneChar(uint8_t c);
  void sendCommand(std::string text);

  // Waiting.
  bool waitForSentence(const char* pattern, uint16_t maxLines, bool externalReader);
  bool waitForSentenceWithTimeout(const char* pattern, uint16_t maxLines, bool externalReader,
                                  unsigned int timeoutMs);

  // Checking and parsing.
  bool check(char* sentence);
  const char* tokenOnList(char* text, const char** list);
  bool onList(char* sentence, const char** list);
  bool parseNMEA(char* sentence);
  bool parseCoord(char* field, float* degrees, float* nmea, int32_t* e7, char* hemisphere);
  char* parseStr(char* buffer, char* field, int size);
  bool parseTime(char* field);
  bool parseFix(char* field);
  bool parseAntenna(char* field);
  bool isEmpty(char* field);
  uint8_t parseHex(char c);

  // Times.
  float secondsSinceFix();
  float secondsSinceTime();
  float secondsSinceDate();
  void resetSentTime();

  // Building.
  char* build(char* buffer, const char* talker, const char* sentence, char reference = 'R',
              bool withoutLineEnd = false);
  void addChecksum(char* sentence);

  // Data table.
  void data_init();
  void initDataValue(nmea_index_t idx, const char* label, const char* format, const char* unit,
                     unsigned long responseMs, nmea_value_type_t kind);
  void newDataValue(nmea_index_t idx, float value);
  void newDataValueAt(nmea_index_t idx, float value, int64_t nowMs);
  float get(nmea_index_t idx);
  float getSmoothed(nmea_index_t idx);
  bool isCompoundAngle(nmea_index_t idx);
  History* initHistory(nmea_index_t idx, float scale, float offset, unsigned int intervalS,
                       unsigned int count);
  void removeHistory(nmea_index_t idx);
  float boatAngle(float s, float c);
  float compassAngle(float s, float c);
  void showDataValue(nmea_index_t idx, int flags);

  void common_init();

  int checkScore = 0;
  char talkerId[3] = {};
  char sentenceId[20] = {};
  char lastTalkerId[3] = {};
  char lastSentenceId[20] = {};
  uint8_t utcHour = 0, utcMinute = 0, utcSecond = 0;
  uint16_t utcMillisecond = 0;
  uint8_t dateYear = 0, dateMonth = 0, dateDay = 0;
  float latitudeNmea = 0, longitudeNmea = 0;
  int32_t latitudeE7 = 0, longitudeE7 = 0;
  float latitudeDeg = 0, longitudeDeg = 0;
  float geoidHeight = 0;
  float altitude = 0;
  float speedKnots = 0;
  float courseDeg = 0;
  float magVariation = 0;
  float hdop = 0, vdop = 0, pdop = 0;
  char latHemisphere = 0, lonHemisphere = 0, magDirection = 0;
  bool hasFix = false;
  uint8_t fixQuality = 0;
  uint8_t fixType3d = 0;
  uint8_t satelliteCount = 0;
  uint8_t antennaStatus = 0;
  char statusChar = 0;
  char modeChar = 0;
  uint8_t satellitePrn[12] = {};
  LoggerStatus loggerStatus;
  DataValue dataTable[kSlots];
  float keelDepthOffset = 2.4f;
  float transducerDepthOffset = 0.0f;
  char originWaypointId[20] = {};
  char destinationWaypointId[20] = {};
  char textBody[64] = {};
  int textTotal = 0, textIdentifier = 0, textNumber = 0;
  const char* talkerList[7];
  const char* parsedSentenceList[20];
  const char* knownSentenceList[12];
  int64_t lastUpdateMs = 0;
  int64_t lastFixMs = 0;
  int64_t lastTimeMs = 0;
  int64_t lastDateMs = 0;
  int64_t receivedMs = 0;
  int64_t sentenceStartMs = 0;
  std::atomic<bool> paused{false};
  int fd = -1;
  char lineBuffers[2][kLineSize] = {};
  uint8_t lineLength = 0;
  char* fillingLine = nullptr;
  char* completeLine = nullptr;
  bool lineReady = false;
  bool inStandby = false;
  int64_t firstCharMs = 0;
  std::mutex lineLock;
  // Bytes taken from the port in one read and handed out one at a time, so that a line that
  // answers slowly per call is still read as fast as the receiver sends. Under lineLock.
  static constexpr int kInboxSize = 512;
  char inbox[kInboxSize] = {};
  int inboxLength = 0, inboxNext = 0;
  uint32_t badChecksumCount = 0;  // sentences check() rejected for a missing or wrong checksum

 protected:
  bool waitForSentenceImpl(const char* pattern, uint16_t maxLines, bool externalReader,
                           const std::atomic<bool>* stop);

 private:
  void parseTemperature(char*& p, nmea_index_t slot);
  // Bytes in the inbox and waiting at the port; the caller holds lineLock.
  int waitingLocked();
  std::atomic<int> activeTimedWaits_{0};
  std::atomic<bool> closing_{false};
};
