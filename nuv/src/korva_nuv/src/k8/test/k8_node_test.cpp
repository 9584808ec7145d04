// The node on the CAN fake: zero speeds and the START frames, one speed frame per accepted
// message, and zero speed to every motor when it stops.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <korva/sim/board_root.hpp>
#include <korva/sim/fake_can.hpp>
#include <korva/sim/ros_up.hpp>

#include "K8Node.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::array<unsigned char, 16>;

namespace {

::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new korva::sim::RosUp);

Bytes bytesOf(const can_frame& f) {
  Bytes b;
  std::memcpy(b.data(), &f, b.size());
  return b;
}

// Identifier, length 8, padding, then the eight data bytes.
Bytes frame(unsigned char id, std::array<unsigned char, 8> data) {
  Bytes b{id, 0, 0, 0, 8, 0, 0, 0};
  std::copy(data.begin(), data.end(), b.begin() + 8);
  return b;
}

}  // namespace

TEST(K8Node, FramesOnTheBus) {
  korva::sim::BoardRoot board;
  fs::copy(KORVA_CONFIG_TREE, board.dir(), fs::copy_options::recursive);
  board.write("/opt/korva/config/permanent/hardware.vmx", "KRV0000001\nk8\n");
  board.mkdir("/opt/korva/log");
  setenv("PATH", (std::string(KORVA_STUBS_BIN) + ":" + getenv("PATH")).c_str(), 1);
  korva::sim::FakeCanBus bus("can0");

  auto node = std::make_unique<K8Node>("/opt/korva/config/current/", "nuv_k8");
  const int peer = bus.peer(0, 3s);
  ASSERT_GE(peer, 0) << "no CAN socket opened";
  can_frame got{};
  // A zero speed to each motor as soon as the bus is open, whatever the last run left them at.
  for (unsigned char motor = 1; motor <= 4; ++motor) {
    ASSERT_TRUE(korva::sim::readCanFrame(peer, got, 3s)) << "zero speed " << int(motor);
    EXPECT_EQ(bytesOf(got), frame(motor, {0x94, 0, 0, 0, 0, 0x88, 0x13, 0x00}));
  }
  for (unsigned char motor = 1; motor <= 4; ++motor) {
    ASSERT_TRUE(korva::sim::readCanFrame(peer, got, 3s)) << "START " << int(motor);
    EXPECT_EQ(bytesOf(got), frame(motor, {0x91, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_FALSE(korva::sim::readCanFrame(peer, got, 100ms));  // once

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    int topic;
    float speed;
    std::optional<Bytes> expected;
  } cases[] = {
      {2, 1.5f, frame(3, {0x94, 0x00, 0x00, 0xC0, 0x3F, 0x88, 0x13, 0x00})},
      {0, 0.0f, frame(1, {0x94, 0x00, 0x00, 0x00, 0x00, 0x88, 0x13, 0x00})},
      {1, -2.5f, frame(2, {0x94, 0x00, 0x00, 0x20, 0xC0, 0x88, 0x13, 0x00})},
      {3, nan, std::nullopt},
      {3, inf, std::nullopt},
      {3, -inf, std::nullopt},
  };
  for (const auto& c : cases) {
    node->onSpeed(c.topic, c.speed);
    const bool arrived = korva::sim::readCanFrame(peer, got, c.expected ? 1000ms : 100ms);
    EXPECT_EQ(arrived, c.expected.has_value()) << c.speed;
    if (arrived && c.expected) {
      EXPECT_EQ(bytesOf(got), *c.expected) << c.speed;
    }
  }

  // Stopping: zero speed to motors 1 to 4, then the socket closes.
  node.reset();
  for (unsigned char motor = 1; motor <= 4; ++motor) {
    ASSERT_TRUE(korva::sim::readCanFrame(peer, got, 1s)) << "zero speed " << int(motor);
    EXPECT_EQ(bytesOf(got), frame(motor, {0x94, 0, 0, 0, 0, 0x88, 0x13, 0x00}));
  }
  EXPECT_EQ(korva::hostio::fake::open_count(), 0u);
}
