// The serial port on a real pseudo-terminal: line settings, baud table, sentence splitting.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Util/UART.hpp"
#include "korva/sim/board_root.hpp"
#include "korva/sim/pty_port.hpp"
#include "korva/sim/wait.hpp"

using KorvaIO::Util::UART;

namespace {

constexpr unsigned kIflag = 0x4000, kOflag = 5, kCflag = 0xCB0, kLflag = 0;

// A board root whose /dev/ttySTM1 leads to a pseudo-terminal: the test plays the device through
// pty, while the UART opens the path as it would on the board.
struct Line {
  korva::sim::BoardRoot root;
  korva::sim::PtyPort pty;
  Line() { pty.linkInto(root.dir(), "/dev/ttySTM1"); }
  std::unique_ptr<UART> open(unsigned char vtime = 1)
  {
    // VMIN 0 with VTIME 1 lets a read give up after a tenth of a second instead of blocking the
    // test.
    return std::make_unique<UART>("/dev/ttySTM1", B9600, B9600, kIflag, kOflag, kCflag, kLflag, 0, vtime);
  }
  // Reads what the device wrote, waiting a little for it.
  std::string drain(std::size_t want)
  {
    std::string out;
    // Stops as soon as enough bytes are in; after 100 rounds it returns what came, so the caller's
    // comparison shows the shortfall.
    for (int i = 0; i < 100 && out.size() < want; ++i) {
      pty.waitReadable(10);
      auto b = pty.readAvailable();
      out.append(b.begin(), b.end());
    }
    return out;
  }
};

// The pty hands written bytes over from a kernel worker: on a busy machine that takes a while.
void waitAvailable(UART& uart, int want)
{
  // The result of the wait is dropped: after five seconds the test goes on and its own
  // expectations fail.
  korva::sim::waitUntil([&] { return uart.available() >= want; }, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

// Feeds bytes one write at a time and collects each completed sentence.
std::vector<std::string> feed(Line& line, UART& uart, const std::vector<std::string>& chunks)
{
  std::vector<std::string> got;
  for (const auto& c : chunks) {
    line.pty.write(c);
    // The previous chunk was read to the end, so the bytes waiting are those of this chunk.
    waitAvailable(uart, static_cast<int>(c.size()));
    // A returned 0 may be a real byte, so the queue is asked too. The flag is checked after every
    // byte because the UART keeps just one finished sentence, and a single chunk can complete two.
    while (uart.readOneChar() != 0 || uart.available() > 0)
      if (uart.newSentenceReceived()) got.push_back(uart.lastSentence());
  }
  return got;
}

}  // namespace

TEST(UART, LineSettingsAndCommandLineEnd)
{
  Line line;
  auto uart = line.open();
  struct termios t {};
  ASSERT_EQ(tcgetattr(uart->fd, &t), 0);
  EXPECT_EQ(t.c_iflag, kIflag);
  EXPECT_EQ(t.c_oflag, kOflag);
  // Linux keeps the speed bits in c_cflag, so they are masked out before the comparison.
  EXPECT_EQ(t.c_cflag & ~CBAUD, kCflag);
  EXPECT_EQ(t.c_lflag, kLflag);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cc[VTIME], 1);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(line.pty.clientBaud(), 9600u);

  uart->sendCommand("ABC");
  // Output processing turns the newline into "\r\n", which makes five bytes from three letters.
  EXPECT_EQ(line.drain(5), "ABC\r\n");
}

TEST(UART, OpenFailures)
{
  korva::sim::BoardRoot root;
  // A regular file can be opened, so this case gets past open and fails at the terminal check.
  root.write("/dev/plainfile", "x");
  try {
    UART u("/dev/plainfile", B9600, B9600, kIflag, kOflag, kCflag, kLflag, 0, 1);
    FAIL() << "a regular file was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: file handle is not tty.");
  }
  try {
    UART u("/dev/missing", B9600, B9600, kIflag, kOflag, kCflag, kLflag, 0, 1);
    FAIL() << "a missing path was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: failed to open serial port.");
  }
}

TEST(UART, BaudTable)
{
  // The second number is the Linux termios code, not the rate. Codes run on by one up to 38400,
  // then jump to 4097 for 57600, so they can't be computed from the position in the table.
  const std::pair<int, unsigned> table[] = {{4800, 12},     {9600, 13},     {19200, 14},
                                            {38400, 15},    {57600, 4097},  {115200, 4098},
                                            {230400, 4099}, {460800, 4100}, {921600, 4103}};
  for (const auto& [baud, speed] : table) EXPECT_EQ(UART::translateBaudRate(baud), speed) << baud;
  // Zero and negative rates get no special treatment; they just match no entry.
  for (int bad : {12345, 0, -9600}) {
    try {
      UART::translateBaudRate(bad);
      FAIL() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "ERROR: Invalid baud rate. Support baud rates are: 4800, 9600, 19200, 38400, 57600, 115200, "
                "230400, 460800, 921600");
    }
  }
}

TEST(UART, SentencesAcrossPartialReads)
{
  struct Case {
    const char* name;
    std::string delimiter;
    bool exclude;
    std::vector<std::string> chunks;
    std::vector<std::string> sentences;
  };
  // The byte that completes a sentence enters the buffer but not the match window. In "A\n\nB\nX"
  // the second newline completes "A" and is then not seen as a delimiter, so the next sentence is
  // "\nB". With the delimiter kept, "SYTCxyz" first yields a bare "SYTC", since nothing came
  // before it, and the last piece of each input stays unfinished.
  const std::vector<Case> cases = {
      {"newline completes on the next byte", "\n", true, {"AB\n", "C"}, {"AB"}},
      {"opening delimiter kept", "SYTC", false, {"SYTCxyz", "SYTCq"}, {"SYTC", "SYTCxyz"}},
      {"two delimiters in a row", "\n", true, {"A\n\nB\nX"}, {"A", "\nB"}},
      {"delimiter split across reads", "SYTC", false, {"SYTCab", "S", "Y", "T", "Cz", "SY", "TCw"},
       {"SYTC", "SYTCab", "SYTCz"}},
      {"NMEA line in pieces", "\r\n", true, {"$GPGGA,1", "23519*", "77\r", "\n$"}, {"$GPGGA,123519*77"}},
  };
  for (const auto& c : cases) {
    // A new port for each case, so no buffered bytes or half-matched delimiter carry over.
    Line line;
    auto uart = line.open();
    uart->SetSentenceDenominator(c.delimiter);
    uart->ExcludeDenominator(c.exclude);
    EXPECT_EQ(feed(line, *uart, c.chunks), c.sentences) << c.name;
  }
}

TEST(UART, OverlongSentenceIsDroppedAndReadingGoesOn)
{
  Line line;
  auto uart = line.open();
  std::vector<std::string> chunks;
  // 1000 bytes without a delimiter pass the limit of 256. The newline after them only ends the
  // discarding, so the first sentence reported is "short".
  for (int i = 0; i < 10; ++i) chunks.push_back(std::string(100, 'x'));
  chunks.push_back("\nshort\nZ");
  EXPECT_EQ(feed(line, *uart, chunks), std::vector<std::string>{"short"});
  EXPECT_LE(uart->sentence_buffer.size(), UART::kMaxSentence);
}

TEST(UART, WaitPauseAndInit)
{
  Line line;
  auto uart = line.open();
  line.pty.write("AB\nC");
  waitAvailable(*uart, 4);
  // Zero attempts read nothing, so all four bytes are still waiting.
  EXPECT_FALSE(uart->waitForSentence(0, false));
  EXPECT_EQ(uart->available(), 4);
  EXPECT_FALSE(uart->waitForSentence(5, true));  // skip reading: nothing is consumed
  EXPECT_EQ(uart->available(), 4);

  uart->pause(true);
  EXPECT_EQ(uart->available(), 0);
  EXPECT_EQ(uart->readOneChar(), 0);
  uart->pause(false);
  // Four of the ten attempts are enough: the C after the newline completes "AB".
  EXPECT_TRUE(uart->waitForSentence(10, false));
  EXPECT_EQ(uart->lastSentence(), "AB");
  // Reading the sentence again gives the same text, as only the ready flag was cleared.
  EXPECT_EQ(uart->lastSentence(), "AB");
  EXPECT_FALSE(uart->newSentenceReceived());

  // A longer window left from another delimiter never matches until Init.
  UART idle;
  EXPECT_EQ(idle.available(), 0);
  idle.SetSentenceDenominator("SYTC");
  // Once full, the window drops one byte for each it takes in, so it would stay four long and
  // could not equal a one-byte delimiter.
  idle.match_window = "abcd";
  idle.SetSentenceDenominator("\n");
  EXPECT_EQ(idle.match_window, "abcd");
  idle.Init();
  EXPECT_TRUE(idle.match_window.empty());
}
