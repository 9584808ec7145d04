// What an end-to-end test sees of a program's topics: a node of the test process spinning on a
// thread of its own, per topic every message with its arrival time, and a one-shot publisher.
// Header only, so the fakes library itself does not depend on rclcpp; tests link it anyway.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/ros_up.hpp>
#include <korva/sim/wait.hpp>
#include <rclcpp/rclcpp.hpp>

namespace korva::sim {

// A node of this process, spun until the object goes.
class ListenerNode {
 public:
  explicit ListenerNode(const std::string& name) : node_(std::make_shared<rclcpp::Node>(name)) {
    executor_.add_node(node_);
    spin_ = std::thread([this] {
      executor_.spin();
      done_ = true;
    });
  }
  ~ListenerNode() {
    // A cancel that comes before the thread has entered spin() is lost: repeat it until spin ends.
    while (!done_) {
      executor_.cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    spin_.join();
  }
  ListenerNode(const ListenerNode&) = delete;
  ListenerNode& operator=(const ListenerNode&) = delete;

  rclcpp::Node& node() { return *node_; }
  rclcpp::Node* operator->() { return node_.get(); }

 private:
  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::atomic<bool> done_{false};
  std::thread spin_;
};

// Every message of one topic with its arrival time. The callback shares the log, so the
// listener may go while its node still spins.
template <class Msg>
class TopicListener {
 public:
  TopicListener(ListenerNode& node, const std::string& topic, const rclcpp::QoS& qos)
      : log_(std::make_shared<Log>()) {
    sub_ = node->create_subscription<Msg>(topic, qos, [log = log_](const Msg& msg) {
      std::lock_guard<std::mutex> lock(log->m);
      log->messages.push_back(msg);
      log->at.push_back(Clock::now());
    });
  }

  size_t count() const {
    std::lock_guard<std::mutex> lock(log_->m);
    return log_->messages.size();
  }
  std::vector<Msg> messages() const {
    std::lock_guard<std::mutex> lock(log_->m);
    return log_->messages;
  }
  std::optional<Msg> last() const {
    std::lock_guard<std::mutex> lock(log_->m);
    if (log_->messages.empty()) return std::nullopt;
    return log_->messages.back();
  }
  // Arrival times, all or those from since on.
  std::vector<Clock::time_point> arrivals(Clock::time_point since = {}) const {
    std::lock_guard<std::mutex> lock(log_->m);
    std::vector<Clock::time_point> out;
    for (auto t : log_->at)
      if (t >= since) out.push_back(t);
    return out;
  }
  bool waitCount(size_t n, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return count() >= n; }, timeout);
  }
  // Waits until the newest message satisfies newest.
  bool waitFor(const std::function<bool(const Msg&)>& newest, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(log_->m);
          return !log_->messages.empty() && newest(log_->messages.back());
        },
        timeout);
  }

 private:
  struct Log {
    std::mutex m;
    std::vector<Msg> messages;
    std::vector<Clock::time_point> at;
  };
  std::shared_ptr<Log> log_;
  typename rclcpp::Subscription<Msg>::SharedPtr sub_;
};

// Publishes msg once on topic as soon as a subscriber has matched (a volatile writer skips
// readers it has not matched yet), then keeps the publisher until every matched reader has
// acknowledged it: a reader that has not yet matched this writer in turn gets it only when
// it does. False when nobody matched, or the message was not acknowledged, within timeout.
template <class Msg>
bool publishOnce(rclcpp::Node& node, const std::string& topic, const Msg& msg,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto pub = node.create_publisher<Msg>(topic, rclcpp::QoS(10));
  if (!waitUntil([&] { return pub->get_subscription_count() > 0; }, timeout)) return false;
  pub->publish(msg);
  return pub->wait_for_all_acked(scaled(timeout));
}

// Publishes msg on pub every period from a thread of its own until the object goes: a goal that
// keeps streaming, as a joystick's does.
template <class Msg>
class PublishEvery {
 public:
  PublishEvery(typename rclcpp::Publisher<Msg>::SharedPtr pub, Msg msg, std::chrono::milliseconds period)
      : thread_([this, pub = std::move(pub), msg = std::move(msg), period] {
          while (!stop_) {
            pub->publish(msg);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~PublishEvery() {
    stop_ = true;
    thread_.join();
  }
  PublishEvery(const PublishEvery&) = delete;
  PublishEvery& operator=(const PublishEvery&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korva::sim
