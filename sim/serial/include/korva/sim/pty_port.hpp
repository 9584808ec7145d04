// The device side of a simulated serial line: the master of a real pseudo-terminal. Device code
// opens the slave like a UART; termios changes it makes there are visible here.
#pragma once

#include <string>
#include <vector>

namespace korva::sim {

class PtyPort {
 public:
  PtyPort();
  ~PtyPort();
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // "/dev/pts/N", the path device code opens.
  const std::string& slavePath() const { return slave_; }
  // Links board_root + port (for instance "/dev/ttySTM1") to the slave; creates the folders.
  // Returns the link's path.
  std::string linkInto(const std::string& board_root, const std::string& port) const;

  // True while some process holds the slave open.
  bool clientAttached() const;
  // Bytes written by the client since the last call (non-blocking).
  std::vector<unsigned char> readAvailable();
  // Writes what fits; bytes the line cannot take now are dropped, like a UART without reader.
  void write(const void* data, std::size_t n);
  void write(const std::string& s) { write(s.data(), s.size()); }
  // Waits up to timeout_ms for bytes from the client.
  bool waitReadable(int timeout_ms) const;
  // The baud rate the client has set on the line (0 when unknown).
  unsigned int clientBaud() const;

  int masterFd() const { return master_; }

 private:
  int master_ = -1;
  std::string slave_;
};

// Baud number for a termios speed constant, 0 when unknown.
unsigned int baudFromSpeed(unsigned int speed);

}  // namespace korva::sim
