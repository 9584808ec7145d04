// A small WebSocket server hub over Boost.Beast.
//
// The hub owns one event loop, run on the thread that calls run(). Every handler runs on that
// thread and every send must be made from it; other threads reach the loop only through post()
// and close(), which are thread-safe. No TLS, no per-message compression.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The library exports this interface only: the Beast and Asio code inside stays out of its
// symbol table, which the loader would otherwise page in for every program.
#pragma GCC visibility push(default)

namespace webhub {

enum class OpCode : int { TEXT = 1, BINARY = 2 };

struct HubOptions {
  // Larger incoming messages are refused and their connection is closed.
  std::size_t max_message_bytes = 1 << 20;
  // Droppable frames waiting per connection; past this the oldest of them is discarded.
  std::size_t max_queued_frames = 16;
  // Bytes of other frames held per connection, the one being written included; a peer that
  // lets more pile up is cut off. A connection holding nothing always takes one frame, however
  // large, so that a peer that reads gets every reply.
  std::size_t max_queued_bytes = 4 << 20;
  // The same bytes over all connections. A frame that would take the total past this makes the
  // connections whose oldest frame has waited longest go first, until it fits or no other
  // connection holds anything.
  std::size_t max_total_queued_bytes = 8 << 20;
  // How long close() waits for peers to answer the close handshake before cutting them off.
  std::chrono::milliseconds close_grace{250};
  // A peer silent this long, pings included (sent at half the time), is taken as gone.
  std::chrono::milliseconds idle_timeout{30000};
  // Time allowed from TCP accept to a finished WebSocket upgrade.
  std::chrono::milliseconds handshake_timeout{2000};
  // Upgraded connections held at once. One more that asks to upgrade makes the connection go
  // that has sent nothing for longest (pongs do not count), so that tabs left open cannot keep
  // a browser out; it is refused only while every slot is still upgrading.
  std::size_t max_connections = 64;
  // Connections not yet upgraded; one more makes the oldest of them go, so that sockets which
  // never send a request cannot keep a browser out.
  std::size_t max_pending = 128;
  // Wait before accepting again after a failed accept (out of descriptors, for one).
  std::chrono::milliseconds accept_retry{100};
};

struct UpgradeRequest {
  std::string target;
};

namespace detail {
class Session;
}

// Handle of one connection, passed by value. It stays safe to use after the connection has
// gone: sends are then ignored and open() is false. Loop thread only.
class WebSocket {
 public:
  WebSocket() = default;

  // Queues one message. A droppable frame (a periodic status) may be discarded in favour of a
  // newer one when the peer does not keep up; other frames are never dropped, and a peer that
  // lets them pile up past the queue limits is disconnected.
  void send(const char* data, std::size_t length, OpCode op = OpCode::BINARY, bool droppable = false) const;
  void send(std::shared_ptr<const std::string> frame, OpCode op = OpCode::BINARY, bool droppable = false) const;
  // Starts the close handshake (normal closure) after the frame being written, if any.
  void close() const;

  bool open() const;
  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  bool operator==(const WebSocket& other) const { return id_ == other.id_; }
  bool operator!=(const WebSocket& other) const { return id_ != other.id_; }

 private:
  friend class detail::Session;
  WebSocket(std::weak_ptr<detail::Session> session, std::uint64_t id) : session_(std::move(session)), id_(id) {}

  std::weak_ptr<detail::Session> session_;
  std::uint64_t id_ = 0;
};

class Hub {
 public:
  using ConnectionHandler = std::function<void(WebSocket, const UpgradeRequest&)>;
  using MessageHandler = std::function<void(WebSocket, const char* data, std::size_t length, OpCode)>;
  using DisconnectionHandler = std::function<void(WebSocket, int code, const std::string& reason)>;

  explicit Hub(HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Set before run().
  void onConnection(ConnectionHandler handler);
  void onMessage(MessageHandler handler);
  void onDisconnection(DisconnectionHandler handler);

  // Binds and listens; port 0 takes a free port (see port()). On failure returns false and
  // error() tells why; the loop then simply has nothing to accept.
  bool listen(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;
  const std::string& error() const;

  // Runs the event loop on the calling thread until close() has taken effect.
  void run();

  // Thread-safe: runs fn on the loop thread.
  void post(std::function<void()> fn);
  // Thread-safe: stops accepting, closes every connection (disconnection handlers run) and
  // makes run() return. Safe to call before run() and more than once.
  void close();

  // Open connections; loop thread only.
  std::size_t connectionCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace webhub

#pragma GCC visibility pop
