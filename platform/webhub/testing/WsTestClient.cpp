// The test client's Beast machinery, compiled once instead of in every test that connects.
#include "WsTestClient.h"

#include <korva/sim/wait.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace webhub::testing {

// Work is split between two threads. Public methods post handlers to ioc_, which one thread runs,
// so after construction ws_, buf_, out_, writing_ and open_ are touched by that thread alone and
// need no lock. What the test thread reads back (frames_, arrivals_, count_, closed_, close_code_)
// and the keep_ switch sit behind mutex_, with cv_ waking the waiters.
class WsTestClient::Impl {
 public:
  using Clock = std::chrono::steady_clock;

  // The work guard keeps run() from returning while nothing is pending; without it the thread
  // could end before connect() posts its first handler.
  Impl() : work_(boost::asio::make_work_guard(ioc_)), ws_(ioc_) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Handlers capture this, so the thread must be joined before any member goes. The cut makes
  // pending reads and writes finish with an error, and dropping the guard lets run() end once they
  // have.
  ~Impl() {
    boost::asio::post(ioc_, [this] { cut(); });
    work_.reset();
    if (thread_.joinable()) {
      // Give the cut a moment to unwind pending operations, then stop regardless.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ioc_.stop();
      thread_.join();
    }
  }

  // With read false the client never reads after the handshake (a stalled browser); a small
  // receive buffer makes the server side notice that quickly. A refused connection fails at once;
  // the bound only waits out a handshake that a busy machine serves late.
  bool connect(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
               bool read = true) {
    // Shared with the handlers because connect() may give up on time-out while they are still
    // pending; a late set_value then still finds a live promise.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    boost::asio::post(ioc_, [this, port, read, done] {
      namespace asio = boost::asio;
      auto& socket = boost::beast::get_lowest_layer(ws_);
      boost::beast::error_code ec;
      // Opened by hand because the buffer size can only be set on an open socket, and it must be
      // set before connecting to shape the TCP window offered to the server.
      socket.open(asio::ip::tcp::v4(), ec);
      if (!read) socket.set_option(asio::socket_base::receive_buffer_size(4096), ec);
      const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
      socket.async_connect(endpoint, [this, port, read, done](boost::beast::error_code ec) {
        if (ec) return done->set_value(false);
        // Sends small frames at once instead of letting TCP hold them back to merge them, which
        // would distort timings.
        boost::beast::get_lowest_layer(ws_).set_option(boost::asio::ip::tcp::no_delay(true));
        ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", [this, read, done](boost::beast::error_code ec) {
          if (ec) return done->set_value(false);
          // Set before the promise is fulfilled, so a close() that follows a successful connect()
          // finds the connection open.
          open_ = true;
          done->set_value(true);
          // Without the read loop no frame is queued or counted and a close by the server goes
          // unnoticed; closed_ can then be set only through close().
          if (read) readLoop();
        });
      });
    });
    if (result.wait_for(timeout) != std::future_status::ready) return false;
    return result.get();
  }

  // Largest frame accepted (Beast's default is 16 MB); call before connect().
  void maxMessage(std::size_t bytes) {
    boost::asio::post(ioc_, [this, bytes] { ws_.read_message_max(bytes); });
  }

  // Returns without waiting for the write. Beast allows one write at a time on a stream, so frames
  // queue in out_ and a new write starts only when none is running.
  void send(std::string data, bool text = false) {
    auto frame = std::make_shared<std::string>(std::move(data));
    boost::asio::post(ioc_, [this, frame, text] {
      out_.push_back({std::move(*frame), text});
      if (!writing_) write();
    });
  }

  // Next received frame, or nothing within the time-out.
  std::optional<Frame> next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A frame already queued is returned at once, even after the connection has closed. A close
    // does not end the wait early.
    if (!cv_.wait_for(lock, timeout, [this] { return !frames_.empty(); })) return std::nullopt;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }

  // True once the server has closed the connection (or it broke).
  bool waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }

  // 0 until the connection has ended, then the code given to the first markClosed.
  int closeCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_code_;
  }

  // Counts frames in both payload modes, including those next() has already taken out.
  std::size_t received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  // Keep only arrival times (benchmarks with many frames).
  void keepPayloads(bool keep) {
    // Applies to frames that arrive from now on. Each frame goes either to frames_ or to
    // arrivals_, so with payloads off next() finds nothing new, and with them on arrivals() does
    // not grow.
    std::lock_guard<std::mutex> lock(mutex_);
    keep_ = keep;
  }

  std::vector<Clock::time_point> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

  // Starts the close handshake; waits for its end.
  void close(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    boost::asio::post(ioc_, [this] {
      if (!open_) return;
      open_ = false;
      // The result is ignored so that waiters wake even when the server drops the connection in
      // the middle of the handshake.
      ws_.async_close(boost::beast::websocket::close_code::normal, [this](boost::beast::error_code) { markClosed(1000); });
    });
    waitClosed(timeout);
  }

  // Drops the TCP connection without a close handshake (a browser that crashed).
  void abort() {
    // Only posts the cut and returns. A pending read then fails, which reports the close as 1006.
    boost::asio::post(ioc_, [this] { cut(); });
  }

 private:
  void readLoop() {
    // One read is outstanding at a time, and each completes with a whole message. The next starts
    // from the handler, so the loop ends by itself at the first error.
    ws_.async_read(buf_, [this](boost::beast::error_code ec, std::size_t) {
      if (ec) {
        // After a close frame from the server its own code is kept; 1006 is WebSocket's code for a
        // connection that ended without one.
        markClosed(ec == boost::beast::websocket::error::closed ? ws_.reason().code : 1006);
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        const auto now = Clock::now();
        if (keep_) {
          frames_.push_back({boost::beast::buffers_to_string(buf_.data()), ws_.got_text(), now});
        } else {
          arrivals_.push_back(now);
        }
      }
      cv_.notify_all();
      // The payload has been copied by now. Without emptying the buffer the next message would be
      // appended to this one.
      buf_.consume(buf_.size());
      readLoop();
    });
  }

  // Needs a non-empty out_ and no write in flight. The frame stays at the front until its write
  // completes, because the buffer points into it; push_back on a deque leaves that reference
  // valid.
  void write() {
    writing_ = true;
    ws_.text(out_.front().second);
    ws_.async_write(boost::asio::buffer(out_.front().first), [this](boost::beast::error_code ec, std::size_t) {
      writing_ = false;
      out_.pop_front();
      if (!ec && !out_.empty()) write();
    });
  }

  void markClosed(int code) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The first code wins, since a pending read and close() can both report the end. If the
      // server closed with 1001 and the test then calls close(), the 1000 is ignored and
      // closeCode() still gives 1001.
      if (!closed_) close_code_ = code;
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Runs on the I/O thread only. Clearing open_ keeps a later close() from starting a handshake on
  // the dead socket, and the error_code overload keeps a failing close from throwing.
  void cut() {
    open_ = false;
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).close(ec);
  }

  // Declared first and so destroyed last: the guard and the stream both refer to it.
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  std::deque<std::pair<std::string, bool>> out_;
  bool writing_ = false;
  bool open_ = false;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  std::vector<Clock::time_point> arrivals_;
  std::size_t count_ = 0;
  bool keep_ = true;
  bool closed_ = false;
  int close_code_ = 0;
};


WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
WsTestClient::~WsTestClient() = default;
bool WsTestClient::connect(std::uint16_t port, std::chrono::milliseconds timeout, bool read) {
  return impl_->connect(port, korva::sim::scaled(timeout), read);
}
void WsTestClient::maxMessage(std::size_t bytes) { impl_->maxMessage(bytes); }
void WsTestClient::send(std::string data, bool text) { impl_->send(std::move(data), text); }
std::optional<Frame> WsTestClient::next(std::chrono::milliseconds timeout) {
  return impl_->next(korva::sim::scaled(timeout));
}
bool WsTestClient::waitClosed(std::chrono::milliseconds timeout) {
  return impl_->waitClosed(korva::sim::scaled(timeout));
}
int WsTestClient::closeCode() { return impl_->closeCode(); }
std::size_t WsTestClient::received() { return impl_->received(); }
void WsTestClient::keepPayloads(bool keep) { impl_->keepPayloads(keep); }
std::vector<WsTestClient::Clock::time_point> WsTestClient::arrivals() { return impl_->arrivals(); }
void WsTestClient::close(std::chrono::milliseconds timeout) { impl_->close(korva::sim::scaled(timeout)); }
void WsTestClient::abort() { impl_->abort(); }

}  // namespace webhub::testing
