#include "K8Node.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "Main.pb.h"

K8Node::K8Node(std::string config_dir, std::string node_name)
    : KorvaROS2Node(config_dir, std::move(node_name), "k8") {
  loadLaunchConfig(config_dir, "launch_config_k8.yaml");
  mode = launchKey<int>("mode");

  startParameters([this] { paramReload(); });

  printConfig([this](std::ostream& out) {
    out << "p_frequency: " << frequency << "\n";
  });

  output_stop.arm();

  // From here on threads run: a failure (a stop that shut ROS 2 down under the start) must end
  // them again before the exception leaves.
  try {
    startRunning();
  } catch (...) {
    stopRunning();
    throw;
  }
  log_manager->ROSINFO("NUV K8 Ready. NUV Version: " + version);
}

void K8Node::startRunning() {
  KorvaWebBridgeConfig web{web_port, "K8", "K8", web_rate};
  web.max_message_bytes = 4096;  // frames are ignored; a command is a word, a number and two names
  bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
  bridge_->setStatus<DeviceK8Status>([] { return DeviceK8Status(); });
  bridge_->start();
  main_thread = std::make_shared<std::thread>(&K8Node::threadMain, this);
  send_thread = std::make_shared<std::thread>(&K8Node::threadSend, this);

  const std::string ns = node->get_namespace();
  for (int i = 0; i < korva_k8::kMotors; ++i) {
    const std::string topic = "korva/" + device_type + "/" + name_space + "/motor_" + std::to_string(i) + "_speed";
    speed_topics_.push_back((ns == "/" ? "" : ns) + "/" + topic);
    speed_subscriptions.push_back(node->create_subscription<std_msgs::msg::Float32>(
        topic, rclcpp::QoS(10), [this, i](const std_msgs::msg::Float32& msg) { onSpeed(i, msg.data); }));
  }
}

K8Node::~K8Node() { stopRunning(); }

void K8Node::stopRunning() {
  // The motors first: nothing below may keep the zero speed from them.
  output_stop.stop();
  requestStop();
  if (bridge_) bridge_->shutdown();
  if (main_thread && main_thread->joinable()) main_thread->join();
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    send_wake_.notify_all();
  }
  if (send_thread && send_thread->joinable()) send_thread->join();
  speed_subscriptions.clear();
  const int fd = can_socket.exchange(-1);
  if (fd >= 0) korva::hostio::close(fd);
}

void K8Node::paramReload() {
  // Read and kept; nothing runs on it.
  int value = frequency;
  if (node->get_parameter("frequency", value)) frequency = value;
}

void K8Node::onSpeed(int index, float speed) {
  if (!std::isfinite(speed)) {
    log_manager->ROSWARN("Refused speed " + std::to_string(speed) + " on topic " + speed_topics_.at(index) +
                         ": not a finite number");
    return;
  }
  send_motor_command(static_cast<uint8_t>(index + 1), speed);
}

void K8Node::send_motor_command(uint8_t motor, float speed) {
  if (motor < 1 || motor > korva_k8::kMotors) return;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    Waiting& w = waiting_[motor - 1];
    ++w.generation;
    if (speed == 0.0f) {
      w.zero = true;
      w.zero_generation = w.generation;
      w.zero_told = false;
      w.retry_at = {};
      w.has_speed = false;  // the zero replaces it
    } else {
      w.has_speed = true;
      w.speed = speed;
    }
  }
  send_wake_.notify_one();
}

void K8Node::oweZeros(unsigned motors) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  for (int i = 0; i < korva_k8::kMotors; ++i) {
    if (!(motors & (1u << i))) continue;
    Waiting& w = waiting_[i];
    w.zero = true;
    w.zero_generation = w.generation;
    w.zero_told = true;
    w.retry_at = {};
  }
  send_wake_.notify_one();
}

ssize_t K8Node::writeOnce(const struct can_frame& frame) {
  ssize_t n = -1;
  errno = ECANCELED;
  // After the stop no frame goes out any more; the lock is taken per try, so a stop never
  // waits for a retry.
  output_stop.write([&] {
    const int fd = can_socket;
    if (fd < 0) {
      errno = EBADF;
      return;
    }
    n = korva::hostio::write(fd, &frame, sizeof frame);
  });
  return n;
}

void K8Node::threadSend() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kZeroRetry = std::chrono::milliseconds(10);
  int next = 0;  // motors take turns
  std::unique_lock<std::mutex> lock(send_mutex_);
  while (!stop_threads) {
    // A newer speed is due at once; an owed zero that failed, at its next try.
    const auto now = Clock::now();
    auto wake = now + std::chrono::milliseconds(100);
    int index = -1;
    for (int k = 0; k < korva_k8::kMotors && index < 0; ++k) {
      const int i = (next + k) % korva_k8::kMotors;
      const Waiting& c = waiting_[i];
      if (c.has_speed || (c.zero && c.retry_at <= now)) {
        index = i;
      } else if (c.zero && c.retry_at < wake) {
        wake = c.retry_at;
      }
    }
    if (index < 0) {
      send_wake_.wait_until(lock, wake);
      continue;
    }
    next = (index + 1) % korva_k8::kMotors;
    Waiting& w = waiting_[index];
    const uint8_t motor = static_cast<uint8_t>(index + 1);
    lock.unlock();

    // Each try takes what is waiting then: the newest speed, or else the owed zero.
    bool zero = false;
    float speed = 0.0f;
    unsigned generation = 0;
    const bool sent = can_spell_.write(
        [&] {
          {
            std::lock_guard<std::mutex> take(send_mutex_);
            zero = !w.has_speed;
            speed = zero ? 0.0f : w.speed;
            generation = w.generation;
          }
          return writeOnce(korva_k8::speedFrame(motor, speed));
        },
        sizeof(struct can_frame));
    const int error = errno;

    lock.lock();
    if (!sent && error == ECANCELED) break;  // stopped
    bool tell = true;
    if (zero) {
      // A zero stays owed until it is written, whatever the bus answered: a failed interface
      // comes back, and a motor must not keep turning then.
      if (sent) {
        w.zero = false;
      } else {
        tell = !w.zero_told;
        w.zero_told = true;
        w.retry_at = Clock::now() + kZeroRetry;
      }
    } else {
      // A newer speed is tried once; written, it replaces the zero owed before it.
      if (w.generation == generation) w.has_speed = false;
      if (sent && w.zero && w.zero_generation < generation) w.zero = false;
    }
    lock.unlock();
    if (sent) {
      send_log_.succeeded();
      std::cout << "Motor " << static_cast<int>(motor) << " " << speed << std::endl;
    } else if (tell) {
      send_log_.failed("Failed to send CAN frame");
    }
    lock.lock();
  }
}

void K8Node::start_motor(uint8_t motor) {
  const struct can_frame frame = korva_k8::startFrame(motor);
  (void)korva::retryCanWrite([&] { return writeOnce(frame); }, sizeof frame, korva::kCanStopRetryMs);
}

bool K8Node::zeroMotors() {
  const int fd = can_socket;
  if (fd < 0) return true;  // never opened: no motor was started
  const unsigned failed = korva_k8::zeroSpeeds(fd);
  for (int i = 0; i < korva_k8::kMotors; ++i) {
    if (failed & (1u << i)) korva::SignalStop::print("Failed to stop motor " + std::to_string(i + 1) + "\n");
  }
  return failed == 0;
}

int K8Node::openBusRetrying() {
  bool told = false;
  for (;;) {
    std::string error;
    const int fd = korva_k8::openBus(error);
    if (fd >= 0) {
      if (told) std::cout << "CAN bus " << korva_k8::kInterface << " open" << std::endl;
      return fd;
    }
    // Once per spell: the interface may come up much later (an adapter, a bus mended).
    if (!told) std::cout << error << "; trying again every second" << std::endl;
    told = true;
    if (!pause(1000)) return -1;
  }
}

void K8Node::threadMain() {
  if (!pause(1000)) return;
  // Speed messages report the failed send until the bus opens.
  const int fd = openBusRetrying();
  if (fd < 0) return;
  // Motors the last run left turning stop before anything else reaches them; a zero that does
  // not go out now stays owed.
  const unsigned not_zeroed = korva_k8::zeroSpeeds(fd);
  for (int i = 0; i < korva_k8::kMotors; ++i) {
    if (not_zeroed & (1u << i)) log_manager->ROSERROR("Failed to send zero speed to motor " + std::to_string(i + 1));
  }
  oweZeros(not_zeroed);
  can_socket = fd;

  if (!pause(1000)) return;
  std::cout << "Starting motors" << std::endl;
  for (int motor = 1; motor <= korva_k8::kMotors; ++motor) start_motor(static_cast<uint8_t>(motor));
  while (!stop_threads) pause(1000);
}
