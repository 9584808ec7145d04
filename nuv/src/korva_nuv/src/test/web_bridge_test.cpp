// The browser bridge against real WebSocket clients on loopback.
#include "KorvaWebBridge.hpp"
#include "Main.pb.h"

#include <WsTestClient.h>
#include <korva/sim/wait.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <vector>

using namespace std::chrono_literals;
using webhub::testing::WsTestClient;
using Clock = std::chrono::steady_clock;

namespace {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30000ms) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

KorvaWebBridgeConfig servoConfig(int rate = 50) {
  KorvaWebBridgeConfig c;
  c.port = 0;  // a free port; the bridge tells which
  c.display_name = "Servo";
  c.connection_name = "servo";
  c.push_rate = rate;
  c.first_push_delay_ms = 50;
  return c;
}

std::string command(const std::string& word, uint64_t value = 0) {
  DeviceServoCommand c;
  c.set_command(word);
  c.set_command_value(value);
  return KorvaWebEncode(c);
}

class WebBridgeTest : public ::testing::Test {
 protected:
  void start(KorvaWebBridgeConfig config) {
    bridge_ = std::make_unique<KorvaWebBridge>(config, stop_threads_);
    if (config.mode != KorvaWebMode::Reply) {
      bridge_->setStatus<DeviceServoStatus>([this] {
        DeviceServoStatus s;
        s.set_joint_position(static_cast<float>(++pushes_));
        return s;
      });
    }
    bridge_->setCommands(KorvaWebCommands<DeviceServoCommand>()
                             .on("setMode",
                                 [this](const DeviceServoCommand& c) {
                                   std::lock_guard<std::mutex> lock(m_);
                                   handled_.push_back("setMode:" + std::to_string(static_cast<int32_t>(c.command_value())));
                                 })
                             .on("boom", [](const DeviceServoCommand&) { throw std::runtime_error("device busy"); }));
    bridge_->start();
    port_ = bridge_->boundPort();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    if (bridge_) {
      stop_threads_ = true;
      bridge_->shutdown();
    }
  }

  std::vector<std::string> handled() {
    std::lock_guard<std::mutex> lock(m_);
    return handled_;
  }

  std::atomic<bool> stop_threads_{false};
  std::unique_ptr<KorvaWebBridge> bridge_;
  std::uint16_t port_ = 0;
  std::atomic<int> pushes_{0};
  std::mutex m_;
  std::vector<std::string> handled_;
};

TEST_F(WebBridgeTest, NewestConnectedClientIsPushTargetAndClientsAreCounted) {
  testing::internal::CaptureStdout();
  start(servoConfig());
  WsTestClient a, b;
  ASSERT_TRUE(a.connect(port_));
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 1; }));
  ASSERT_TRUE(a.next(30000ms));  // a alone: a gets the status
  ASSERT_TRUE(b.connect(port_));
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 2; }));

  // Only the newest receives; what a still gets is at most what was in flight at the switch.
  while (a.next(100ms)) {
  }
  for (int i = 0; i < 3; ++i) {
    auto f = b.next(30000ms);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->text);
    DeviceServoStatus s;
    ASSERT_TRUE(s.ParseFromString(f->data));
    EXPECT_GT(s.joint_position(), 0.0f);
  }
  EXPECT_FALSE(a.next(100ms));

  // The target leaves: the newest of those still connected is pushed to again, then a newer
  // connection takes over, and when the middle one leaves the newest keeps it.
  b.close();
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.next(30000ms)) << i;
  WsTestClient c, d;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.next(30000ms));
  ASSERT_TRUE(d.connect(port_));
  ASSERT_TRUE(d.next(30000ms));
  c.close();
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 2; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.next(30000ms)) << i;
  d.close();
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 1; }));
  ASSERT_TRUE(a.next(30000ms));

  a.close();
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 0; }));
  bridge_->shutdown();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Korva Web Socket Servo GUI Ready: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Connected to web bridge servo, client count: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Connected to web bridge servo, client count: 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Disconnected from web bridge servo, client count: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Disconnected from web bridge servo, client count: 0\n"), std::string::npos) << out;
}

TEST_F(WebBridgeTest, PushPeriodFollowsTheRate) {
  start(servoConfig(25));
  WsTestClient client;
  ASSERT_TRUE(client.connect(port_));
  std::vector<Clock::time_point> at;
  for (int i = 0; i < 12; ++i) {
    auto f = client.next(30000ms);
    ASSERT_TRUE(f);
    at.push_back(f->at);
  }
  std::vector<double> gaps;
  for (std::size_t i = 2; i < at.size(); ++i) {
    gaps.push_back(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count());
  }
  // 40 ms sleeps between pushes: a late arrival shortens the gap after it, but only the two
  // ends' jitter can shorten all ten together.
  const double span = std::chrono::duration<double, std::milli>(at.back() - at[1]).count();
  EXPECT_GE(span, 10 * 40.0 - 10.0);
  // A busy machine adds its delay to each sleep; the least delayed gap still shows the period,
  // where a period of twice the length could not.
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps.front(), 60.0);
  EXPECT_EQ(bridge_->pushPeriodMs(), 40);
}

// A program whose status has no field set (K8): empty binary frames every 1000 ms, the first
// no earlier than 1000 ms after the push thread starts.
TEST_F(WebBridgeTest, EmptyStatusAtOneHertzAfterFirstDelay) {
  KorvaWebBridgeConfig config;
  config.port = 0;
  config.display_name = config.connection_name = "K8";
  config.push_rate = 1;
  bridge_ = std::make_unique<KorvaWebBridge>(config, stop_threads_);
  bridge_->setStatus<DeviceK8Status>([] { return DeviceK8Status(); });
  const auto started = Clock::now();
  bridge_->start();
  WsTestClient client;
  ASSERT_TRUE(client.connect(bridge_->boundPort()));
  auto first = client.next(30000ms);
  ASSERT_TRUE(first);
  EXPECT_GE(first->at - started, 1000ms);
  EXPECT_EQ(first->data, "");
  EXPECT_FALSE(first->text);
  // The median of a few gaps: a busy machine may hold back one frame, not the period.
  std::vector<Clock::time_point> at{first->at};
  for (int i = 0; i < 4; ++i) {
    auto next = client.next(30000ms);
    ASSERT_TRUE(next) << "frame " << i + 2;
    at.push_back(next->at);
  }
  const auto gap = korva::sim::medianGap(at);
  EXPECT_GE(gap, 900ms);
  EXPECT_LE(gap, 1100ms);
}

TEST_F(WebBridgeTest, CommandsDispatchByExactWordFromEveryClient) {
  start(servoConfig(5));
  WsTestClient a, b;
  ASSERT_TRUE(a.connect(port_));
  ASSERT_TRUE(b.connect(port_));
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 2; }));

  testing::internal::CaptureStderr();
  a.send(command("setMode", 3), true);                 // text opcode (the bytes are UTF-8); not the target
  b.send(command("setMode", 0xffffffffffffffffull));  // -1
  for (const char* near_miss : {"setmode", "setMode ", " setMode", "setModeX", "", "SETMODE"}) {
    b.send(command(near_miss, 9));
  }
  b.send("");                                         // no field set: empty word, nothing
  b.send(command("setMode", 7).substr(0, 6));         // cut inside the word: dropped
  b.send(std::string("\x0a\x07setMode\x18", 10));     // word whole, value missing: dropped
  b.send(std::string(3, '\xff'));                     // garbage: dropped
  b.send(command("boom"));                            // an action that throws
  b.send(command("setMode", 5));
  const bool all = eventually([&] { return handled().size() >= 3; });
  std::this_thread::sleep_for(50ms);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all) << err;
  auto done = handled();
  std::sort(done.begin(), done.end());  // the two clients' frames may interleave
  EXPECT_EQ(done, (std::vector<std::string>{"setMode:-1", "setMode:3", "setMode:5"}));

  // The first dropped frame is reported (the two after it only counted), and the failed action.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("not a valid DeviceServoCommand"), std::string::npos) << err;
  EXPECT_NE(err.find("device busy"), std::string::npos) << err;
  EXPECT_EQ(bridge_->clientCount(), 2);
}

// Tabs left open cannot keep a browser out: at the cap the newcomer takes the place of the
// client silent longest, and becomes the push target.
TEST_F(WebBridgeTest, ClientBeyondTheCapReplacesTheSilentOneAndGetsTheStatus) {
  auto config = servoConfig();
  config.max_connections = 1;
  start(config);
  WsTestClient a, b;
  ASSERT_TRUE(a.connect(port_));
  ASSERT_TRUE(a.next(30000ms));
  ASSERT_TRUE(b.connect(port_, 30000ms));
  EXPECT_TRUE(a.waitClosed(30000ms));
  EXPECT_TRUE(b.next(30000ms));
  EXPECT_EQ(bridge_->clientCount(), 1);
}

// Fifty sockets that never upgrade, far more than the program's cap, keep no browser out, and
// they are dropped after the short handshake time.
TEST_F(WebBridgeTest, IdleSocketsDoNotLockBrowsersOut) {
  start(servoConfig());
  std::vector<std::unique_ptr<webhub::testing::IdleSocket>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<webhub::testing::IdleSocket>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  WsTestClient browser;
  ASSERT_TRUE(browser.connect(port_, 30000ms));
  EXPECT_TRUE(browser.next(30000ms));
  // Served while the idle ones are still held: the last of them has not yet been dropped.
  EXPECT_FALSE(idle.back()->closedByPeer(0ms));
  for (auto& s : idle) ASSERT_TRUE(s->closedByPeer(30000ms));
  EXPECT_EQ(bridge_->clientCount(), 1);
}

TEST(WebDropReport, FirstLineThenACountPerInterval) {
  KorvaWebDropReport report(100ms);
  std::ostringstream out;
  for (int i = 0; i < 1000; ++i) report.dropped(out, "servo", 3, "DeviceServoCommand");
  EXPECT_EQ(out.str(), "Web bridge servo: dropped a frame of 3 bytes that is not a valid DeviceServoCommand\n");
  std::this_thread::sleep_for(120ms);
  out.str("");
  report.dropped(out, "servo", 5, "DeviceServoCommand");
  EXPECT_EQ(out.str(),
            "Web bridge servo: dropped a frame of 5 bytes that is not a valid DeviceServoCommand"
            " (and 999 more since the last report)\n");
}

TEST_F(WebBridgeTest, ReplyModeAnswersEachCommandOnItsConnection) {
  KorvaWebBridgeConfig config;
  config.port = 0;
  config.display_name = "Manager";
  config.connection_name = "manager";
  config.mode = KorvaWebMode::Reply;
  bridge_ = std::make_unique<KorvaWebBridge>(config, stop_threads_);
  bridge_->setRequestProcessor<DeviceManagerCommand, DeviceManagerStatus>([](DeviceManagerCommand c) {
    DeviceManagerStatus s;
    s.set_command_reply(c.command() == "getTime" ? "time:" + c.new_status().device_time() : "unknown:" + c.command());
    return s;
  });
  bridge_->start();
  WsTestClient asker, bystander;
  ASSERT_TRUE(bystander.connect(bridge_->boundPort()));
  ASSERT_TRUE(asker.connect(bridge_->boundPort()));
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 2; }));

  DeviceManagerCommand c;
  c.set_command("getTime");
  c.mutable_new_status()->set_device_time("12:00");
  asker.send(KorvaWebEncode(c));
  c.set_command("noSuchCommand");
  asker.send(KorvaWebEncode(c), true);
  asker.send("");                                    // empty command still gets its reply
  testing::internal::CaptureStderr();
  asker.send(std::string("\x0a\x09getTi", 7));       // cut frame: dropped, no reply
  asker.send(KorvaWebEncode(c));
  const std::vector<std::string> expected = {"time:12:00", "unknown:noSuchCommand", "unknown:", "unknown:noSuchCommand"};
  std::vector<std::string> replies;
  for (size_t i = 0; i < expected.size(); ++i) {
    auto f = asker.next(30000ms);
    if (!f) break;
    EXPECT_FALSE(f->text);
    DeviceManagerStatus s;
    EXPECT_TRUE(s.ParseFromString(f->data));
    replies.push_back(s.command_reply());
  }
  // The last reply came after the cut frame was dropped, and reported.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("DeviceManagerCommand"), std::string::npos);
  EXPECT_EQ(replies, expected);
  EXPECT_FALSE(asker.next(200ms));
  // No push in reply mode, and replies go only to the asker.
  EXPECT_FALSE(bystander.next(100ms));
}

TEST_F(WebBridgeTest, OversizeFrameClosesOnlyThatConnection) {
  start(servoConfig());
  WsTestClient good, big;
  ASSERT_TRUE(good.connect(port_));
  ASSERT_TRUE(big.connect(port_));
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 2; }));
  big.send(std::string((1 << 20) + 1, '\x0a'));
  ASSERT_TRUE(big.waitClosed(30000ms));
  EXPECT_EQ(big.closeCode(), 1009);
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 1; }));

  good.send(command("setMode", 1));
  ASSERT_TRUE(eventually([&] { return handled().size() == 1; }));
  // The remaining client is the push target again.
  EXPECT_TRUE(good.next(30000ms));
}

TEST_F(WebBridgeTest, StalledTargetDoesNotHoldBackCommands) {
  auto config = servoConfig(200);
  bridge_ = std::make_unique<KorvaWebBridge>(config, stop_threads_);
  bridge_->setStatus<DeviceServoStatus>([] {
    DeviceServoStatus s;
    s.set_frame_id(std::string(64 * 1024, 'f'));
    return s;
  });
  std::atomic<int> commands{0};
  bridge_->setCommands(KorvaWebCommands<DeviceServoCommand>().on("setMode", [&](const DeviceServoCommand&) { ++commands; }));
  bridge_->start();
  WsTestClient active, stalled;
  ASSERT_TRUE(active.connect(bridge_->boundPort()));
  ASSERT_TRUE(stalled.connect(bridge_->boundPort(), 3000ms, /*read=*/false));
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 2; }));
  std::this_thread::sleep_for(500ms);  // 100 frames of 64 KiB: far more than the socket buffers hold
  for (int i = 0; i < 20; ++i) active.send(command("setMode", i));
  EXPECT_TRUE(eventually([&] { return commands == 20; }));
  EXPECT_EQ(bridge_->clientCount(), 2);

  // The stalled peer never answers the close: shutdown cuts it off rather than waiting for it
  // to time out as silent.
  const auto t0 = Clock::now();
  bridge_->shutdown();
  EXPECT_LT(Clock::now() - t0, webhub::HubOptions().idle_timeout);
}

TEST_F(WebBridgeTest, ShutdownWithClientsConnectedJoinsWithinOnePeriod) {
  start(servoConfig(1));  // 1000 ms period
  WsTestClient a, b;
  ASSERT_TRUE(a.connect(port_));
  ASSERT_TRUE(b.connect(port_));
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 2; }));
  ASSERT_TRUE(b.next(30000ms));

  // Just after a push the push thread has nearly a whole period to sleep: it is woken, not
  // left to sleep it out.
  const auto t0 = Clock::now();
  stop_threads_ = true;
  bridge_->shutdown();
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_TRUE(a.waitClosed(30000ms));
  EXPECT_TRUE(b.waitClosed(30000ms));
  EXPECT_EQ(b.closeCode(), 1000);
  EXPECT_EQ(bridge_->clientCount(), 0);
  bridge_->pushStatus();  // harmless once stopped
  bridge_.reset();
}

// A command that ends the program from the server thread itself.
TEST_F(WebBridgeTest, ShutdownFromACommandAction) {
  auto config = servoConfig();
  bridge_ = std::make_unique<KorvaWebBridge>(config, stop_threads_);
  bridge_->setCommands(KorvaWebCommands<DeviceServoCommand>().on("quit", [this](const DeviceServoCommand&) {
    stop_threads_ = true;
    bridge_->shutdown();
  }));
  bridge_->start();
  WsTestClient client;
  ASSERT_TRUE(client.connect(bridge_->boundPort()));
  client.send(command("quit"));
  EXPECT_TRUE(client.waitClosed(30000ms));
  bridge_.reset();  // joins what the action could not
}

TEST_F(WebBridgeTest, TimerFormPushesOnlyWhenCalledAndSomeoneListens) {
  auto config = servoConfig();
  config.mode = KorvaWebMode::Timer;
  bridge_ = std::make_unique<KorvaWebBridge>(config, stop_threads_);
  bool fresh = false;
  std::vector<int> left;
  bridge_->setStatus<DeviceServoStatus>([] { return DeviceServoStatus(); }, [&] { return std::exchange(fresh, false); });
  bridge_->setDisconnectAction([&](int clients) { left.push_back(clients); });
  bridge_->start();
  fresh = true;
  bridge_->pushStatus();  // nobody connected: nothing built or sent
  EXPECT_TRUE(fresh);

  WsTestClient client;
  ASSERT_TRUE(client.connect(bridge_->boundPort()));
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 1; }));
  EXPECT_FALSE(client.next(150ms));  // no push thread in this form
  bridge_->pushStatus();
  EXPECT_TRUE(client.next(30000ms));
  bridge_->pushStatus();  // send condition holds this one back
  EXPECT_FALSE(client.next(100ms));

  client.close();
  ASSERT_TRUE(eventually([&] { return bridge_->clientCount() == 0; }));
  bridge_->shutdown();
  EXPECT_EQ(left, std::vector<int>{0});
}

TEST_F(WebBridgeTest, PortInUseIsNotReportedReadyAndShutsDown) {
  start(servoConfig());
  auto config = servoConfig();
  config.port = port_;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::atomic<bool> stop{false};
  KorvaWebBridge second(config, stop);
  second.start();
  EXPECT_EQ(second.boundPort(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("Korva Web Socket Servo: cannot listen"), std::string::npos) << err;
  EXPECT_EQ(out.find("GUI Ready"), std::string::npos) << out;
  // The first bridge still serves its port.
  WsTestClient client;
  EXPECT_TRUE(client.connect(port_));
  second.shutdown();
}

}  // namespace
