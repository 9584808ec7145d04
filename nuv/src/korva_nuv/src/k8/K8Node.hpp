#pragma once
// The CAN motor drive program's node: four motors on the raw SocketCAN bus "can0", each
// started once and then given one speed frame per message on its speed topic.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/float32.hpp>

#include "K8Bus.hpp"
#include "KorvaROS2Node.hpp"
#include "KorvaWebBridge.hpp"
#include "korva_can_stop.hpp"
#include "korva_output_stop.hpp"

class K8Node : public KorvaROS2Node {
 public:
  K8Node(std::string config_dir, std::string node_name);
  ~K8Node() override;

  void paramReload();
  // The handler of motor_<index>_speed: refuses a speed that is not a finite number.
  void onSpeed(int index, float speed);
  // Hands the speed to the send thread and returns at once: a full transmit queue delays the
  // frame, never the executor.
  void send_motor_command(uint8_t motor, float speed);
  // START, retried while the transmit queue is full.
  void start_motor(uint8_t motor);
  void threadMain();
  // Writes the waiting speeds, each retried while the transmit queue is full.
  void threadSend();

  std::atomic<int> can_socket{-1};
  // Speeds may come at any rate: a broken bus is written when it starts failing, then counted.
  KorvaCommon::RepeatedFailureLog send_log_{"CAN frame send", failureLogSink()};
  std::atomic<int> frequency{1};
  int web_port = 5550;
  int web_rate = 1;

  // Zero speed to every motor, before anything else stops.
  korva::OutputStop output_stop{[this] { return zeroMotors(); }, "motors", log_manager};

 private:
  // Zero speed to every motor on the open socket; false when a frame did not go out.
  bool zeroMotors();
  // The browser, the bus thread and the speed subscriptions; and their end, motors first.
  void startRunning();
  void stopRunning();

  // One write of frame under the output stop; -1 with errno (ECANCELED once stopped) otherwise.
  ssize_t writeOnce(const struct can_frame& frame);

  // The speeds waiting for the bus, per motor. A zero is owed until it is written, whatever
  // the bus answers; a newer speed is tried once (a full queue aside) and, written, replaces
  // the owed zero. generation counts the speeds taken, so the send thread clears only what it
  // wrote. Under send_mutex_.
  struct Waiting {
    bool zero = false;
    bool has_speed = false;
    float speed = 0.0f;
    unsigned generation = 0;
    unsigned zero_generation = 0;  // the speed count when the owed zero came
    bool zero_told = false;        // the owed zero's failure is logged once
    std::chrono::steady_clock::time_point retry_at{};  // the owed zero's next try
  };
  // Zero owed to the motors whose bit is set (bit 0: motor 1), their failure already told.
  void oweZeros(unsigned motors);
  // Opens "can0", again every second until it opens or the program stops; -1 when stopping.
  int openBusRetrying();
  std::mutex send_mutex_;
  std::condition_variable send_wake_;
  Waiting waiting_[korva_k8::kMotors];
  korva::CanSpell can_spell_;
  std::shared_ptr<std::thread> send_thread;

  std::vector<rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr> speed_subscriptions;
  std::vector<std::string> speed_topics_;
  std::shared_ptr<KorvaWebBridge> bridge_;
  std::shared_ptr<std::thread> main_thread;
};
