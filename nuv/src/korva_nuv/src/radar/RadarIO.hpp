#pragma once
// Driver of the 60 GHz breathing, heart-rate and presence radar on a UART: its fixed command
// frames, a frame reader and the decoders of its reports. Used by one thread; no locks.
//
// A frame is 53 59, control word, command word, a big-endian length, the data, a sum and
// 54 43. The reader takes a frame only when its length, sum and tail hold; a damaged frame is
// dropped and counted, and the search for the next header goes on right after its header, so a
// frame cut short does not take the next one with it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

class BreathHeart60GHz {
 public:
  explicit BreathHeart60GHz(std::string port_path);
  ~BreathHeart60GHz();
  BreathHeart60GHz(const BreathHeart60GHz&) = delete;
  BreathHeart60GHz& operator=(const BreathHeart60GHz&) = delete;

  // 1 once open and set to 115200 8N1 raw, 0 on failure (reason on standard error unless
  // quiet); the descriptor when already open.
  int openSerial(bool quiet = false);
  void closeSerial();

  // Reads one well-formed frame into the receive buffer; frame_ready tells whether it got one,
  // port_failed whether a read failed (a hang-up or an error) on the way.
  void recvRadarBytes();
  // Each reads one frame, clears the record and decodes the frame when it is of its classes.
  void HumanExisFunc();  // 0x80: presence and motion
  void BreathHeart();    // 0x81 breathing, 0x85 heart
  void SleepInfDecode(); // 0x84: sleep reports
  // The same decoders on the frame already in the receive buffer.
  void decodePresence();
  void decodeVitals();
  // True when bytes are waiting, so that a read returns without waiting for the radar.
  bool frameWaiting() const;

  // 1 real-time reports, 2 sleep-state reports.
  void ModeSelectFunc(int mode);
  void resetFunc();

  // Sign and magnitude in hundredths: (0x81, 0x2C) is -3.0.
  static float Byte2Int(unsigned char high, unsigned char low);
  void resetVal();

  // While waiting for a byte the reader checks this flag every 200 ms and gives up once set.
  void setStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
  // The reader gives up when no complete frame came within ms (0: it waits as long as the
  // radar is silent).
  void setFrameLimit(int ms) { frame_limit_ms_ = ms; }

  static constexpr std::size_t kFrameSize = 10;
  static const unsigned char breath_reset_frame[kFrameSize];
  static const unsigned char realtime_mode_frame[kFrameSize];
  static const unsigned char sleepstatus_mode_frame[kFrameSize];

  // Longest body kept; one more slot for index 0, which the reader leaves unused.
  static constexpr int kBodyCapacity = 100;
  // Most data bytes a frame can carry: control, command, length, data, sum and 0x54 are stored,
  // then the 0x43 terminator.
  static constexpr int kMaxDataLength = kBodyCapacity - 7;

  std::string port_path;
  int fd = -1;

  // Receive buffer: [1] control, [2] command, [3..4] length, [5..] data, sum, 0x54, then 0x43.
  unsigned char msg[kBodyCapacity + 1] = {};
  int count = 0;
  int data_length = 0;  // data bytes of the frame in the buffer
  bool frame_ready = false;
  bool port_failed = false;
  // Frames dropped for a wrong length, sum or tail since the driver was made.
  unsigned long bad_frames = 0;

  // The last decoded report.
  int state = 0;  // 0: nothing decoded
  int activity = 0;
  float distance = 0.0f;
  float x = 0.0f, y = 0.0f, z = 0.0f;
  int heart_rate = 0;
  int heart_wave[5] = {};
  int breath_rate = 0;
  int breath_wave[5] = {};
  // Sleep-state reports.
  int sleep_value = 0;  // the 16-bit or byte value of reports 0x03 to 0x06
  bool sleep_summary_flag = false;
  int sleep_summary[7] = {};
  int sleep_quality = 0;
  int sleep_quality_time = 0;
  int sleep_quality_report[9] = {};

 private:
  bool readByte(unsigned char& byte);
  // The next byte: one put back by a dropped frame first, else one from the port.
  bool nextByte(unsigned char& byte);
  // The bytes after a dropped frame's header are searched again for the next one.
  void putBack(const unsigned char* bytes, std::size_t n);
  // Whether the data holds the bytes a report reads; a shorter frame is not decoded.
  bool holds(int bytes) const { return data_length >= bytes; }
  void writeFrame(const unsigned char (&frame)[kFrameSize]);
  unsigned char data(int i) const { return msg[5 + i]; }

  const std::atomic<bool>* stop_ = nullptr;
  int frame_limit_ms_ = 0;
  std::chrono::steady_clock::time_point frame_deadline_{};
  std::deque<unsigned char> put_back_;
};
