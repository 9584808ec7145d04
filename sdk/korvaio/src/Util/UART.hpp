// Serial port with a full termios set-up and a reader that splits the byte stream into
// sentences separated by a delimiter of any length.
#pragma once

#include <fcntl.h>
#include <termios.h>

#include <string>

namespace KorvaIO {
namespace Util {

// 8N1 at `speed`, no line editing, a read blocking until one byte is there (the serial
// receivers' and the radar's line).
termios LineSettings(speed_t speed);

// Opens a serial port and applies `tty`. Throws "ERROR: failed to open serial port." or, having
// closed it again, "ERROR: file handle is not tty.".
int OpenTerminal(const std::string& path, const termios& tty, int openFlags = O_RDWR | O_NOCTTY);

class UART {
 public:
  // Longest sentence kept; a longer one is dropped and the reader waits for the next delimiter.
  static constexpr std::size_t kMaxSentence = 256;

  UART();
  explicit UART(int fd);
  UART(std::string path, unsigned int inputSpeed, unsigned int outputSpeed, unsigned int iflag,
       unsigned int oflag, unsigned int cflag, unsigned int lflag, unsigned char vmin,
       unsigned char vtime, int openFlags = O_RDWR | O_NOCTTY);
  virtual ~UART();

  UART(const UART&) = delete;
  UART& operator=(const UART&) = delete;

  void Init();
  void SetSentenceDenominator(std::string text);
  void ExcludeDenominator(bool exclude);

  int available();
  bool writeOneChar(unsigned char c);
  char readOneChar();
  void sendCommand(std::string text);
  bool newSentenceReceived();
  void pause(bool p);
  std::string lastSentence();
  bool waitForSentence(unsigned char attempts, bool skipReading);
  bool isAwake();

  static unsigned int translateBaudRate(int baud);

  int fd = -1;
  std::string delimiter = "\n";
  std::string sentence_buffer;
  std::string last_sentence;
  std::string match_window;
  bool sentence_ready = false;
  bool paused = false;
  bool exclude_delimiter = true;

 private:
  void feed(char c);
  bool discarding_ = false;  // the sentence under assembly grew past kMaxSentence
};

}  // namespace Util
}  // namespace KorvaIO
