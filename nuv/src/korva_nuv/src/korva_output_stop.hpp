#pragma once
// The stop of a program whose outputs follow ROS 2 messages and that ends through the ROS 2
// shutdown (the CAN motor drive, the analogue and PWM board). The order is always the same:
// the outputs to 0 first, then the threads are joined and ROS 2 shuts down, so neither a slow
// device read nor a second signal can keep the stop from the outputs.
//
// Every write to an output goes through write(); after stop() none is made any more. Any
// signal of the stop list (korva_signal_stop.hpp) runs the stop on the stop thread, then
// shuts ROS 2 down; a fault then ends the process by its own signal.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <rclcpp/rclcpp.hpp>

#include "KorvaROS2Node.hpp"
#include "korva_common.hpp"
#include "korva_signal_stop.hpp"

namespace korva {

// Outputs each written by a thread of its own, so that a slow or stuck output holds up neither
// another output nor the caller. request(i) asks output i to be written; its thread then calls
// write(i), which writes the value the output should have at that moment: requests that come
// while a write is under way are covered by one more write after it. A caller that needs the
// outcome waits for its tickets, for a bounded time.
//
// request() and wait() take no lock and allocate nothing (atomics and futexes): the stop thread
// may use them after a fault.
class OutputLanes {
 public:
  static constexpr std::size_t kMaxOutputs = 32;
  struct Tickets {
    std::array<uint32_t, kMaxOutputs> ticket{};
    std::size_t count = 0;
  };

  // count outputs (at most kMaxOutputs); start runs a lane's body on its thread (the default a
  // plain std::thread; a control loop's outputs run at its priority).
  using Start = std::function<void(std::thread&, std::function<void()>)>;
  OutputLanes(std::size_t count, std::function<bool(std::size_t)> write, Start start = {});
  // Ends the threads once their write under way is done.
  ~OutputLanes();
  OutputLanes(const OutputLanes&) = delete;
  OutputLanes& operator=(const OutputLanes&) = delete;

  std::size_t size() const { return count_; }
  uint32_t request(std::size_t i);
  Tickets requestAll();
  // Until every ticket's output has finished a write that covers it, or until deadline. True
  // when all have; late (when given) then marks each output not written yet.
  bool wait(const Tickets& tickets, std::chrono::steady_clock::time_point deadline,
            std::array<bool, kMaxOutputs>* late = nullptr);
  // Whether output i's last finished write went through (true before the first).
  bool ok(std::size_t i) const { return lanes_[i].ok.load(); }
  // Whether output i has no write asked for and not finished.
  bool idle(std::size_t i) const { return lanes_[i].done.load() == lanes_[i].requested.load(); }

 private:
  struct Lane {
    std::atomic<uint32_t> requested{0};
    std::atomic<uint32_t> done{0};
    std::atomic<bool> ok{true};
    std::thread thread;
  };
  void run(std::size_t i);
  // Ends and joins the threads started so far.
  void end();

  std::size_t count_;
  std::function<bool(std::size_t)> write_;
  std::array<Lane, kMaxOutputs> lanes_;
  std::atomic<uint32_t> finished_{0};  // bumped after every write: what waiters sleep on
  std::atomic<bool> quit_{false};
};

// How long a stop waits for its outputs, as the stop after the program's end does.
constexpr std::chrono::seconds kOutputStopBound{5};

class OutputStop {
 public:
  // zero writes 0 to every output and says whether each write went through; it must not wait
  // on a device read. what names the outputs in the failure's log line.
  OutputStop(std::function<bool()> zero, std::string what, std::shared_ptr<KorvaCommon::KorvaLogManager> log);
  // Disarms the signal stop.
  ~OutputStop();
  OutputStop(const OutputStop&) = delete;
  OutputStop& operator=(const OutputStop&) = delete;

  // Arms the signal stop; from here every signal of the stop list stops the outputs first.
  void arm();

  // Runs the output write unless the outputs are stopped; false when they are.
  template <class Write>
  bool write(Write&& output_write) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    output_write();
    return true;
  }

  // The outputs to 0, once; later calls return the first result. A write under way is waited
  // for at most 100 ms. A failure is logged as an error (may_log false: printed only, for a
  // fault, where the log's lock may never come free).
  bool stop(bool may_log = true);
  // The program's exit status: 0 when the stop reached every output, else 1.
  int exitStatus() { return stop() ? 0 : 1; }
  // Set once a stop has begun: from then on an output is written only to 0.
  bool stopping() const { return stopping_.load(); }

 private:
  std::function<bool()> zero_;
  std::string what_;
  std::shared_ptr<KorvaCommon::KorvaLogManager> log_;
  std::mutex mutex_;                 // held by every output write
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;            // one stop at a time
  std::optional<bool> stopped_;      // the stop's result, under stop_mutex_
};

// Until the node arms its output stop nothing is driven: a stop signal ends the start at once
// with status 0 (a fault with 128 + its number), however long the start would still take.
void armStartStop();

// main of such a program: prints the node name, starts ROS 2, runs the node (constructed with
// the configuration root and the node name) until the ROS 2 shutdown, then stops its outputs
// (member output_stop) before anything else ends. Returns the exit status; a stop at any moment
// of the start ends it with 0.
template <class Node>
int runOutputProgram(int argc, char** argv, const char* node_name) {
  std::cout << "Node name: " << node_name << std::endl;
  rclcpp::init(argc, argv);
  armStartStop();
  std::unique_ptr<Node> program;
  try {
    program = std::make_unique<Node>("/opt/korva/config/current/", node_name);
  } catch (const std::exception& e) {
    // A stop that came once the outputs were armed: they are stopped, and ROS 2 is shut down.
    const int status = KorvaROS2Node::startFailureStatus(e);
    rclcpp::shutdown();
    return status;
  }
  rclcpp::spin(program->node);
  const int status = program->output_stop.exitStatus();
  rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()");
  program.reset();
  return status;
}

}  // namespace korva
