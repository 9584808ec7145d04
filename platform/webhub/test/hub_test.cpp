#include "webhub/Hub.h"

#include <WsTestClient.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using webhub::Hub;
using webhub::OpCode;
using webhub::WebSocket;
using webhub::testing::WsTestClient;

namespace {

// A hub on a free loopback port, its loop on its own thread; handlers record what happened.
class HubFixture : public ::testing::Test {
 protected:
  void start(webhub::HubOptions options = {}) {
    hub_ = std::make_unique<Hub>(options);
    hub_->onConnection([this](WebSocket ws, const webhub::UpgradeRequest&) {
      std::lock_guard<std::mutex> lock(m_);
      connections_.push_back(ws);
    });
    hub_->onMessage([this](WebSocket ws, const char* data, std::size_t n, OpCode op) {
      {
        std::lock_guard<std::mutex> lock(m_);
        messages_.push_back({std::string(data, n), op});
      }
      if (echo_) ws.send(data, n, op);
    });
    hub_->onDisconnection([this](WebSocket ws, int code, const std::string&) {
      std::lock_guard<std::mutex> lock(m_);
      disconnections_.push_back({ws.id(), code});
    });
    ASSERT_TRUE(hub_->listen("127.0.0.1", 0)) << hub_->error();
    port_ = hub_->port();
    ASSERT_NE(port_, 0);
    loop_ = std::thread([this] { hub_->run(); });
  }

  void TearDown() override {
    if (loop_.joinable()) {
      hub_->close();
      loop_.join();
    }
  }

  // Runs fn on the loop thread and waits for it.
  void onLoop(std::function<void()> fn) {
    std::promise<void> done;
    hub_->post([&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds timeout = 30000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(m_);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard<std::mutex> lock(m_);
    return pred();
  }

  // What the handlers recorded so far, copied under their lock: the loop may record more meanwhile.
  std::vector<WebSocket> connections() {
    std::lock_guard<std::mutex> lock(m_);
    return connections_;
  }
  std::vector<std::pair<std::uint64_t, int>> disconnections() {
    std::lock_guard<std::mutex> lock(m_);
    return disconnections_;
  }

  std::unique_ptr<Hub> hub_;
  std::thread loop_;
  std::uint16_t port_ = 0;
  std::atomic<bool> echo_{true};
  std::mutex m_;
  std::vector<WebSocket> connections_;
  std::vector<std::pair<std::string, OpCode>> messages_;
  std::vector<std::pair<std::uint64_t, int>> disconnections_;
};

TEST_F(HubFixture, TextBinaryAndEmptyFramesBothWays) {
  start();
  WsTestClient client;
  ASSERT_TRUE(client.connect(port_));
  ASSERT_TRUE(eventually([&] { return connections_.size() == 1; }));

  const std::string binary("\x00\x01\xff", 3);
  client.send(binary, false);
  client.send("hello", true);
  client.send("", false);
  client.send("", true);
  ASSERT_TRUE(eventually([&] { return messages_.size() == 4; }));
  EXPECT_EQ(messages_[0], std::make_pair(binary, OpCode::BINARY));
  EXPECT_EQ(messages_[1], std::make_pair(std::string("hello"), OpCode::TEXT));
  EXPECT_EQ(messages_[2], std::make_pair(std::string(), OpCode::BINARY));
  EXPECT_EQ(messages_[3], std::make_pair(std::string(), OpCode::TEXT));

  // Echoed back with the same opcode, in order; the empty frames arrive as frames too.
  const std::vector<std::pair<std::string, bool>> expected = {{binary, false}, {"hello", true}, {"", false}, {"", true}};
  for (const auto& e : expected) {
    auto f = client.next(30000ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, e.first);
    EXPECT_EQ(f->text, e.second);
  }
  onLoop([&] { EXPECT_EQ(hub_->connectionCount(), 1u); });

  client.close();
  ASSERT_TRUE(eventually([&] { return disconnections_.size() == 1; }));
  EXPECT_EQ(disconnections()[0].first, connections()[0].id());
  EXPECT_EQ(disconnections()[0].second, 1000);
  onLoop([&] {
    EXPECT_EQ(hub_->connectionCount(), 0u);
    // A handle of a closed connection is inert.
    EXPECT_FALSE(connections_[0].open());
    connections_[0].send("x", 1);
  });
}

TEST_F(HubFixture, OversizeFrameClosesOnlyThatConnection) {
  start();
  WsTestClient big, other;
  ASSERT_TRUE(big.connect(port_));
  ASSERT_TRUE(other.connect(port_));
  ASSERT_TRUE(eventually([&] { return connections_.size() == 2; }));

  big.send(std::string(1 << 20, 'a'));  // exactly at the limit: accepted
  ASSERT_TRUE(eventually([&] { return messages_.size() == 1; }, 30000ms));
  big.send(std::string((1 << 20) + 1, 'b'));
  ASSERT_TRUE(big.waitClosed(30000ms));
  EXPECT_EQ(big.closeCode(), 1009);
  ASSERT_TRUE(eventually([&] { return disconnections_.size() == 1; }));
  EXPECT_EQ(messages_.size(), 1u);

  other.send("still here");
  auto f = other.next(30000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, "still here");
}

// Browsers can only send UTF-8 in text frames; anything else is a protocol error (1007).
TEST_F(HubFixture, TextFrameThatIsNotUtf8ClosesThatConnection) {
  start();
  WsTestClient client;
  ASSERT_TRUE(client.connect(port_));
  client.send(std::string("\x0a\x02\xff\xfe", 4), true);
  ASSERT_TRUE(client.waitClosed(30000ms));
  EXPECT_EQ(client.closeCode(), 1007);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(HubFixture, CloseFromAnotherThreadEndsRunWithClientsConnected) {
  start();
  WsTestClient a, b;
  ASSERT_TRUE(a.connect(port_));
  ASSERT_TRUE(b.connect(port_));
  ASSERT_TRUE(eventually([&] { return connections_.size() == 2; }));

  const auto t0 = std::chrono::steady_clock::now();
  hub_->close();
  loop_.join();
  // Both answer the close handshake: run() ends without cutting anyone off after the grace,
  // which a busy machine can stretch only by so much.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(disconnections().size(), 2u);
  EXPECT_TRUE(a.waitClosed(30000ms));
  EXPECT_TRUE(b.waitClosed(30000ms));
  EXPECT_EQ(a.closeCode(), 1000);

  // The port is free again once run() has returned.
  WsTestClient late;
  EXPECT_FALSE(late.connect(port_, 500ms));
}

TEST_F(HubFixture, CloseBeforeRunReturnsAtOnce) {
  Hub hub;
  ASSERT_TRUE(hub.listen("127.0.0.1", 0));
  hub.close();
  auto done = std::async(std::launch::async, [&] { hub.run(); });
  EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

TEST_F(HubFixture, ListenReportsBusyPortAndBadAddress) {
  start();
  Hub second;
  EXPECT_FALSE(second.listen("127.0.0.1", port_));
  EXPECT_NE(second.error().find("cannot listen"), std::string::npos);
  EXPECT_EQ(second.port(), 0);
  EXPECT_FALSE(second.listen("not-an-address", 0));
}

TEST_F(HubFixture, StalledPeerDoesNotHoldBackOthers) {
  webhub::HubOptions options;
  options.max_queued_frames = 4;
  options.max_queued_bytes = 256 * 1024;
  options.close_grace = 100ms;
  start(options);
  WsTestClient stalled, healthy;
  ASSERT_TRUE(stalled.connect(port_, 30000ms, /*read=*/false));
  ASSERT_TRUE(healthy.connect(port_));
  ASSERT_TRUE(eventually([&] { return connections_.size() == 2; }));

  // Far more than the socket buffers hold goes to the stalled peer as droppable status frames;
  // the healthy peer gets every one of its frames, in order, while that goes on.
  auto chunk = std::make_shared<const std::string>(64 * 1024, 's');
  for (int i = 0; i < 200; ++i) {
    onLoop([&, i] {
      connections_[0].send(chunk, OpCode::BINARY, true);
      connections_[1].send(std::to_string(i).data(), std::to_string(i).size());
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto f = healthy.next(30000ms);
    ASSERT_TRUE(f) << "frame " << i;
    ASSERT_EQ(f->data, std::to_string(i));
  }
  onLoop([&] { EXPECT_TRUE(connections_[0].open()); });

  // Frames that may not be dropped piling up for the stalled peer cut it off.
  onLoop([&] {
    for (int i = 0; i < 8; ++i) connections_[0].send(chunk, OpCode::BINARY, false);
  });
  ASSERT_TRUE(eventually([&] { return disconnections_.size() == 1; }));
  EXPECT_EQ(disconnections()[0].first, connections()[0].id());

  // And close() does not wait on a peer that never answers: it is cut off after the grace,
  // long before it would have timed out as silent.
  const auto t0 = std::chrono::steady_clock::now();
  hub_->close();
  loop_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, options.idle_timeout);
}

// A peer that answers nothing, not even pings, stops counting; a quiet one that reads stays.
TEST_F(HubFixture, SilentPeerTimesOut) {
  webhub::HubOptions options;
  options.idle_timeout = 300ms;
  start(options);
  WsTestClient quiet, dead;
  ASSERT_TRUE(quiet.connect(port_));
  ASSERT_TRUE(dead.connect(port_, 30000ms, /*read=*/false));
  ASSERT_TRUE(eventually([&] { return connections_.size() == 2; }));
  ASSERT_TRUE(eventually([&] { return disconnections_.size() == 1; }, 30000ms));
  EXPECT_EQ(disconnections()[0].first, connections()[1].id());
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(disconnections().size(), 1u);
}

TEST_F(HubFixture, PeerThatVanishesIsDisconnected) {
  start();
  WsTestClient client;
  ASSERT_TRUE(client.connect(port_));
  ASSERT_TRUE(eventually([&] { return connections_.size() == 1; }));
  client.abort();
  ASSERT_TRUE(eventually([&] { return disconnections_.size() == 1; }));
  EXPECT_EQ(disconnections()[0].second, 1006);
}

// Out of descriptors, accepts fail; once some are free again the port serves as before.
TEST_F(HubFixture, KeepsAcceptingAfterRunningOutOfDescriptors) {
  start();
  // Standard error into a file this test reads while descriptors are short, so it can wait for
  // the hub's failed accept instead of guessing how long the loop takes to reach it.
  char log_path[] = "/tmp/korva_hub_stderr_XXXXXX";
  const int log_fd = ::mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  ::unlink(log_path);
  std::fflush(stderr);
  const int saved_stderr = ::dup(2);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_EQ(::dup2(log_fd, 2), 2);
  auto logged = [log_fd] {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::pread(log_fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
      text.append(buf, static_cast<size_t>(n));
    return text;
  };
  const std::string failed = "webhub: accept failed: Too many open files, retrying\n";
  const int waiting = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  // Queued by the kernel; the hub's accept of it fails for want of a descriptor.
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const bool spell_logged = eventually([&] { return logged().find(failed) != std::string::npos; });
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  WsTestClient client;
  EXPECT_TRUE(client.connect(port_));
  ::close(waiting);
  std::fflush(stderr);
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  const std::string err = logged();
  ::close(log_fd);
  EXPECT_TRUE(spell_logged) << err;
  EXPECT_EQ(err.find("accept failed"), err.rfind("accept failed")) << "logged once per spell: " << err;
  client.send("still here");
  auto echo = client.next(30000ms);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "still here");
}

// At the cap a new browser still gets in: the connection silent longest makes room for it.
TEST_F(HubFixture, ConnectionBeyondTheCapReplacesTheOneSilentLongest) {
  webhub::HubOptions options;
  options.max_connections = 2;
  start(options);
  WsTestClient a, b, c;
  ASSERT_TRUE(a.connect(port_));
  ASSERT_TRUE(b.connect(port_));
  ASSERT_TRUE(eventually([&] { return connections_.size() == 2; }));
  // a speaks after b connected, so b is the one silent longest.
  a.send("a");
  auto echo = a.next(30000ms);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "a");
  ASSERT_TRUE(c.connect(port_, 30000ms));
  EXPECT_TRUE(b.waitClosed(30000ms));
  ASSERT_TRUE(eventually([&] { return disconnections_.size() == 1; }));
  EXPECT_EQ(disconnections()[0].first, connections()[1].id());
  // The connected ones are served as before.
  for (auto* client : {&a, &c}) {
    client->send("x");
    auto again = client->next(30000ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, "x");
  }
  // The client may see its handshake done before the hub's connection handler has run.
  EXPECT_TRUE(eventually([&] { return connections_.size() == 3; }));
}

// Frames that may not be dropped are bounded per connection and over all of them; a peer that
// reads always gets its reply, however large.
TEST_F(HubFixture, HeldFramesAreBoundedPerConnectionAndInTotal) {
  webhub::HubOptions options;
  options.max_queued_bytes = 1 << 20;
  options.max_total_queued_bytes = 2 << 20;
  options.close_grace = 100ms;
  options.max_message_bytes = 4 << 20;
  start(options);
  WsTestClient s0, s1, s2, reader;
  for (auto* stalled : {&s0, &s1, &s2}) ASSERT_TRUE(stalled->connect(port_, 30000ms, /*read=*/false));
  reader.maxMessage(8 << 20);
  ASSERT_TRUE(reader.connect(port_));
  ASSERT_TRUE(eventually([&] { return connections_.size() == 4; }));
  auto half = std::make_shared<const std::string>(512 << 10, 'h');
  auto whole = std::make_shared<const std::string>(1 << 20, 'w');
  auto large = std::make_shared<const std::string>(3 << 20, 'l');
  // Sent in one go on the loop, so that no write can finish in between.
  onLoop([&] {
    // s0: two halves fill its bound, a third is past it.
    for (int i = 0; i < 3; ++i) connections_[0].send(half);
    EXPECT_FALSE(connections_[0].open());
    // s1 and s2 fill the total; the reader's frame makes s1, held longest, go.
    connections_[1].send(whole);
    connections_[2].send(whole);
    connections_[3].send(whole);
    EXPECT_FALSE(connections_[1].open());
    EXPECT_TRUE(connections_[2].open());
  });
  auto f = reader.next(30000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data.size(), whole->size());
  // A reply larger than any bound still reaches a reader that holds nothing else. It is the
  // echo of the reader's request: a frame pushed from another thread the moment the reader has
  // the last one could come before the hub has seen that write complete.
  reader.send(*large);
  f = reader.next(30000ms);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data.size(), large->size());
  ASSERT_TRUE(eventually([&] { return disconnections_.size() >= 2; }));
  EXPECT_EQ(disconnections()[0].first, connections()[0].id());
  EXPECT_EQ(disconnections()[1].first, connections()[1].id());
}

// Sockets that never ask to upgrade take no place under the cap; past their own bound the
// oldest of them goes, and each goes after the handshake time.
TEST_F(HubFixture, IdleSocketsNeitherCountNorStay) {
  webhub::HubOptions options;
  options.max_connections = 2;
  options.max_pending = 4;
  options.handshake_timeout = 5000ms;
  start(options);
  // Each socket is accepted after this, so none can time out before t0 + handshake_timeout.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<webhub::testing::IdleSocket>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<webhub::testing::IdleSocket>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  WsTestClient a, b;
  ASSERT_TRUE(a.connect(port_, 30000ms));
  ASSERT_TRUE(b.connect(port_, 30000ms));
  // Four pending at most: the fifth and sixth idle socket and the first client each made the
  // oldest pending one go; the clients that upgraded left room for the rest.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(idle[i]->closedByPeer(options.handshake_timeout)) << i;
  ASSERT_LT(std::chrono::steady_clock::now() - t0, options.handshake_timeout);
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(idle[i]->closedByPeer(0ms)) << i;
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(idle[i]->closedByPeer(30000ms)) << i;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, options.handshake_timeout);
  a.send("a");
  auto echo = a.next(30000ms);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "a");
}

}  // namespace
