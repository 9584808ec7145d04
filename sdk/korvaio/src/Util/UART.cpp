/*
 * Opens and sets up a serial port, then turns its bytes into sentences. Each readOneChar takes one
 * waiting byte and passes it to feed, which moves a finished sentence to last_sentence and raises
 * sentence_ready; lastSentence hands out the text and lowers the flag. Nothing reads in the
 * background, so sentences appear only while a caller keeps calling readOneChar or
 * waitForSentence.
 */
#include "Util/UART.hpp"

#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "Util/UART_io.hpp"

namespace KorvaIO {
namespace Util {

namespace {

struct BaudEntry {
  int baud;
  unsigned int speed;
};

constexpr BaudEntry kBaudTable[] = {
    {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

}  // namespace

termios LineSettings(speed_t speed)
{
  termios tty {};
  tty.c_iflag = IUTF8;
  tty.c_oflag = OPOST | ONLCR;
  tty.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
  tty.c_lflag = 0;
  tty.c_cc[VMIN] = 1;
  tty.c_cc[VTIME] = 0;
  // On Linux the speed bits live in c_cflag, so the speeds must be set after that field is
  // assigned.
  cfsetispeed(&tty, speed);
  cfsetospeed(&tty, speed);
  return tty;
}

int OpenTerminal(const std::string& path, const termios& tty, int openFlags)
{
  const int fd = SerialIO::Open(path, openFlags);
  if (fd < 0) throw std::runtime_error("ERROR: failed to open serial port.");
  if (!isatty(fd)) {
    // The caller has no descriptor yet and a throwing constructor runs no destructor, so it has to
    // be closed here.
    SerialIO::Close(fd);
    throw std::runtime_error("ERROR: file handle is not tty.");
  }
  tcsetattr(fd, TCSANOW, &tty);
  return fd;
}

UART::UART() { Init(); }

// Takes ownership: the destructor closes the descriptor passed in.
UART::UART(int fd_) : fd(fd_) { Init(); }

UART::UART(std::string path, unsigned int inputSpeed, unsigned int outputSpeed, unsigned int iflag,
           unsigned int oflag, unsigned int cflag, unsigned int lflag, unsigned char vmin,
           unsigned char vtime, int openFlags)
{
  struct termios tty {};
  tty.c_iflag = iflag;
  tty.c_oflag = oflag;
  tty.c_cflag = cflag;
  tty.c_lflag = lflag;
  tty.c_cc[VMIN] = vmin;
  tty.c_cc[VTIME] = vtime;
  cfsetispeed(&tty, inputSpeed);
  cfsetospeed(&tty, outputSpeed);
  fd = OpenTerminal(path, tty, openFlags);
  Init();
}

UART::~UART()
{
  if (fd >= 0) SerialIO::Close(fd);
}

void UART::Init()
{
  sentence_ready = false;
  paused = false;
  match_window.clear();
}

void UART::SetSentenceDenominator(std::string text) { delimiter = std::move(text); }

void UART::ExcludeDenominator(bool exclude) { exclude_delimiter = exclude; }

int UART::available()
{
  if (paused) return 0;
  return SerialIO::BytesWaiting(fd);
}

bool UART::writeOneChar(unsigned char c)
{
  (void)!SerialIO::Write(fd, &c, 1);
  return true;
}

char UART::readOneChar()
{
  if (paused) return 0;
  // The port may be set to block until a byte comes, so the queue is checked first. A result of 0
  // can mean paused, nothing waiting, a failed read or a real zero byte.
  if (available() == 0) return 0;
  char c = 0;
  if (SerialIO::Read(fd, &c, 1) != 1) return 0;
  feed(c);
  return c;
}

// The window holds the last bytes seen; a sentence completes on the first byte after its
// delimiter, and that byte opens the next sentence.
void UART::feed(char c)
{
  const std::size_t n = delimiter.size();
  if (match_window.size() < n) {
    match_window.push_back(c);
  } else if (n > 0 && match_window == delimiter) {
    if (discarding_) {
      discarding_ = false;
    } else {
      // With "\n" and the bytes AB\nC, the buffer holds "AB\n" when C arrives, and cutting n = 1
      // leaves "AB". When the delimiter is kept it goes in front, as the opening mark of the
      // sentence.
      std::string body = sentence_buffer.substr(0, sentence_buffer.size() >= n ? sentence_buffer.size() - n : 0);
      last_sentence = exclude_delimiter ? body : delimiter + body;
      sentence_ready = true;
    }
    sentence_buffer.clear();
    match_window.clear();
  } else if (n > 0) {
    match_window.erase(0, 1);
    match_window.push_back(c);
  }

  if (discarding_) return;
  sentence_buffer.push_back(c);
  if (sentence_buffer.size() > kMaxSentence) {
    // Keep memory bounded; the window keeps sliding so the next delimiter still ends it.
    discarding_ = true;
    sentence_buffer.clear();
  }
}

void UART::sendCommand(std::string text)
{
  ssize_t written = SerialIO::Write(fd, text.data(), text.size());
  // A short write counts as a failure, and the line end is then not sent.
  if (written < 0 || static_cast<std::size_t>(written) < text.size())
    throw std::runtime_error("ERROR: Writing to serial port failed.");
  const char nl = '\n';
  (void)!SerialIO::Write(fd, &nl, 1);
}

bool UART::newSentenceReceived() { return sentence_ready; }

void UART::pause(bool p) { paused = p; }

std::string UART::lastSentence()
{
  // Only the flag is cleared; the text stays until the next sentence overwrites it.
  sentence_ready = false;
  return last_sentence;
}

bool UART::waitForSentence(unsigned char attempts, bool skipReading)
{
  // Each attempt takes at most one byte and does not sleep, so "AB\nC" needs four. With 0 attempts
  // the result is false even if a sentence is ready.
  for (unsigned int i = 0; i < attempts; ++i) {
    if (!skipReading) readOneChar();
    if (sentence_ready) return true;
  }
  return false;
}

bool UART::isAwake() { return true; }

unsigned int UART::translateBaudRate(int baud)
{
  for (const auto& e : kBaudTable)
    if (e.baud == baud) return e.speed;
  std::string text = "ERROR: Invalid baud rate. Support baud rates are: ";
  bool first = true;
  for (const auto& e : kBaudTable) {
    if (!first) text += ", ";
    text += std::to_string(e.baud);
    first = false;
  }
  throw std::runtime_error(text);
}

}  // namespace Util
}  // namespace KorvaIO
