/*
 * Serves browsers through a WebSocket hub: it counts clients, passes their frames to the program's
 * hooks and sends status frames to one of them. Hub callbacks and sends run in threadWebServer,
 * while threadWebGUI or the program's own timer calls pushStatus, whose frame goes through
 * handOver and the hub's loop to sendToTarget. clients_mutex_ guards the client list and count;
 * wake_mutex_ and wake_ serve the start handshake and the timed waits. The hooks are set before
 * start(), and shutdown() ends both threads.
 */
#include "KorvaWebBridge.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

void KorvaWebDropReport::dropped(std::ostream& out, const std::string& who, std::size_t length,
                                 const std::string& type) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // The interval runs from the last printed line, not from the last drop, so a steady stream still
  // gets a line now and then. With 10 s, drops at 0, 3 and 9 s print one line and count two; a
  // drop at 11 s prints with "and 2 more".
  if (last_line_ && now - *last_line_ < interval_) {
    ++unreported_;
    return;
  }
  out << "Web bridge " << who << ": dropped a frame of " << length << " bytes that is not a valid " << type;
  if (unreported_ > 0) out << " (and " << unreported_ << " more since the last report)";
  out << std::endl;
  last_line_ = now;
  unreported_ = 0;
}

KorvaWebDropReport& korvaWebDropReport() {
  static KorvaWebDropReport report;
  return report;
}

namespace {
webhub::HubOptions hubOptions(const KorvaWebBridgeConfig& config) {
  webhub::HubOptions options;
  options.max_connections = config.max_connections;
  options.max_message_bytes = config.max_message_bytes;
  return options;
}
}  // namespace

// hub_ is built from config_, not from the parameter, which has been moved from by then; this
// relies on config_ being declared before hub_ in the class.
KorvaWebBridge::KorvaWebBridge(KorvaWebBridgeConfig config, std::atomic<bool>& stop_threads)
    : config_(std::move(config)), stop_threads_(stop_threads), hub_(hubOptions(config_)) {
  // pushPeriodMs() divides by the rate, so zero or a negative rate becomes one push per second.
  if (config_.push_rate < 1) config_.push_rate = 1;
}

KorvaWebBridge::~KorvaWebBridge() { shutdown(); }

void KorvaWebBridge::start() {
  server_thread_ = std::make_shared<std::thread>(&KorvaWebBridge::threadWebServer, this);
  {
    std::unique_lock<std::mutex> lock(wake_mutex_);
    // listen_tried_ is set on failure as well as on success, so a port that cannot be bound does
    // not hold the caller here. The predicate also covers a server thread that got there before
    // this wait.
    wake_.wait(lock, [this] { return listen_tried_; });
  }
  if (config_.mode == KorvaWebMode::Push) {
    push_thread_ = std::make_shared<std::thread>(&KorvaWebBridge::threadWebGUI, this);
  }
}

void KorvaWebBridge::shutdown() {
  std::call_once(shutdown_once_, [this] {
    stopping_ = true;
    wake_.notify_all();
    hub_.close();
  });
  // Called from a command action (on the server thread itself), the loop ends once the action
  // returns; the join is then left to a later call, at the latest the destructor's.
  const auto self = std::this_thread::get_id();
  // The joins stay outside call_once so that a call from another thread can still finish what a
  // call on the server thread had to skip; joinable() passes over a thread already joined.
  for (auto* t : {&server_thread_, &push_thread_}) {
    if (*t && (*t)->joinable() && (*t)->get_id() != self) (*t)->join();
  }
}

void KorvaWebBridge::threadWebServer() {
  hub_.onConnection([this](webhub::WebSocket ws, const webhub::UpgradeRequest&) { onConnection(ws); });
  hub_.onDisconnection([this](webhub::WebSocket ws, int, const std::string&) { onDisconnection(ws); });
  hub_.onMessage([this](webhub::WebSocket ws, const char* data, std::size_t length, webhub::OpCode) {
    onMessage(ws, data, length);
  });

  // Ready only once the port is ours; without it the program goes on with no browser port.
  if (hub_.listen(config_.host, static_cast<std::uint16_t>(config_.port))) {
    bound_port_ = hub_.port();
    std::cout << "Korva Web Socket " << config_.display_name << " GUI Ready: " << config_.port << std::endl;
  } else {
    std::cerr << "Korva Web Socket " << config_.display_name << ": " << hub_.error() << std::endl;
  }
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    listen_tried_ = true;
  }
  wake_.notify_all();

  hub_.run();
}

void KorvaWebBridge::threadWebGUI() {
  if (!wait(config_.first_push_delay_ms)) return;
  while (!stopping()) {
    if (clientCount() < 1 || !hasTarget()) {
      wait(config_.idle_period_ms);
      continue;
    }
    pushStatus();
    wait(pushPeriodMs());
  }
}

void KorvaWebBridge::pushStatus() {
  // Repeated here because a program's timer calls this directly, without the push loop's checks;
  // no status is built when nobody would get it.
  if (stopping_ || !status_builder_ || clientCount() < 1 || !hasTarget()) return;
  try {
    if (auto frame = status_builder_()) handOver(std::move(*frame));
  } catch (const std::exception& e) {
    // A failed cycle is dropped; the next one tries again.
    std::cerr << "Web bridge " << config_.connection_name << ": status not sent: " << e.what() << std::endl;
  }
}

void KorvaWebBridge::handOver(std::string frame) {
  auto shared = std::make_shared<const std::string>(std::move(frame));
  hub_.post([this, shared] { sendToTarget(shared); });
}

// Server thread: the frame goes to whoever is the push target now; with none it is dropped.
void KorvaWebBridge::sendToTarget(const std::shared_ptr<const std::string>& frame) {
  webhub::WebSocket target;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    // The socket is copied out so that the send happens without clients_mutex_ held.
    if (!clients_.empty()) target = clients_.back();
  }
  if (target) target.send(frame, webhub::OpCode::BINARY, /*droppable=*/true);
}

void KorvaWebBridge::onConnection(webhub::WebSocket ws) {
  int count;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    // In reply mode the list stays empty, so hasTarget() is false and pushStatus() sends nothing,
    // while the count still goes up.
    if (config_.mode != KorvaWebMode::Reply) clients_.push_back(ws);
    count = ++client_count_;
  }
  std::cout << "Connected to web bridge " << config_.connection_name << ", client count: " << count << std::endl;
}

void KorvaWebBridge::onDisconnection(webhub::WebSocket ws) {
  int count;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    count = --client_count_;
    // When the target leaves, the newest of those still connected takes its place.
    clients_.erase(std::remove(clients_.begin(), clients_.end(), ws), clients_.end());
  }
  if (disconnect_action_) {
    try {
      // Called after the lock is released, so the action may itself ask for clientCount() without
      // blocking on the mutex.
      disconnect_action_(count);
    } catch (const std::exception& e) {
      std::cerr << "Web bridge " << config_.connection_name << ": disconnection action failed: " << e.what() << std::endl;
    }
  }
  std::cout << "Disconnected from web bridge " << config_.connection_name << ", client count: " << count << std::endl;
}

void KorvaWebBridge::onMessage(webhub::WebSocket ws, const char* data, std::size_t length) {
  // An action that throws must not take the server thread, and every other client, with it.
  try {
    if (config_.mode == KorvaWebMode::Reply) {
      if (!request_handler_) return;
      if (auto reply = request_handler_(data, length)) {
        ws.send(std::make_shared<const std::string>(std::move(*reply)), webhub::OpCode::BINARY);
      }
    } else if (frame_handler_) {
      frame_handler_(data, length);
    }
  } catch (const std::exception& e) {
    std::cerr << "Web bridge " << config_.connection_name << ": command failed: " << e.what() << std::endl;
  }
}

int KorvaWebBridge::clientCount() const {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  return client_count_;
}

bool KorvaWebBridge::hasTarget() const {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  return !clients_.empty();
}

bool KorvaWebBridge::wait(int ms) {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping(); });
}
