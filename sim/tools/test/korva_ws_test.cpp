// korva-ws against a hub that answers each command with three statuses: the command arrives as
// written in text format, the answers print one per line, and counts, time-outs and bad input
// end with the documented status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <webhub/Hub.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <korva/sim/program.hpp>

#include "Main.pb.h"

using namespace std::chrono_literals;

namespace {

// The hub's handler fills received_ while the test's own thread reads it, so both go through
// mutex_.
class Server {
 public:
  Server() {
    hub_.onMessage([this](webhub::WebSocket ws, const char* data, std::size_t length, webhub::OpCode) {
      DeviceSystemCommand command;
      if (!command.ParseFromArray(data, static_cast<int>(length))) return;
      {
        std::lock_guard<std::mutex> g(mutex_);
        // The one-line text form lets a test compare the command with the text it passed on the
        // command line.
        received_.push_back(command.ShortDebugString());
      }
      for (int i = 0; i < 3; ++i) {
        DeviceSystemStatus status;
        // The number makes the replies distinct, so a lost or reordered one shows: "reboot" is
        // answered with "reboot 0", "reboot 1" and "reboot 2".
        status.set_command_reply(command.command() + " " + std::to_string(i));
        const std::string frame = status.SerializeAsString();
        ws.send(frame.data(), frame.size());
      }
    });
    // Port 0 lets the system pick a free port, which port() then reports, so test runs side by
    // side do not collide.
    EXPECT_TRUE(hub_.listen("127.0.0.1", 0)) << hub_.error();
    thread_ = std::thread([this] { hub_.run(); });
  }
  ~Server() {
    // The join waits for run() to return, so the hub has to be closed first.
    hub_.close();
    thread_.join();
  }
  int port() const { return hub_.port(); }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }

 private:
  webhub::Hub hub_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

struct Run {
  int status;
  std::string output;
};

// Runs the real program and waits up to 20 s, well above its default limit of 5 s. The output has
// to include stderr, since the tests look for error messages in it; an exact match on it therefore
// also shows that no error was printed.
Run korvaWs(std::vector<std::string> args) {
  args.insert(args.begin(), KORVA_WS);
  korva::sim::Program p(args);
  const int status = p.wait(20s);
  EXPECT_TRUE(WIFEXITED(status)) << p.output();
  return {WEXITSTATUS(status), p.output()};
}

}  // namespace

TEST(KorvaWs, SendsTheCommandAndPrintsTheStatuses) {
  Server server;
  const auto r = korvaWs({std::to_string(server.port()), "DeviceSystemCommand",
                          "command: \"reboot\" command_arg1: \"now\"", "--count", "3"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "command_reply: \"reboot 0\"\n"
            "command_reply: \"reboot 1\"\n"
            "command_reply: \"reboot 2\"\n");
  EXPECT_EQ(server.received(), std::vector<std::string>{"command: \"reboot\" command_arg1: \"now\""});
}

TEST(KorvaWs, EndsWithFailureWhenFramesOrServerAreMissing) {
  Server server;
  const std::string port = std::to_string(server.port());
  // Each row: arguments, exit status, text the output must hold.
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> rows = {
      // The time limits leave a loaded machine room for all three replies.
      {{port, "DeviceSystemCommand", "command: \"x\"", "-n", "5", "-t", "2"}, 1, "command_reply: \"x 2\"\n"},
      {{port, "DeviceSystemCommand", "command: \"x\"", "-n", "5", "-t", "2"}, 1, "korva-ws: 3 of 5 frames within 2 s"},
      {{port, "DeviceSystemCommand", "command: \"x\"", "-t", "2"}, 0, "command_reply: \"x 2\"\n"},
      {{port, "DeviceSystemCommand", "comand: \"x\""}, 2, "bad DeviceSystemCommand text"},
      {{port, "NoSuchCommand", ""}, 2, "no message type NoSuchCommand"},
      {{port}, 2, "korva-ws: nothing to send and no --receive TYPE to listen for\nusage: korva-ws PORT"},
      {{"70000"}, 2, "bad port 70000"},
      {{"1", "--receive", "DeviceSystemStatus", "-t", "2"}, 1, "cannot connect to 127.0.0.1:1"},
  };
  // Each row checks one text, so the run with -n 5 appears twice: it prints the third reply and
  // then reports 3 of 5 frames. The same run without a count ends with 0, because running out of
  // time is then the normal end.
  for (const auto& [args, status, text] : rows) {
    const auto r = korvaWs(args);
    EXPECT_EQ(r.status, status) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << r.output;
    EXPECT_NE(r.output.find(text), std::string::npos) << r.output;
  }
}

// Help asked for is an answer, not an error: stdout and status 0.
TEST(KorvaWs, HelpGoesToStandardOutput) {
  // The shell throws stderr away, so usage text found in the output can only have come through
  // stdout.
  korva::sim::Program p({"/bin/sh", "-c", std::string(KORVA_WS) + " --help 2>/dev/null"});
  const int status = p.wait(20s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << p.output();
  EXPECT_NE(p.output().find("usage: korva-ws PORT"), std::string::npos) << p.output();
}
