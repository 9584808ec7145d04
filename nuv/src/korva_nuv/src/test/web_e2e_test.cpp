// The bridge with its real peer: headless Chromium loads a local page that decodes a pushed
// status with protobuf.js and sends it back inside a command.
#include "KorvaWebBridge.hpp"
#include "Main.pb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kChromium = "/usr/bin/chromium";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The schema text as a JavaScript string literal.
std::string jsString(const std::string& text) {
  // Only quotes, backslashes and newlines are escaped. The text `a"b` followed by a newline
  // becomes `"a\"b\n"`, so a schema of many lines stays on one line of script.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

TEST(WebE2E, ChromiumDecodesStatusAndSendsCommand) {
  const fs::path protobufjs = fs::path(KORVA_WEB_E2E_MODULES) / "protobufjs/dist/protobuf.min.js";
  if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  if (!fs::exists(protobufjs)) GTEST_SKIP() << "protobuf.js is not installed in " << KORVA_WEB_E2E_MODULES;

  // mkdtemp replaces the X's in place, so the template must be a writable array and dir is built
  // from it only afterwards.
  char dir_template[] = "/tmp/korva_web_e2e_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path dir(dir_template);
  fs::copy_file(protobufjs, dir / "protobuf.min.js");
  fs::copy_file(fs::path(KORVA_WEB_E2E_DIR) / "page.html", dir / "page.html");
  std::ofstream(dir / "schema.js") << "const MAIN_PROTO = " << jsString(readFile(KORVA_MAIN_PROTO)) << ";\n";

  std::atomic<bool> stop{false};
  KorvaWebBridgeConfig config;
  // Port 0 leaves the choice of a free port to the system. The real number is known only after
  // start(), and it reaches the page in the URL fragment.
  config.port = 0;
  config.display_name = "Servo";
  config.connection_name = "servo";
  config.push_rate = 25;
  config.first_push_delay_ms = 0;
  KorvaWebBridge bridge(config, stop);
  bridge.setStatus<DeviceServoStatus>([] {
    DeviceServoStatus s;
    s.set_name_space("e2e");
    // 2.5 and -1.25 are exact in binary floating point, so the checks at the end can compare with
    // plain equality after the trip through JavaScript.
    s.set_joint_position(2.5f);
    s.set_joint_adc_19(-1.25f);
    s.set_mode(3);
    return s;
  });
  std::mutex m;
  std::condition_variable cv;
  std::optional<DeviceServoCommand> seen;
  bridge.setCommands(KorvaWebCommands<DeviceServoCommand>().on("browserSaw", [&](const DeviceServoCommand& c) {
    // The command is copied under the mutex before the notify, so the waiting test sees either no
    // value or a complete one.
    std::lock_guard<std::mutex> lock(m);
    seen = c;
    cv.notify_all();
  }));
  bridge.start();
  const std::string url = "file://" + (dir / "page.html").string() + "#" + std::to_string(bridge.boundPort());

  const pid_t browser = fork();
  if (browser == 0) {
    // The child leads its own process group, so one signal to the group also reaches the helper
    // processes Chromium starts.
    setpgid(0, 0);
    // Chromium is chatty on a machine without a session bus; keep that for a failure report.
    const std::string log = (dir / "chromium.log").string();
    if (FILE* f = std::fopen(log.c_str(), "w")) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    const std::string profile = "--user-data-dir=" + (dir / "profile").string();
    execl(kChromium, kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
          "--disable-background-networking", "--disable-component-update", "--disable-sync",
          profile.c_str(), url.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from running the test program's exit
    // handlers.
    _exit(127);
  }
  ASSERT_GT(browser, 0);
  {
    std::unique_lock<std::mutex> lock(m);
    // A timeout is not checked here but after the cleanup, so a failed run also kills the browser
    // and removes the directory.
    cv.wait_for(lock, 60s, [&] { return seen.has_value(); });
  }
  kill(-browser, SIGKILL);
  waitpid(browser, nullptr, 0);
  stop = true;
  bridge.shutdown();
  // The log lies inside the directory removed next, so it is read first.
  const std::string browser_log = readFile(dir / "chromium.log");
  fs::remove_all(dir);

  ASSERT_TRUE(seen) << "no command came back from the browser; its output:\n" << browser_log;
  EXPECT_EQ(seen->new_status().name_space(), "e2e");
  EXPECT_EQ(seen->new_status().joint_position(), 2.5f);
  EXPECT_EQ(seen->new_status().joint_adc_19(), -1.25f);
  EXPECT_EQ(seen->new_status().mode(), 3u);
  // The status callback never sets frame_id, so it must still be absent after the browser has
  // decoded and re-encoded the message.
  EXPECT_FALSE(seen->new_status().has_frame_id());
  // Only the low 32 bits count: 0xFFFFFFFF and 0xFFFFFFFFFFFFFFFF both give -1.
  EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(seen->command_value())), -1);
}

}  // namespace
