/*
 * Encodes the motor frames, opens the bus socket and sends the zero speeds of a stop. The
 * functions keep no state: the caller owns the descriptor from openBus and passes it to
 * zeroSpeeds, which builds its frames with speedFrame.
 */
#include "K8Bus.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <korva/hostio.hpp>

#include "korva_can_stop.hpp"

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
  // Shifting fixes the byte order whatever the host's: 1.5f is 0x3FC00000 and goes out as 00 00 C0
  // 3F.
  for (int i = 0; i < 4; ++i) f.data[1 + i] = static_cast<uint8_t>(bits >> (8 * i));
  const uint32_t constant = 5000;
  for (int i = 0; i < 3; ++i) f.data[5 + i] = static_cast<uint8_t>(constant >> (8 * i));
  return f;
}

int openBus(std::string& error) {
  const int fd = korva::hostio::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (fd < 0) {
    error = std::string("Error opening CAN socket: ") + std::strerror(errno);
    return -1;
  }
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, kInterface, IFNAMSIZ - 1);
  struct sockaddr_can addr {};
  addr.can_family = AF_CAN;
  bool bound = korva::hostio::ioctl(fd, SIOCGIFINDEX, &ifr) == 0;
  if (bound) {
    // Index 0 would bind to every CAN interface, so a failed lookup must not reach bind.
    addr.can_ifindex = ifr.ifr_ifindex;
    bound = korva::hostio::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!bound) {
    // The reason is taken before close, which may overwrite errno.
    error = std::string("Error binding CAN socket: ") + std::strerror(errno);
    // An unbound socket carries nothing.
    korva::hostio::close(fd);
    return -1;
  }
  return fd;
}

unsigned zeroSpeeds(int fd) {
  unsigned failed = 0;
  for (int i = 0; i < kMotors; ++i) {
    const struct can_frame frame = speedFrame(static_cast<uint8_t>(i + 1), 0.0f);
    // A failure does not end the loop, so the later motors still get their zero; motor 3 alone
    // failing returns 4.
    if (!korva::writeCanStopFrame(fd, &frame, sizeof frame)) failed |= 1u << i;
  }
  return failed;
}

}  // namespace korva_k8
