// Logging macros: severities, default level, per-logger levels, once/throttle/stream, the
// console format and capture through the rcutils output handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <rcutils/logging.h>

namespace
{

// Swaps the rcutils output handler for one that appends each message to a global vector, so a test
// can run the RCLCPP macros and then compare what got through, in order. The fixture installs that
// handler and empties the vector before each test, then puts the console handler back. The last
// test reinstates the console handler itself and reads stderr through a temporary file.
struct Line
{
  int severity;
  std::string name;
  std::string text;
};
std::vector<Line> g_lines;

void capture(
  const rcutils_log_location_t *, int severity, const char * name, rcutils_time_point_value_t,
  const char * format, va_list * args)
{
  char buf[512];
  va_list copy;
  // vsnprintf leaves the list it walks unusable, so it works on a copy and the caller's list stays
  // intact. Text beyond 511 characters is cut.
  va_copy(copy, *args);
  vsnprintf(buf, sizeof(buf), format, copy);
  va_end(copy);
  g_lines.push_back({severity, name, buf});
}

class RclcppLogging : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_EQ(rcutils_logging_initialize(), RCUTILS_RET_OK);
    rcutils_logging_set_output_handler(capture);
    g_lines.clear();
  }
  void TearDown() override
  {
    rcutils_logging_set_output_handler(rcutils_logging_console_output_handler);
  }
};

TEST_F(RclcppLogging, SeverityLevelsDefaultToInfo)
{
  auto logger = rclcpp::get_logger("korva.levels");
  RCLCPP_DEBUG(logger, "hidden %d", 1);
  RCLCPP_INFO(logger, "info %d", 2);
  RCLCPP_WARN(logger, "warn %s", "x");
  RCLCPP_ERROR(logger, "error %.1f", 1.5);
  RCLCPP_FATAL(logger, "fatal");
  // Five calls give four lines because DEBUG is below the default level. The assertion is fatal,
  // which protects the indexing below.
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[0].severity, RCUTILS_LOG_SEVERITY_INFO);
  EXPECT_EQ(g_lines[0].text, "info 2");
  EXPECT_EQ(g_lines[0].name, "korva.levels");
  EXPECT_EQ(g_lines[1].text, "warn x");
  EXPECT_EQ(g_lines[2].text, "error 1.5");
  EXPECT_EQ(g_lines[3].severity, RCUTILS_LOG_SEVERITY_FATAL);

  g_lines.clear();
  logger.set_level(rclcpp::Logger::Level::Debug);
  RCLCPP_DEBUG(logger, "shown");
  logger.set_level(rclcpp::Logger::Level::Error);
  RCLCPP_WARN(logger, "hidden");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text, "shown");
}

TEST_F(RclcppLogging, OnceThrottleExpressionAndStream)
{
  auto logger = rclcpp::get_logger("korva.variants");
  rclcpp::Clock clock(RCL_STEADY_TIME);
  for (int i = 0; i < 5; ++i) {
    RCLCPP_INFO_ONCE(logger, "once");
    RCLCPP_WARN_THROTTLE(logger, clock, 10000, "throttled %d", i);
    RCLCPP_INFO_EXPRESSION(logger, i == 3, "expr %d", i);
    RCLCPP_ERROR_STREAM(logger, "stream " << i << '!');
  }
  std::vector<std::string> texts;
  for (auto & l : g_lines) {
    texts.push_back(l.text);
  }
  // ONCE and THROTTLE pass only at i = 0, since the loop ends long before 10000 ms. At i = 3 the
  // expression line comes before the stream line, following call order.
  EXPECT_EQ(
    texts, (std::vector<std::string>{"once", "throttled 0", "stream 0!", "stream 1!", "stream 2!",
      "expr 3", "stream 3!", "stream 4!"}));
}

TEST_F(RclcppLogging, ConsoleLineHasTheRos2Format)
{
  rcutils_logging_set_output_handler(rcutils_logging_console_output_handler);
  std::fflush(stderr);
  FILE * tmp = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(tmp), 2);
  RCLCPP_INFO(rclcpp::get_logger("korva.console"), "hello %d", 42);
  // Flush while descriptor 2 still points at the temporary file, or buffered text would go to the
  // restored stderr.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::rewind(tmp);
  char buf[256] = {};
  ASSERT_NE(std::fgets(buf, sizeof(buf), tmp), nullptr);
  std::fclose(tmp);
  // "[INFO] [<sec>.<9 digits>] [korva.console]: hello 42"
  const std::string line = buf;
  const std::string head = "[INFO] [";
  const std::string tail = "] [korva.console]: hello 42\n";
  // Keeps the unsigned subtractions below from wrapping and leaves at least one character for the
  // stamp.
  ASSERT_GT(line.size(), head.size() + tail.size()) << line;
  EXPECT_EQ(line.substr(0, head.size()), head) << line;
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  const std::string stamp = line.substr(head.size(), line.size() - head.size() - tail.size());
  const size_t dot = stamp.find('.');
  ASSERT_NE(dot, std::string::npos) << line;
  // For a stamp such as "12.000000005", size 12 minus dot position 2 minus 1 gives 9.
  EXPECT_EQ(stamp.size() - dot - 1, 9u) << line;
  EXPECT_EQ(stamp.find_first_not_of("0123456789."), std::string::npos) << line;
}

}  // namespace
