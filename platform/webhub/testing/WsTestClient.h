// WebSocket client for tests and benchmarks: Beast over its own I/O thread, received frames
// queued for the test thread and waited for with time-outs (stretched under sanitizers, see
// korva/sim/wait.hpp). Connects to 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace webhub::testing {

struct Frame {
  std::string data;
  bool text = false;
  std::chrono::steady_clock::time_point at;
};

class WsTestClient {
 public:
  using Clock = std::chrono::steady_clock;

  WsTestClient();
  ~WsTestClient();

  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // With read false the client never reads after the handshake (a stalled browser); a small
  // receive buffer makes the server side notice that quickly. A refused connection fails at once;
  // the bound only waits out a handshake that a busy machine serves late.
  bool connect(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
               bool read = true);

  // Largest frame accepted (Beast's default is 16 MB); call before connect().
  void maxMessage(std::size_t bytes);

  void send(std::string data, bool text = false);

  // Next received frame, or nothing within the time-out.
  std::optional<Frame> next(std::chrono::milliseconds timeout);

  // True once the server has closed the connection (or it broke).
  bool waitClosed(std::chrono::milliseconds timeout);

  int closeCode();

  std::size_t received();

  // Keep only arrival times (benchmarks with many frames).
  void keepPayloads(bool keep);

  std::vector<Clock::time_point> arrivals();

  // Starts the close handshake; waits for its end.
  void close(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // Drops the TCP connection without a close handshake (a browser that crashed).
  void abort();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP connection to 127.0.0.1 that never sends a byte (a port scanner, a half-open browser).
class IdleSocket {
 public:
  explicit IdleSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~IdleSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  IdleSocket(const IdleSocket&) = delete;
  IdleSocket& operator=(const IdleSocket&) = delete;

  bool connected() const { return connected_; }
  // True once the server has closed its end.
  bool closedByPeer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace webhub::testing
