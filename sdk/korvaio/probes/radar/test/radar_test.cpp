// The vital-signs radar screen frame by frame, and the tool as a process on a simulated radar.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korva/sim/vital_radar.hpp"
#include "probe_tools.hpp"
#include "vital_radar.hpp"

namespace {

using korva::probe::radar::ProcessSentence;
using korva::probe::radar::VitalRadarMessage;
using korva::probe::test::context;
using korva::sim::VitalRadarReading;
using Radar = korva::probe::test::SerialBoard<korva::sim::VitalRadarSim>;
using namespace std::chrono_literals;

// Checks the radar display at two levels. The screen cases build raw frames and feed them in order
// to ProcessSentence, whose VitalRadarMessage carries heart-rate history and the moving mark from
// one frame to the next. The process tests run the real tool against a simulated radar on
// /dev/ttySTM0, once with steady frames and once silent, and judge it by its output. The simulated
// board is set up before the tool starts, because the tool opens the port straight away.
std::string frame(uint8_t status, uint8_t mode, uint8_t up, uint8_t distance, uint8_t tracking, uint8_t breathing,
                  uint8_t heart) {
  VitalRadarReading r;
  r.status = status;
  r.mode = mode;
  r.distance_dm = distance;
  r.tracking = tracking;
  r.breathing = breathing;
  r.heart = heart;
  const auto bytes = korva::sim::vitalRadarFrame(r, up);
  // Built from a range, so zero bytes inside the frame are kept.
  return std::string(bytes.begin(), bytes.end());
}

// A person at 1.2 m, tracked, breathing 16, heart rate 72.
std::string person(uint8_t heart = 72, uint8_t distance = 12) { return frame(1, 1, 0, distance, 1, 16, heart); }

// Stops just before the heart rate, so each case appends the average it expects. The 12 dm of
// person() show as 1.200000.
const std::string kPersonShown =
    "\n\nDevice Status:\tNormal\nOperation Mode:\tForward Wide Focus\nUp Time [min]:\t0\nPeople Found:\t1"
    "\n\n[ PERSON A ]\nDistance [m]:\t1.200000\nTracking State:\tNormal\nBreathing:\t16\nHeart Rate:\t";

// All frames of a case go through one message; an empty shown or marks skips that check.
struct ScreenCase {
  const char* what;
  std::vector<std::string> frames;
  std::string shown;  // the last screen from its device status on
  std::string marks;  // the phase mark of every screen, in order ("" to skip)
};

TEST(VitalRadarScreen, FramesDecodeIntoTheScreen) {
  // Heart rates are averaged over a short history: 72 then 90 gives 81. After 72 and four 80s the
  // result is 80; with the 72 still counted it would be 392 / 5 = 78.4. A rate of 40 is left out,
  // so 72 stays. Marks are three characters per screen, and the swing runs centre, right, centre,
  // left, centre. The short frame gives its length of 10 explicitly because it contains zero
  // bytes.
  const ScreenCase cases[] = {
      {"stand-by, nobody breathing",
       {frame(2, 6, 15, 0, 0, 0, 0)},
       "\n\nDevice Status:\tStand By\nOperation Mode:\tTwo Person Monitoring\nUp Time [min]:\t15\nPeople Found:\t0",
       " + "},
      {"a person after empty histories", {person()}, kPersonShown + "72", ""},
      {"four later rates push the first out", {person(72), person(80), person(80), person(80), person(80)},
       kPersonShown + "80", ""},
      {"an implausible heart rate keeps the average", {person(72), person(40)}, kPersonShown + "72", ""},
      {"too far away for a person", {frame(1, 1, 0, 210, 1, 16, 72)},
       "\n\nDevice Status:\tNormal\nOperation Mode:\tForward Wide Focus\nUp Time [min]:\t0\nPeople Found:\t0", ""},
      {"the mark swings", {person(), person(), person(), person(), person()}, "", " +   + + +   + "},
      // A status the radar does not send leaves everything as it was, the phase too.
      {"unknown status", {person(), frame(0, 3, 9, 12, 1, 16, 90), person(90)}, kPersonShown + "81",
       " +  +   +"},
      // A short frame is zero-filled: nothing of the previous frame shows through.
      {"short frame", {person(), std::string("SYTC\0\4\0\0\0\1", 10)},
       "\n\nDevice Status:\tNormal\nOperation Mode:\tForward Tracking\nUp Time [min]:\t0\nPeople Found:\t0", ""},
      {"frame ending before its status", {person(), "SYTC\1\1"}, kPersonShown + "72", " +  + "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New for each case, so no history or mark position leaks in from the one before.
    VitalRadarMessage message;
    std::string marks, screen;
    for (const auto& f : c.frames) {
      std::ostringstream out;
      ProcessSentence(message, f, out);
      const std::string head = "\33[2J\33[H\n[     KORVA  VITAL  RADAR ";
      ASSERT_EQ(out.str().substr(0, head.size()), head);
      ASSERT_EQ(out.str().back(), '\n');
      // Removes the clear-screen codes and then the final newline, leaving the text that
      // message.screen must equal.
      screen = out.str().substr(std::string("\33[2J\33[H").size());
      screen.pop_back();
      // head still counts the seven characters of the clear-screen codes that screen has lost,
      // hence the 7; the next three characters are the mark.
      marks += screen.substr(head.size() - 7, 3);
    }
    EXPECT_EQ(screen, message.screen);
    EXPECT_TRUE(std::regex_search(screen, std::regex("^\n\\[     KORVA  VITAL  RADAR [ +]{3}  \\]\n      "
                                                     "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n\n")))
        << screen;
    if (!c.shown.empty()) {
      // Starts at the status line to leave out the date and mark. If that line were absent, substr
      // would throw and the test would fail.
      EXPECT_EQ(screen.substr(screen.find("\n\nDevice Status:")), c.shown);
    }
    if (!c.marks.empty()) {
      EXPECT_EQ(marks, c.marks);
    }
  }
}

std::vector<std::string> probe() { return korva::probe::test::tool("probe_radar_vital"); }

// Counts matches that do not overlap. The search moves on by the length of what, so what must not
// be empty or the loop would never end.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(VitalRadarProbe, ShowsTheScriptedPerson) {
  korva::sim::VitalRadarOptions options;
  options.frames_per_second = 20;
  korva::sim::VitalRadarStep sitting;
  // Far longer than the test runs, so the reading stays constant and every full screen shows the
  // same average.
  sitting.duration_s = 600;
  sitting.reading = {1, 4, 12, 1, 15, 72};
  options.script = {sitting};
  Radar board("/dev/ttySTM0", options);

  korva::probe::test::Run run(probe());
  // The centred mark identifies the first screen drawn from a complete frame.
  const std::string first = "\33[2J\33[H\n[     KORVA  VITAL  RADAR  +   ]\n      ";
  const std::string shown =
      "\n\nDevice Status:\tNormal\nOperation Mode:\tForward Tracking\nUp Time [min]:\t0\nPeople Found:\t1"
      "\n\n[ PERSON A ]\nDistance [m]:\t1.200000\nTracking State:\tNormal\nBreathing:\t15\nHeart Rate:\t72\n";
  ASSERT_TRUE(run.readUntil([&] { return count(run.out(), shown) >= 3; }, 5s)) << context(run);
  // The reader's first delivery is what came before the first marker: no status, nothing shown.
  const std::size_t at = run.out().find(first);
  ASSERT_NE(at, std::string::npos) << context(run);
  // An empty screen is eight characters, seven of clear-screen codes and a newline, so the output
  // before the first full screen is compared in steps of eight.
  for (std::size_t i = 0; i < at; i += 8) EXPECT_EQ(run.out().substr(i, 8), "\33[2J\33[H\n") << context(run);
  EXPECT_EQ(count(run.out(), "Timeout"), 0u) << "frames were arriving";
  run.signal(SIGTERM);
  EXPECT_NE(run.wait(5s), -1);
}

// The reader returns at once on an empty line; the tool waits on the port and says so once a second.
TEST(VitalRadarProbe, SilentRadarTimesOutOnceASecond) {
  korva::sim::VitalRadarOptions options;
  options.frames_per_second = 0;
  Radar board("/dev/ttySTM0", options);

  korva::probe::test::Run run(probe());
  std::vector<std::chrono::steady_clock::time_point> seen;
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(run.readUntil([&] { return count(run.out(), "Timeout") >= n; }, 5s)) << context(run);
    // Records when the test saw the line, not when the tool printed it, which is why the bounds
    // below are wide.
    seen.push_back(std::chrono::steady_clock::now());
    // Bytes that never make a frame are no frame either.
    if (n == 2) board.sim.send({'x', 'y', 'z'});
  }
  // An exact match shows that the stray bytes neither drew a screen nor added a line.
  EXPECT_EQ(run.out(), "Timeout\nTimeout\nTimeout\n") << context(run);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]).count();
    // The nominal gap is 1000 ms; noticing one line late shortens the next gap and lengthens the
    // one before.
    EXPECT_GE(gap, 700);
    EXPECT_LE(gap, 1700);
  }
  run.signal(SIGTERM);
  EXPECT_NE(run.wait(5s), -1);
}

}  // namespace
