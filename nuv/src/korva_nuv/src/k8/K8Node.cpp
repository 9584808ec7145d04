#include "K8Node.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include <korva/hostio.hpp>

#include "Main.pb.h"

namespace korva_k8 {

struct can_frame startFrame(uint8_t motor) {
  struct can_frame f {};
  f.can_id = motor;
  f.can_dlc = 8;
  f.data[0] = 0x91;
  return f;
}

struct can_frame speedFrame(uint8_t motor, float speed) {
  struct can_frame f {};
  f.can_id = motor;
  f.can_dlc = 8;
  f.data[0] = 0x94;
  uint32_t bits;
  std::memcpy(&bits, &speed, sizeof bits);
  for (int i = 0; i < 4; ++i) f.data[1 + i] = static_cast<uint8_t>(bits >> (8 * i));
  const uint32_t constant = 5000;
  for (int i = 0; i < 3; ++i) f.data[5 + i] = static_cast<uint8_t>(constant >> (8 * i));
  return f;
}

}  // namespace korva_k8

K8Node::K8Node(std::string config_dir, std::string node_name)
    : KorvaROS2Node(config_dir, std::move(node_name), "k8") {
  loadLaunchConfig(config_dir, "launch_config_k8.yaml");
  mode = launchKey<int>("mode");

  startParameters([this] { paramReload(); });

  printConfig([this](std::ostream& out) {
    out << "p_frequency: " << frequency << "\n";
  });

  output_stop.arm();

  KorvaWebBridgeConfig web{web_port, "K8", "K8", web_rate};
  web.max_message_bytes = 4096;  // frames are ignored; a command is a word, a number and two names
  bridge_ = std::make_shared<KorvaWebBridge>(web, stop_threads);
  bridge_->setStatus<DeviceK8Status>([] { return DeviceK8Status(); });
  bridge_->start();
  main_thread = std::make_shared<std::thread>(&K8Node::threadMain, this);

  const std::string ns = node->get_namespace();
  for (int i = 0; i < korva_k8::kMotors; ++i) {
    const std::string topic = "korva/" + device_type + "/" + name_space + "/motor_" + std::to_string(i) + "_speed";
    speed_topics_.push_back((ns == "/" ? "" : ns) + "/" + topic);
    speed_subscriptions.push_back(node->create_subscription<std_msgs::msg::Float32>(
        topic, rclcpp::QoS(10), [this, i](const std_msgs::msg::Float32& msg) { onSpeed(i, msg.data); }));
  }

  log_manager->ROSINFO("NUV K8 Ready. NUV Version: " + version);
}

K8Node::~K8Node() {
  // The motors first: nothing below may keep the zero speed from them.
  output_stop.stop();
  requestStop();
  if (bridge_) bridge_->shutdown();
  if (main_thread && main_thread->joinable()) main_thread->join();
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
  const struct can_frame frame = korva_k8::speedFrame(motor, speed);
  bool sent = false;
  // After the stop no speed goes out any more.
  if (!output_stop.write([&] {
        const int fd = can_socket;
        sent = fd >= 0 && korva::hostio::write(fd, &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
      }))
    return;
  if (sent) {
    std::cout << "Motor " << static_cast<int>(motor) << " " << speed << std::endl;
    return;
  }
  log_manager->ROSERROR("Failed to send CAN frame");
}

void K8Node::start_motor(uint8_t motor) {
  const struct can_frame frame = korva_k8::startFrame(motor);
  output_stop.write([&] {
    const int fd = can_socket;
    if (fd >= 0) (void)korva::hostio::write(fd, &frame, sizeof frame);
  });
}

bool K8Node::zeroMotors() {
  const int fd = can_socket;
  if (fd < 0) return true;  // never opened: no motor was started
  bool ok = true;
  for (int i = 0; i < korva_k8::kMotors; ++i) {
    const struct can_frame frame = korva_k8::speedFrame(static_cast<uint8_t>(i + 1), 0.0f);
    if (korva::hostio::write(fd, &frame, sizeof frame) != static_cast<ssize_t>(sizeof frame)) {
      korva::SignalStop::print("Failed to stop motor " + std::to_string(i + 1) + "\n");
      ok = false;
    }
  }
  return ok;
}

void K8Node::threadMain() {
  if (!pause(1000)) return;
  const int fd = korva::hostio::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (fd < 0) {
    std::cout << "Error opening CAN socket" << std::endl;
    return;
  }
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "can0", IFNAMSIZ - 1);
  struct sockaddr_can addr {};
  addr.can_family = AF_CAN;
  bool bound = korva::hostio::ioctl(fd, SIOCGIFINDEX, &ifr) == 0;
  if (bound) {
    addr.can_ifindex = ifr.ifr_ifindex;
    bound = korva::hostio::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!bound) {
    std::cout << "Error binding CAN socket" << std::endl;
    // An unbound socket carries nothing: speed messages report the failed send.
    korva::hostio::close(fd);
    return;
  }
  can_socket = fd;

  if (!pause(1000)) return;
  std::cout << "Starting motors" << std::endl;
  for (int motor = 1; motor <= korva_k8::kMotors; ++motor) start_motor(static_cast<uint8_t>(motor));
  while (!stop_threads) pause(1000);
}
