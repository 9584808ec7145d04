// Log file format, rotation and start-up handling of the log manager.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cctype>

#include <korva/sim/read_only_folder.hpp>

#include "framework_test_support.hpp"
#include "korva_common.hpp"

using framework_test::BoardRoot;
using framework_test::lines;
using KorvaCommon::KorvaLogManager;

namespace {

const std::string kLog = "/opt/korva/log/nuv_test.txt";
const std::string kBackup = "/opt/korva/log/nuv_test.1.txt";

// "[yyyy-mm-dd hh:mm:ss.mmm] [korva_logger] " + rest; 'd' in the shape stands for a digit.
bool hasLine(const std::string& line, const std::string& rest) {
  const std::string shape = "[dddd-dd-dd dd:dd:dd.ddd] [korva_logger] ";
  if (line.size() != shape.size() + rest.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  }
  return line.compare(shape.size(), std::string::npos, rest) == 0;
}

std::shared_ptr<rclcpp::Node> makeNode() { return std::make_shared<rclcpp::Node>("korva_log_test"); }

}  // namespace

TEST(FrameworkLog, LineFormatAndVerbatimMessages) {
  BoardRoot board;
  auto node = makeNode();
  KorvaLogManager log(node, kLog);
  EXPECT_EQ(log.path, kLog);
  EXPECT_EQ(log.max_file_size, 5242880);

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  log.ROSINFO("speed 100% {} %s %d");
  log.ROSDEBUG("hidden from ROS 2");  // the ROS 2 logger's default level is info
  log.ROSWARN("");
  log.ROSERROR("two\nlines");
  const std::string ros = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
  EXPECT_NE(ros.find("speed 100% {} %s %d"), std::string::npos) << ros;

  const auto got = lines(board.read(kLog));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(hasLine(got[0], "[info] speed 100% {} %s %d")) << got[0];
  EXPECT_TRUE(hasLine(got[1], "[debug] hidden from ROS 2")) << got[1];
  EXPECT_TRUE(hasLine(got[2], "[warning] ")) << got[2];
  EXPECT_TRUE(hasLine(got[3], "[error] two")) << got[3];
  EXPECT_EQ(got[4], "lines");
}

TEST(FrameworkLog, PreviousRunMovesToBackup) {
  BoardRoot board;
  board.write(kLog, "last words of the crashed run\n");
  board.write(kBackup, "older backup\n");
  KorvaLogManager log(makeNode(), kLog);
  EXPECT_EQ(board.read(kBackup), "last words of the crashed run\n");
  EXPECT_EQ(board.read(kLog), "");
  log.ROSINFO("new run");
  EXPECT_EQ(lines(board.read(kLog)).size(), 1u);

  // One log manager per process: a second one fails and leaves the files alone.
  EXPECT_THROW(KorvaLogManager(makeNode(), kLog), spdlog::spdlog_ex);
  EXPECT_EQ(board.read(kBackup), "last words of the crashed run\n");
  EXPECT_EQ(lines(board.read(kLog)).size(), 1u);
}

TEST(FrameworkLog, RotatesAtFiveMebibytes) {
  BoardRoot board;
  board.write(kBackup, "older backup\n");
  KorvaLogManager log(nullptr, kLog);
  const std::string body(1000, 'x');
  // Each line is the message plus a fixed prefix; log until the file is close to the limit.
  size_t n = 0;
  while (framework_test::fs::file_size(board.path(kLog)) + 2 * (body.size() + 64) < 5242880u) {
    log.ROSINFO(std::to_string(n++) + body);
  }
  const auto before = framework_test::fs::file_size(board.path(kLog));
  const std::string crossing = "crossing" + std::string(5242880 - before, 'y');
  log.ROSINFO(crossing);
  const auto current = lines(board.read(kLog));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_NE(current[0].find("] [info] crossing"), std::string::npos);
  const auto backup = lines(board.read(kBackup));
  EXPECT_EQ(backup.size(), n);
  EXPECT_NE(backup.back().find(std::to_string(n - 1) + body), std::string::npos);
  EXPECT_LE(framework_test::fs::file_size(board.path(kBackup)), 5242880u);
}

// A log folder that cannot be written (a card remounted read-only) is told once on standard
// error and the program runs without its file; once the folder is writable again, the next
// rotation opens the file. With a previous run's file (the rename fails) and without one (the
// open fails).
TEST(FrameworkLog, ReadOnlyFolderRunsWithoutTheFileUntilARotationFindsItWritable) {
  for (const bool previous_run : {true, false}) {
    SCOPED_TRACE(previous_run ? "previous run's log" : "no log yet");
    BoardRoot board;
    if (previous_run) board.write(kLog, "last words\n");
    else board.mkdir("/opt/korva/log");
    korva::sim::ReadOnlyFolder read_only(board.path("/opt/korva/log"));
    if (!read_only.mounted()) GTEST_SKIP() << "no mount namespace here";
    spdlog::drop("korva_logger");

    testing::internal::CaptureStderr();
    auto log = std::make_unique<KorvaLogManager>(nullptr, kLog);
    const std::string body(1000, 'x');
    for (int i = 0; i < 100; ++i) log->ROSINFO(body);
    std::string told = testing::internal::GetCapturedStderr();
    const std::string line = std::string("Log file ") + kLog +
                             (previous_run ? " cannot be rotated" : " cannot be opened") +
                             ": Read-only file system; running without it until the next rotation\n";
    EXPECT_EQ(told, line);
    EXPECT_EQ(board.exists(kLog) ? board.read(kLog) : "", previous_run ? "last words\n" : "");

    ASSERT_TRUE(read_only.makeWritable());
    testing::internal::CaptureStderr();
    for (size_t written = 100 * body.size(); written < 5242880u + body.size(); written += body.size()) {
      log->ROSINFO(body);
    }
    log->ROSINFO("after the rotation");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const auto now = lines(board.read(kLog));
    ASSERT_FALSE(now.empty());
    EXPECT_NE(now.back().find("] [info] after the rotation"), std::string::npos) << now.back();
    if (previous_run) {
      EXPECT_EQ(board.read(kBackup), "last words\n");
    }
    log.reset();
    spdlog::drop("korva_logger");
  }
}
