#include "korva_output_stop.hpp"

#include <chrono>
#include <thread>

namespace korva {

void armStartStop() {
  SignalStop::start();
  SignalStop::arm([](int signal) {
    SignalStop::print(std::string(SignalStop::message(signal)) + "\n");
    return SignalStop::isFault(signal) ? 128 + signal : 0;
  });
  SignalStop::install();
}

OutputStop::OutputStop(std::function<bool()> zero, std::string what, std::shared_ptr<KorvaCommon::KorvaLogManager> log)
    : zero_(std::move(zero)), what_(std::move(what)), log_(std::move(log)) {}

OutputStop::~OutputStop() { SignalStop::shutdown(); }

void OutputStop::arm() {
  SignalStop::start();
  SignalStop::arm(
      [this](int signal) {
        SignalStop::print(std::string(SignalStop::message(signal)) + "\n");
        const bool fault = SignalStop::isFault(signal);
        const bool ok = stop(!fault);
        if (!fault) rclcpp::shutdown(nullptr, "stop signal");
        return ok ? 0 : 1;
      },
      SignalStop::End::Program);
  SignalStop::install();
}

bool OutputStop::stop(bool may_log) {
  std::lock_guard<std::mutex> once(stop_mutex_);
  if (stopped_) return *stopped_;
  stopping_ = true;  // no write starts from here
  // A write stuck in the device must not hold the stop back for long: past the wait the zeros
  // go out beside it.
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!lock.try_lock() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool ok = false;
  try {
    ok = zero_();
  } catch (...) {
  }
  stopped_ = ok;
  if (!ok) {
    const std::string line = "Failed to stop the " + what_ + ": not every output was set to 0";
    SignalStop::print(line + "\n");
    if (may_log && log_) log_->ROSERROR(line);
  }
  return ok;
}

}  // namespace korva
