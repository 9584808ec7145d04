// The browser bridge every device program runs: a WebSocket server on the program's port that
// counts its clients, pushes the program's status to the newest one still connected at a fixed
// period and hands each received frame to the program as its command message (or, in reply
// mode, answers it).
//
// Threads: the hub lives on the server thread (threadWebServer); handlers, command actions and
// every send run there. The push thread (threadWebGUI) or an executor timer (pushStatus) builds
// status frames and hands them over through the hub's loop. Client count and push target are
// guarded by one mutex.
//
// In a device class (members destroyed after the threads have been joined):
//   bridge_ = std::make_shared<KorvaWebBridge>(KorvaWebBridgeConfig{5550, "K8", "K8", 1}, stop_threads);
//   bridge_->setStatus<DeviceK8Status>([this] { return DeviceK8Status(); });
//   bridge_->setCommands(KorvaWebCommands<DeviceServoCommand>().on("setMode", [this](auto& c) { ... }));
//   bridge_->start();
//   ...
//   stop_threads = true;
//   bridge_->shutdown();
#pragma once

#include <webhub/Hub.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

enum class KorvaWebMode {
  Push,   // push thread sends the status at the push period
  Timer,  // the program calls pushStatus() from its own timer
  Reply,  // no push; every command frame gets one status frame back (the manager)
};

struct KorvaWebBridgeConfig {
  int port = 0;
  std::string display_name;     // in the ready line
  std::string connection_name;  // in the connection and disconnection lines
  int push_rate = 1;            // pushes per second; the period is 1000 / rate ms
  int idle_period_ms = 200;     // wait between checks while nobody is connected
  int first_push_delay_ms = 1000;
  KorvaWebMode mode = KorvaWebMode::Push;
  std::string host = "0.0.0.0";
  // Browser clients at once; one more takes the place of the client silent longest.
  std::size_t max_connections = 16;
  // Largest command frame taken; a program whose commands are small sets a small limit, since
  // every connection may hold one unfinished frame of this size.
  std::size_t max_message_bytes = 1 << 20;
};

// Encodes a message into a buffer of exactly its encoded size.
template <class Message>
std::string KorvaWebEncode(const Message& message) {
  std::string frame(message.ByteSizeLong(), '\0');
  message.SerializeToArray(frame.data(), static_cast<int>(frame.size()));
  return frame;
}

// Lines about dropped frames: the first at once, then at most one per interval that counts the
// drops since the last line. A browser sending garbage must not flood the journal.
class KorvaWebDropReport {
 public:
  explicit KorvaWebDropReport(std::chrono::milliseconds interval = std::chrono::seconds(10)) : interval_(interval) {}
  void dropped(std::ostream& out, const std::string& who, std::size_t length, const std::string& type);

 private:
  std::mutex mutex_;
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  std::uint64_t unreported_ = 0;
};

// The process's report, shared by every decode.
KorvaWebDropReport& korvaWebDropReport();

// Decodes one frame. A frame that is not a complete, valid encoding is dropped and reported on
// standard error: nothing acts on a half-decoded command.
template <class Command>
bool KorvaWebDecode(const char* data, std::size_t length, Command& command, const std::string& who) {
  if (command.ParseFromArray(data, static_cast<int>(length))) return true;
  korvaWebDropReport().dropped(std::cerr, who, length, command.GetTypeName());
  return false;
}

// The command words of a program and their actions, matched exactly over the whole word.
template <class Command>
class KorvaWebCommands {
 public:
  using Action = std::function<void(const Command&)>;
  enum class Result { Dropped, Unknown, Handled };

  KorvaWebCommands& on(const std::string& word, Action action) {
    actions_[word] = std::move(action);
    return *this;
  }

  Result dispatch(const char* data, std::size_t length, const std::string& who) const {
    Command command;
    if (!KorvaWebDecode(data, length, command, who)) return Result::Dropped;
    auto it = actions_.find(command.command());
    if (it == actions_.end()) return Result::Unknown;
    it->second(command);
    return Result::Handled;
  }

 private:
  std::unordered_map<std::string, Action> actions_;
};

class KorvaWebBridge {
 public:
  // Returns the encoded status, or nothing when the program holds this cycle's frame back.
  using StatusBuilder = std::function<std::optional<std::string>()>;
  using FrameHandler = std::function<void(const char* data, std::size_t length)>;
  // Returns the encoded reply, or nothing to send no reply.
  using RequestHandler = std::function<std::optional<std::string>(const char* data, std::size_t length)>;
  // Runs on the server thread after a client has left, with the remaining client count.
  using DisconnectAction = std::function<void(int clients)>;

  // stop_threads is the program's stop flag; it must outlive the bridge.
  KorvaWebBridge(KorvaWebBridgeConfig config, std::atomic<bool>& stop_threads);
  ~KorvaWebBridge();
  KorvaWebBridge(const KorvaWebBridge&) = delete;
  KorvaWebBridge& operator=(const KorvaWebBridge&) = delete;

  // Hooks, set before start(). Programs without browser messages leave them empty: they then
  // push nothing and ignore every frame.
  void setStatusBuilder(StatusBuilder builder) { status_builder_ = std::move(builder); }
  void setFrameHandler(FrameHandler handler) { frame_handler_ = std::move(handler); }
  void setRequestHandler(RequestHandler handler) { request_handler_ = std::move(handler); }
  void setDisconnectAction(DisconnectAction action) { disconnect_action_ = std::move(action); }

  // Typed forms of the hooks.
  template <class Status>
  void setStatus(std::function<Status()> build, std::function<bool()> send_condition = {}) {
    setStatusBuilder([build = std::move(build), send_condition = std::move(send_condition)]() -> std::optional<std::string> {
      std::string frame = KorvaWebEncode(build());
      if (send_condition && !send_condition()) return std::nullopt;
      return frame;
    });
  }

  template <class Command>
  void setCommands(KorvaWebCommands<Command> commands) {
    setFrameHandler([this, commands = std::move(commands)](const char* data, std::size_t length) {
      commands.dispatch(data, length, config_.connection_name);
    });
  }

  template <class Command, class Status>
  void setRequestProcessor(std::function<Status(Command)> process) {
    setRequestHandler([this, process = std::move(process)](const char* data, std::size_t length) -> std::optional<std::string> {
      Command command;
      if (!KorvaWebDecode(data, length, command, config_.connection_name)) return std::nullopt;
      return KorvaWebEncode(process(command));
    });
  }

  // Starts the server thread and, in push mode, the push thread after it. Returns once the
  // server has tried to listen.
  void start();
  // One push cycle, for programs that push from an executor timer.
  void pushStatus();
  // Closes the hub on its own thread and joins both threads. Idempotent; also run by the
  // destructor.
  void shutdown();

  void threadWebServer();
  void threadWebGUI();

  int clientCount() const;
  int pushPeriodMs() const { return 1000 / config_.push_rate; }
  // The port actually bound (differs from the configured one only for port 0); 0 if none.
  std::uint16_t boundPort() const { return bound_port_.load(); }

 private:
  void onConnection(webhub::WebSocket ws);
  void onDisconnection(webhub::WebSocket ws);
  void onMessage(webhub::WebSocket ws, const char* data, std::size_t length);
  void handOver(std::string frame);
  void sendToTarget(const std::shared_ptr<const std::string>& frame);
  bool hasTarget() const;
  // Sleeps up to ms; returns false when the bridge is stopping.
  bool wait(int ms);
  bool stopping() const { return stop_threads_.load() || stopping_.load(); }

  KorvaWebBridgeConfig config_;
  std::atomic<bool>& stop_threads_;
  webhub::Hub hub_;

  StatusBuilder status_builder_;
  FrameHandler frame_handler_;
  RequestHandler request_handler_;
  DisconnectAction disconnect_action_;

  mutable std::mutex clients_mutex_;
  // Connected clients, oldest first; the newest is the push target.
  std::vector<webhub::WebSocket> clients_;
  int client_count_ = 0;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  bool listen_tried_ = false;  // guarded by wake_mutex_
  std::atomic<std::uint16_t> bound_port_{0};

  std::shared_ptr<std::thread> server_thread_;
  std::shared_ptr<std::thread> push_thread_;
  std::once_flag shutdown_once_;
};
