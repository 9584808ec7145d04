// The far end of a simulated CAN bus: a SOCK_SEQPACKET Unix listener (usually under a board
// root, e.g. "$KORVA_ROOT/sim/can0.sock") that the board simulator's can kind connects every
// CAN socket of a program to. Each packet is one 16-byte struct can_frame.
#pragma once

#include <linux/can.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korva::sim {

class CanPeerServer {
 public:
  using FrameHandler = std::function<void(const struct can_frame&)>;

  // Binds and listens at path (an old socket file there is replaced); throws on failure.
  explicit CanPeerServer(std::string path);
  ~CanPeerServer();
  CanPeerServer(const CanPeerServer&) = delete;
  CanPeerServer& operator=(const CanPeerServer&) = delete;

  // Accepts connections and hands every frame received to the handler, for up to timeout_ms
  // (-1: until one event); returns after handling what arrived. Several threads may wait here at
  // once: whichever runs first takes what arrived, and the handler sees one frame at a time, in
  // the order each connection sent them.
  void poll(int timeout_ms, const FrameHandler& handler);
  // Sends a frame to every connection (replies of a simulated device).
  void send(const struct can_frame& frame);
  size_t connections() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::mutex serve_mutex_;  // one thread takes frames at a time: the order of the bus holds
  mutable std::mutex mutex_;
  std::vector<int> connections_;
};

}  // namespace korva::sim
