#include "webhub/Hub.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/optional.hpp>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>

namespace webhub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Hub::Impl {
  explicit Impl(HubOptions o)
      : options(o), work(asio::make_work_guard(ioc)), acceptor(ioc), grace_timer(ioc), accept_timer(ioc) {}

  void accept();
  void forget(std::uint64_t id);
  void closeAll();
  // Drops the connections holding frames longest, but for_whom, until size more bytes fit.
  void makeRoomInTotal(const detail::Session* for_whom, std::size_t size);
  // The upgraded connection that has sent nothing for longest, or null.
  std::shared_ptr<detail::Session> longestSilent();

  HubOptions options;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  asio::steady_timer grace_timer;
  asio::steady_timer accept_timer;
  bool accept_failing = false;
  std::map<std::uint64_t, std::shared_ptr<detail::Session>> sessions;
  std::uint64_t next_id = 1;
  std::size_t open_count = 0;
  std::size_t slots = 0;  // sessions upgraded or upgrading, counted against max_connections
  std::size_t queued_total = 0;  // frames held that may not be dropped, over all sessions
  bool closing = false;
  std::uint16_t bound_port = 0;
  std::string error;

  ConnectionHandler on_connection;
  MessageHandler on_message;
  DisconnectionHandler on_disconnection;
};

namespace detail {

using Clock = std::chrono::steady_clock;

// A frame this large going back to the allocator is handed back to the system at once: a board
// has no room for a heap that keeps the peak of a few log replies.
constexpr std::size_t kGiveBackBytes = 1 << 20;

struct Outgoing {
  std::shared_ptr<const std::string> data;
  OpCode op;
  bool droppable;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Hub::Impl& hub, tcp::socket socket, std::uint64_t id) : hub_(hub), ws_(std::move(socket)), id_(id) {}

  void start() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    beast::get_lowest_layer(ws_).expires_after(hub_.options.handshake_timeout);
    http::async_read(beast::get_lowest_layer(ws_), read_buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  WebSocket handle() { return WebSocket(weak_from_this(), id_); }
  bool open() const { return opened_ && !gone_ && !closing_; }
  bool holding() const { return queued_bytes_ > 0 && !gone_ && !closing_; }
  Clock::time_point heldSince() const { return held_since_; }
  Clock::time_point lastHeard() const { return last_heard_; }

  void enqueue(Outgoing out) {
    if (!open()) return;
    if (!makeRoom(out)) return;
    if (!out.droppable) hold(out.data->size());
    queue_.push_back(std::move(out));
    if (!writing_) write();
  }

  void close() {
    if (gone_ || closing_) return;
    closing_ = true;
    if (!opened_) {
      cut();
      return;
    }
    // Frames not yet started are of no use to a peer that is leaving.
    releaseWaiting();
    if (!writing_) closeHandshake();
  }

  // Cuts off a peer that holds more than it may; what it held goes back at once (the frame
  // being written once its write has failed).
  void drop() {
    if (gone_ || closing_) return;
    closing_ = true;
    releaseWaiting();
    leaveTotal();
    cut();
  }

  bool pending() const { return !slot_ && !gone_; }
  // Ends a connection still waiting for its request, at once and without a handler.
  void evict() { finish(1006, ""); }
  // Ends an upgraded connection at once to give its slot to a new one.
  void replace() { finish(1006, "replaced by a newer connection"); }

  // Drops the TCP connection at once; pending operations then fail and finish() runs.
  void cut() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void onRequest(beast::error_code ec) {
    if (ec) return finish(1006, "");
    if (closing_) return finish(1006, "");
    if (hub_.slots >= hub_.options.max_connections) {
      auto silent = hub_.longestSilent();
      if (!silent) return finish(1006, "");
      silent->replace();
    }
    slot_ = true;
    ++hub_.slots;
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = hub_.options.handshake_timeout;
    timeouts.idle_timeout = hub_.options.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(hub_.options.max_message_bytes);
    request_.target = std::string(parser_->get().target());
    ws_.async_accept(parser_->get(), [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
  }

  void onAccept(beast::error_code ec) {
    parser_.reset();
    if (ec || closing_) return finish(1006, "");
    opened_ = true;
    last_heard_ = Clock::now();
    ++hub_.open_count;
    if (hub_.on_connection) hub_.on_connection(handle(), request_);
    read();
  }

  void read() {
    ws_.async_read(read_buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      if (ec == websocket::error::closed) return finish(ws_.reason().code, std::string(ws_.reason().reason.data(), ws_.reason().reason.size()));
      if (ec == websocket::error::message_too_big) return finish(websocket::close_code::too_big, "message too big");
      if (ec == beast::error::timeout) return finish(1006, "timed out");
      return finish(1006, "");
    }
    const OpCode op = ws_.got_text() ? OpCode::TEXT : OpCode::BINARY;
    last_heard_ = Clock::now();
    auto data = read_buf_.data();
    if (hub_.on_message && !gone_) {
      hub_.on_message(handle(), static_cast<const char*>(data.data()), data.size(), op);
    }
    read_buf_.consume(read_buf_.size());
    if (!gone_) read();
  }

  // Room for one more frame. A droppable frame makes the oldest waiting droppable frame go
  // (never the one being written), or is itself dropped. A peer that lets other frames pile up
  // is cut off rather than holding memory without bound.
  bool makeRoom(const Outgoing& out) {
    if (out.droppable) {
      std::size_t droppable = 0;
      for (const auto& q : queue_) droppable += q.droppable ? 1 : 0;
      if (droppable < hub_.options.max_queued_frames) return true;
      for (auto it = queue_.begin() + (writing_ ? 1 : 0); it != queue_.end(); ++it) {
        if (it->droppable) {
          queue_.erase(it);
          return true;
        }
      }
      return false;
    }
    const std::size_t size = out.data->size();
    if (queued_bytes_ > 0 && queued_bytes_ + size > hub_.options.max_queued_bytes) {
      drop();
      return false;
    }
    hub_.makeRoomInTotal(this, size);
    return true;
  }

  void hold(std::size_t bytes) {
    if (queued_bytes_ == 0) held_since_ = Clock::now();
    queued_bytes_ += bytes;
    if (in_total_) hub_.queued_total += bytes;
  }

  // Takes the front frame off the queue and lets its memory go.
  void popFront() {
    const Outgoing out = std::move(queue_.front());
    queue_.pop_front();
    release(out);
  }

  void release(const Outgoing& out) {
    if (out.droppable) return;
    queued_bytes_ -= out.data->size();
    if (in_total_) hub_.queued_total -= out.data->size();
  }

  // A connection cut off no longer counts in the hub's total: the frame it may still be
  // writing goes as soon as that write fails.
  void leaveTotal() {
    if (!in_total_) return;
    in_total_ = false;
    hub_.queued_total -= queued_bytes_;
  }

  // Every frame but the one being written.
  void releaseWaiting() {
    bool large = false;
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      large = large || queue_.back().data->size() >= kGiveBackBytes;
      release(queue_.back());
      queue_.pop_back();
    }
    if (large) ::malloc_trim(0);
  }

  void write() {
    writing_ = true;
    const Outgoing& out = queue_.front();
    ws_.binary(out.op == OpCode::BINARY);
    ws_.async_write(asio::buffer(*out.data),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(beast::error_code ec) {
    writing_ = false;
    if (!queue_.empty()) {
      const bool large = queue_.front().data->size() >= kGiveBackBytes;
      popFront();
      if (large) ::malloc_trim(0);
    }
    if (ec) {
      cut();
      return;
    }
    if (closing_) {
      if (!gone_) closeHandshake();
      return;
    }
    if (!queue_.empty()) write();
  }

  void closeHandshake() {
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code ec) {
      // The pending read sees the end of the stream and finishes the session.
      if (ec) self->cut();
    });
  }

  void finish(int code, const std::string& reason) {
    if (gone_) return;
    gone_ = true;
    // The frame being written stays until its write has ended: the write still refers to it.
    releaseWaiting();
    leaveTotal();
    cut();
    if (slot_) --hub_.slots;
    if (opened_) {
      --hub_.open_count;
      if (hub_.on_disconnection) hub_.on_disconnection(handle(), code, reason);
    }
    hub_.forget(id_);
  }

  Hub::Impl& hub_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer read_buf_;
  boost::optional<http::request_parser<http::empty_body>> parser_;
  UpgradeRequest request_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;  // of frames that may not be dropped, the one in flight included
  Clock::time_point held_since_;  // since queued_bytes_ last rose from zero
  Clock::time_point last_heard_;  // the upgrade or the last message from the peer
  bool in_total_ = true;          // queued_bytes_ counts in the hub's total
  std::uint64_t id_;
  bool slot_ = false;
  bool opened_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool gone_ = false;
};

}  // namespace detail

void WebSocket::send(const char* data, std::size_t length, OpCode op, bool droppable) const {
  send(std::make_shared<const std::string>(data, length), op, droppable);
}

void WebSocket::send(std::shared_ptr<const std::string> frame, OpCode op, bool droppable) const {
  if (auto s = session_.lock()) s->enqueue({std::move(frame), op, droppable});
}

void WebSocket::close() const {
  if (auto s = session_.lock()) s->close();
}

bool WebSocket::open() const {
  auto s = session_.lock();
  return s && s->open();
}

void Hub::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (closing || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: the queued connection stays readable, so retrying at once
      // would spin. Say so once per spell, and try again after a pause.
      // Plain stdio: with no descriptor to spare, nothing here may need one.
      if (!accept_failing) std::fprintf(stderr, "webhub: accept failed: %s, retrying\n", ec.message().c_str());
      accept_failing = true;
      accept_timer.expires_after(options.accept_retry);
      accept_timer.async_wait([this](beast::error_code ec) {
        if (!ec && !closing) accept();
      });
      return;
    }
    accept_failing = false;
    if (sessions.size() - slots >= options.max_pending) {
      // Ids grow, so the first pending session in the map is the oldest.
      for (auto& entry : sessions) {
        if (entry.second->pending()) {
          auto oldest = entry.second;  // evicting takes it out of the map
          oldest->evict();
          break;
        }
      }
    }
    const std::uint64_t id = next_id++;
    auto session = std::make_shared<detail::Session>(*this, std::move(socket), id);
    sessions.emplace(id, session);
    session->start();
    accept();
  });
}

void Hub::Impl::makeRoomInTotal(const detail::Session* for_whom, std::size_t size) {
  while (queued_total + size > options.max_total_queued_bytes) {
    std::shared_ptr<detail::Session> longest;
    for (auto& entry : sessions) {
      const auto& s = entry.second;
      if (s.get() == for_whom || !s->holding()) continue;
      if (!longest || s->heldSince() < longest->heldSince()) longest = s;
    }
    if (!longest) return;
    longest->drop();
  }
}

std::shared_ptr<detail::Session> Hub::Impl::longestSilent() {
  std::shared_ptr<detail::Session> silent;
  for (auto& entry : sessions) {
    const auto& s = entry.second;
    if (s->open() && (!silent || s->lastHeard() < silent->lastHeard())) silent = s;
  }
  return silent;
}

void Hub::Impl::forget(std::uint64_t id) {
  sessions.erase(id);
  if (closing && sessions.empty()) grace_timer.cancel();
}

void Hub::Impl::closeAll() {
  if (closing) return;
  closing = true;
  beast::error_code ec;
  acceptor.close(ec);
  accept_timer.cancel();
  work.reset();
  if (sessions.empty()) return;
  // Copy: a session may finish, and leave the map, while being closed.
  auto all = sessions;
  for (auto& entry : all) entry.second->close();
  grace_timer.expires_after(options.close_grace);
  grace_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    auto rest = sessions;
    for (auto& entry : rest) entry.second->cut();
  });
}

Hub::Hub(HubOptions options) : impl_(std::make_unique<Impl>(options)) {}

Hub::~Hub() {
  // Sessions hold a reference to the hub's state; release them before it goes.
  impl_->sessions.clear();
}

void Hub::onConnection(ConnectionHandler handler) { impl_->on_connection = std::move(handler); }
void Hub::onMessage(MessageHandler handler) { impl_->on_message = std::move(handler); }
void Hub::onDisconnection(DisconnectionHandler handler) { impl_->on_disconnection = std::move(handler); }

bool Hub::listen(const std::string& host, std::uint16_t port) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    impl_->error = "invalid address " + host + ": " + ec.message();
    return false;
  }
  const tcp::endpoint endpoint(address, port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
    beast::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  impl_->bound_port = acceptor.local_endpoint(ec).port();
  impl_->accept();
  return true;
}

std::uint16_t Hub::port() const { return impl_->bound_port; }
const std::string& Hub::error() const { return impl_->error; }

void Hub::run() { impl_->ioc.run(); }

void Hub::post(std::function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

void Hub::close() {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl] { impl->closeAll(); });
}

std::size_t Hub::connectionCount() const { return impl_->open_count; }

}  // namespace webhub
