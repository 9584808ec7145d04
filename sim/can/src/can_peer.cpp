/*
 * Carries CAN frames between a Unix listener and the programs connected to it, one frame per
 * packet. Threads wait in poll without a lock, then take turns under serve_mutex_ to accept, read
 * and call the handler. mutex_ guards only the connection list and is released before the handler
 * runs, so a handler may call send, but not poll.
 */
#include "korva/sim/can_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korva::sim {

CanPeerServer::CanPeerServer(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, the longest path is 107
  // bytes.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("CAN peer path too long: " + path_);
  std::strcpy(addr.sun_path, path_.c_str());
  // Non-blocking: of several threads woken by one connection, those that come second find nothing.
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw std::runtime_error("CAN peer socket: " + std::string(std::strerror(errno)));
  ::unlink(path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
    // Saved first, since close may change errno.
    const std::string why = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("CAN peer " + path_ + ": " + why);
  }
}

// Takes no lock, so threads must have left poll and send by now.
CanPeerServer::~CanPeerServer() {
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
  ::unlink(path_.c_str());
}

void CanPeerServer::poll(int timeout_ms, const FrameHandler& handler) {
  // The listener is entry 0; a connection accepted below is first read by a later call.
  std::vector<pollfd> fds{{listener_, POLLIN, 0}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : connections_) fds.push_back({fd, POLLIN, 0});
  }
  if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
  std::lock_guard<std::mutex> serving(serve_mutex_);
  if (fds[0].revents & POLLIN) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(fd);
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    {
      // Another thread may have closed it since this one's poll began.
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::find(connections_.begin(), connections_.end(), fds[i].fd) == connections_.end()) continue;
    }
    // Drains the queue until EAGAIN; a packet of another size is dropped and ends this round.
    for (;;) {
      struct can_frame frame {};
      const ssize_t n = ::recv(fds[i].fd, &frame, sizeof frame, MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(sizeof frame)) {
        handler(frame);
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        // The program closed its socket.
        std::lock_guard<std::mutex> lock(mutex_);
        ::close(fds[i].fd);
        // Closed and erased under one lock, so send never meets a descriptor number already closed
        // or reused.
        connections_.erase(std::remove(connections_.begin(), connections_.end(), fds[i].fd), connections_.end());
      }
      break;
    }
  }
}

void CanPeerServer::send(const struct can_frame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection whose buffer is full misses this frame instead of stalling the others.
  for (int fd : connections_) (void)::send(fd, &frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
}

size_t CanPeerServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

}  // namespace korva::sim
