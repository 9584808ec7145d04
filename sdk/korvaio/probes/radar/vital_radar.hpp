// What the vital-signs radar probe shows: the last frame's record, decoded into one screen.
// Kept apart from the tool's main so the screen can be checked frame by frame.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

namespace korva::probe::radar {

// The local time as "%Y-%m-%d %X".
inline std::string currentDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[80] = {0};
  if (localtime_r(&now, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %X", &local);
  return text;
}

class VitalRadarMessage {
 public:
  static constexpr std::size_t kFrameSize = 61;
  // Byte offsets in the frame, marker "SYTC" at 0.
  static constexpr std::size_t kMode = 5, kUpTime = 6, kStatus = 9, kDistance = 16, kTracking = 18,
                               kBreathing = 19, kHeartRate = 20;

  std::array<uint8_t, kFrameSize> frame{};
  int32_t phase = 0;
  std::deque<uint8_t> breathing;  // newest first
  std::deque<uint8_t> heartRate;  // newest first
  std::size_t historyLimit = 4;
  std::string screen;

  // The first 61 bytes of a delivered frame; a shorter one is zero-filled, so its status is 0
  // when it ends before the status byte.
  void setFrame(const std::string& bytes) {
    frame.fill(0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), kFrameSize), frame.begin());
  }

  std::string parseNicely() {
    const uint8_t status = frame[kStatus];
    // A frame with a status the radar does not send leaves the screen as it was.
    if (status < 1 || status > 3) return screen;
    phase = (phase + 1) % 4;
    const uint8_t distance = frame[kDistance], tracking = frame[kTracking];
    const uint8_t breath = frame[kBreathing], heart = frame[kHeartRate];
    // Implausible values stay out of the histories, so the averages keep the last good ones.
    if (heart > 50) remember(heartRate, heart);
    if (breath > 8) remember(breathing, breath);
    const bool found = breath != 0 && distance <= 209 && tracking == 1;

    static const char* const kMarks[] = {"+  ", " + ", "  +", " + "};
    std::ostringstream s;
    s << "\n[     KORVA  VITAL  RADAR " << kMarks[phase] << "  ]"
      << "\n      " << currentDateTime() << "\n\nDevice Status:\t" << statusText(status)
      << "\nOperation Mode:\t" << modeText(frame[kMode]) << "\nUp Time [min]:\t" << unsigned(frame[kUpTime])
      << "\nPeople Found:\t" << (found ? "1" : "0");
    if (found) {
      s << "\n\n[ PERSON A ]"
        << "\nDistance [m]:\t" << std::fixed << std::setprecision(6) << distance / 10.0
        << "\nTracking State:\t" << trackingText(tracking) << "\nBreathing:\t" << average(breathing)
        << "\nHeart Rate:\t" << average(heartRate);
    }
    screen = s.str();
    return screen;
  }

 private:
  void remember(std::deque<uint8_t>& history, uint8_t value) const {
    history.push_front(value);
    if (history.size() > historyLimit) history.pop_back();
  }

  static unsigned average(const std::deque<uint8_t>& history) {
    uint16_t sum = 0;
    for (uint8_t v : history) sum = static_cast<uint16_t>(sum + v);
    return sum / std::max<std::size_t>(1, history.size());
  }

  static const char* statusText(uint8_t v) {
    switch (v) {
      case 1: return "Normal";
      case 2: return "Stand By";
      default: return "Abnormal";
    }
  }

  static const char* modeText(uint8_t v) {
    switch (v) {
      case 0: return "Stand By";
      case 1: return "Forward Wide Focus";
      case 2: return "Backward Detection";
      case 3: return "Forward Narrow Focus";
      case 4: return "Forward Tracking";
      case 6: return "Two Person Monitoring";
      default: return "Message error";
    }
  }

  static const char* trackingText(uint8_t v) {
    switch (v) {
      case 1: return "Normal";
      case 2: return "Abnormal";
      default: return "Message error";
    }
  }
};

// One delivered frame: into the record, then the whole screen redrawn.
inline void ProcessSentence(VitalRadarMessage& message, const std::string& frame, std::ostream& out) {
  message.setFrame(frame);
  out << "\33[2J\33[H" << message.parseNicely() << std::endl;
}

}  // namespace korva::probe::radar
