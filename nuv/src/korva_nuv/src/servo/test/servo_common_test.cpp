// The servo parts shared with servo2: jitter buffer, ADC smoothing and arrays, browser drive
// mapping, the launch-mode edit and the signal stop with its bounded motor lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/wait.hpp>

#include "JitterBuffer.hpp"
#include "PiMutex.hpp"
#include "ServoModeEdit.hpp"
#include "korva_realtime.hpp"
#include "korva_signal_stop.hpp"
#include "ServoTelemetry.hpp"
#include "ServoWebDrive.hpp"

using namespace std::chrono_literals;

// ---- jitter buffer ----

TEST(JitterBuffer, PushPopTable) {
  const struct {
    const char* name;
    int capacity;
    std::vector<float> pushes;
    std::vector<float> pops;
  } cases[] = {
      {"new buffer holds its initial goal", 100, {}, {0.0f, 0.0f, 0.0f}},
      {"last goal repeats", 100, {1, 2, 3}, {0.0f, 1, 2, 3, 3, 3}},
      {"capacity 2 keeps the newest two", 2, {1, 2, 3}, {2, 3, 3}},
      {"capacity 1 keeps only the newest", 1, {5, 6}, {6, 6}},
  };
  for (const auto& c : cases) {
    JitterBuffer buffer(c.capacity, 0.0f);
    for (float g : c.pushes) buffer.push(g);
    std::vector<float> got;
    for (std::size_t i = 0; i < c.pops.size(); ++i) got.push_back(buffer.pop());
    EXPECT_EQ(got, c.pops) << c.name;
  }
  EXPECT_THROW(JitterBuffer(0, 0.0f), std::invalid_argument);
}

TEST(JitterBuffer, OverflowKeepsNewestHundredAndDisplays) {
  JitterBuffer buffer(100, 0.0f);
  for (int i = 1; i <= 150; ++i) buffer.push(static_cast<float>(i));
  EXPECT_EQ(buffer.size(), 100u);
  EXPECT_EQ(buffer.pop(), 51.0f);

  JitterBuffer one(100, 0.0f);
  testing::internal::CaptureStdout();
  one.display();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Number of items in the buffer: 1\n");
}

// Run under the thread sanitizer build this shows any unguarded access.
TEST(JitterBuffer, PushPopRace) {
  JitterBuffer buffer(10, -1.0f);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread popper([&] {
    while (!stop) {
      const float g = buffer.pop();
      if (!(g == -1.0f || (g >= 0.0f && g < 20000.0f))) ++bad;
    }
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < 2; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) buffer.push(static_cast<float>(t * 10000 + i));
    });
  }
  for (auto& p : pushers) p.join();
  stop = true;
  popper.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GE(buffer.size(), 1u);
  EXPECT_LE(buffer.size(), 10u);
}

// ---- ADC and telemetry ----

TEST(ServoTelemetry, TruncateAndSmoothingTable) {
  for (const auto& c : std::vector<std::pair<double, double>>{{2.57, 2.5}, {-2.57, -2.5}, {0.99, 0.9}, {12.0, 12.0}}) {
    EXPECT_DOUBLE_EQ(korva_servo::truncateToOneDecimal(c.first), c.second) << c.first;
  }
  korva_servo::AdcSmoother adc;
  // A back-EMF channel: 13000 counts is 1.0.
  adc.update(3, 13000);
  EXPECT_DOUBLE_EQ(adc.value(3), 0.25);
  adc.update(3, 13000);
  EXPECT_DOUBLE_EQ(adc.value(3), 0.4375);
  // A steady 12 V on a supply channel: the state keeps full precision, the value shown is cut,
  // and it climbs on to 12.0 instead of sticking below it.
  const unsigned short twelve = 24634;  // 2052.79 x 12, rounded up
  std::vector<double> shown;
  for (int i = 0; i < 5; ++i) {
    adc.update(1, twelve);
    shown.push_back(adc.value(1));
  }
  const std::vector<double> expected = {3.0, 5.2, 6.9, 8.2, 9.1};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(shown[i], expected[i], 1e-9) << "tick " << i;
  for (int i = 0; i < 100; ++i) adc.update(1, twelve);
  EXPECT_NEAR(adc.value(1), 12.0, 1e-9);
}

TEST(ServoTelemetry, ChannelMapAverageCurrentAndArrays) {
  std::array<double, korva_servo::kAdcChannels> adc{};
  for (int i = 0; i < korva_servo::kAdcChannels; ++i) adc[static_cast<std::size_t>(i)] = i;
  korva_servo::ServoAnalog a;
  a.update(adc, 0.9);
  EXPECT_EQ(a.voltage_system, 0);
  EXPECT_EQ(a.voltage_vcc, 1);
  EXPECT_EQ(a.voltage_out, 4);
  EXPECT_EQ(a.bemf, (std::array<double, 8>{15, 18, 3, 7, 5, 10, 12, 13}));
  EXPECT_EQ(a.current, (std::array<double, 4>{14, 19, 9, 11}));
  EXPECT_NEAR(a.average_current, 1.325, 1e-6);  // mean 13.25, weight 0.1
  a.update(adc, 0.9);
  EXPECT_NEAR(a.average_current, 1.325 * 0.9 + 1.325, 1e-6);

  const auto current = korva_servo::currentArray(a);
  ASSERT_EQ(current.layout.dim.size(), 1u);
  EXPECT_EQ(current.layout.dim[0].label, "average, current_1, current_2, current_3, current_4");
  EXPECT_EQ(current.layout.dim[0].size, 5u);
  EXPECT_EQ(current.layout.dim[0].stride, 1u);
  EXPECT_EQ(current.data, (std::vector<float>{static_cast<float>(a.average_current), 14, 19, 9, 11}));
  EXPECT_EQ(korva_servo::voltageArray(a).data, (std::vector<float>{0, 1, 4}));
  EXPECT_EQ(korva_servo::voltageArray(a).layout.dim[0].label, "voltage_system, voltage_vcc, voltage_out");
  EXPECT_EQ(korva_servo::controlLoopArray(1234).data, (std::vector<float>{1234}));
  const auto bemf = korva_servo::bemfArray(a);
  EXPECT_EQ(bemf.layout.dim[0].label, "BEMF1A, BEMF1B, BEMF2A, BEMF2B, BEMF3A, BEMF3B, BEMF4A, BEMF4B ");
  EXPECT_EQ(bemf.data.size(), 8u);
  EXPECT_EQ(bemf.layout.data_offset, 0u);
}

TEST(ServoTelemetry, ReadAllChannelsKeepsFailedChannel) {
  korva::sim::BoardRoot root;
  for (int i = 0; i < korva_servo::kAdcChannels; ++i) root.write(korva_servo::adcPath(i), "13000\n");
  root.write(korva_servo::adcPath(7), "garbage\n");
  KorvaIO::SYS::SystemIO io;
  KorvaIO::VoidResponse r;
  io.Init(KorvaIO::SYS::SystemIO_Config::Default(), r);
  korva_servo::AdcSmoother adc;
  EXPECT_EQ(korva_servo::readAllChannels(adc), 1);
  EXPECT_DOUBLE_EQ(adc.value(3), 0.25);
  EXPECT_DOUBLE_EQ(adc.value(7), 0.0);
  // Rewritten in place (the stream stays open), the new value is read.
  root.write(korva_servo::adcPath(7), "26000\n");
  EXPECT_EQ(korva_servo::readAllChannels(adc), 0);
  EXPECT_DOUBLE_EQ(adc.value(7), 0.5);
}

TEST(ServoTelemetry, PwmEffortTable) {
  const struct {
    double command, velocity, effort;
  } cases[] = {{0.5, 1.0, 0.3}, {-0.5, 0.0, -0.8}, {0.0, 1.0, -0.5}};
  for (const auto& c : cases) {
    EXPECT_NEAR(korva_servo::pwmEffort(c.command, c.velocity), c.effort, 1e-12) << c.command << " " << c.velocity;
  }
}

// ---- browser drive ----

TEST(ServoWebDrive, MappingTable) {
  // A 32-bit number, sign-extended or not, is its low 32 bits; any other number is refused.
  const struct {
    uint64_t field;
    std::optional<int32_t> v;
  } values[] = {{50, 50},
                {static_cast<uint64_t>(-250), -250},
                {0xFFFFFF06ull, -250},
                {0x7FFFFFFFull, 2147483647},
                {0xFFFFFFFF00000064ull, std::nullopt},
                {4294967296ull + 50, std::nullopt},
                {0x8000000000000000ull, std::nullopt}};
  for (const auto& c : values) EXPECT_EQ(korva_servo::driveValue(c.field), c.v) << c.field;
  const struct {
    uint64_t field;
    std::optional<int> mode;
  } modes[] = {{1, 1}, {5, 5}, {0, std::nullopt}, {6, std::nullopt}, {4294967298ull, std::nullopt},
               {static_cast<uint64_t>(-1), std::nullopt}};
  for (const auto& c : modes) EXPECT_EQ(korva_servo::launchMode(c.field), c.mode) << c.field;
  const struct {
    int32_t v;
    float pwm;
  } pwm[] = {{50, 0.5f}, {150, 1.0f}, {-250, -1.0f}, {0, 0.0f}};
  for (const auto& c : pwm) EXPECT_FLOAT_EQ(korva_servo::drivePwm(c.v), c.pwm) << c.v;
  const struct {
    int32_t v;
    float lo, hi, goal;
  } goals[] = {{0, -1, 1, 0}, {100, -1, 1, 1}, {-100, -1, 1, -1}, {-100, 2, 3, 2}, {300, -1, 1, 3}};
  for (const auto& c : goals) EXPECT_FLOAT_EQ(korva_servo::driveGoal(c.v, c.lo, c.hi), c.goal) << c.v;
}

// ---- launch-mode edit ----

TEST(ServoModeEdit, RewritesOnlyTheModeScalar) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"# servo\nnode:\n  mode: 2  # launch mode\n  pd: true\nother:\n  mode: 2\n",
       "# servo\nnode:\n  mode: 3  # launch mode\n  pd: true\nother:\n  mode: 2\n"},
      {"node: {pd: true, mode: 2, profile: 1}\n", "node: {pd: true, mode: 3, profile: 1}\n"},
      {"node:\n  mode: \"2\"\n", "node:\n  mode: 3\n"},
      {"node:\n  mode: 12\n", "node:\n  mode: 3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(korva_servo::withLaunchMode(c.text, 3), c.expected) << c.text;
  for (const char* bad : {"node:\n  pd: true\n", "node: [1, 2\n", "node:\n  mode: {a: 1}\n"}) {
    EXPECT_THROW(korva_servo::withLaunchMode(bad, 3), std::runtime_error) << bad;
  }
}

TEST(ServoModeEdit, FileReplacedAtomicallyOrUntouched) {
  korva::sim::BoardRoot root;
  const std::string file = "/opt/korva/config/current/servo/launch_config_servo.yaml";
  root.write(file, "node:\n  mode: 2 # keep me\n");
  korva_servo::writeLaunchMode(root.path(file), 5);
  EXPECT_EQ(root.read(file), "node:\n  mode: 5 # keep me\n");
  root.write(file, "node:\n  nomode: 1\n");
  EXPECT_THROW(korva_servo::writeLaunchMode(root.path(file), 5), std::runtime_error);
  EXPECT_EQ(root.read(file), "node:\n  nomode: 1\n");
  EXPECT_THROW(korva_servo::writeLaunchMode(root.path("/missing.yaml"), 5), std::runtime_error);
}

// A FIFO in place of the launch configuration refuses the edit at once, never waited on.
TEST(ServoModeEdit, FifoInPlaceIsRefused) {
  korva::sim::BoardRoot root;
  const std::string file = "/opt/korva/config/current/servo/launch_config_servo.yaml";
  root.mkfifo(file);
  auto edit = std::async(std::launch::async, [&] {
    try {
      korva_servo::writeLaunchMode(root.path(file), 5);
      return std::string("written");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  if (edit.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "held at the FIFO";
    ::close(::open(root.path(file).c_str(), O_WRONLY | O_NONBLOCK));
    ::close(::open(root.path(file).c_str(), O_WRONLY));
  }
  EXPECT_EQ(edit.get(), "Unable to read " + root.path(file) + ": is not a regular file");
}

// ---- signal stop ----

namespace {

// In a child: the stop action waits at most 100 ms for a lock that another thread holds for
// hold_ms, then reports whether it got it; the process must end with the signal's number.
void stopWhileLockHeld(int signal, int hold_ms) {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test matches standard error
  static PiMutex lock;
  korva::SignalStop::start();
  korva::SignalStop::arm([](int s) {
    korva::SignalStop::print(std::string(korva::SignalStop::message(s)) + "\n");
    if (lock.try_lock_for(100ms)) {
      korva::SignalStop::print("stopped\n");
      lock.unlock();
    } else {
      korva::SignalStop::print("lock busy\n");
    }
    return s;
  });
  korva::SignalStop::install();
  std::atomic<bool> held{false};
  std::thread holder([&] {
    // At real-time priority where the system allows it, as the loop that holds the motor lock
    // runs: a loaded machine then cannot keep it from letting go within the stop's wait.
    korva::realtime::raiseCurrentThread();
    lock.lock();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    lock.unlock();
  });
  while (!held) std::this_thread::yield();
  if (signal == SIGABRT) {
    // An uncaught exception goes the same way.
    std::thread([] { throw std::runtime_error("escaped"); }).join();
  }
  raise(signal);
  std::this_thread::sleep_for(5s);
  holder.join();
  std::exit(0);
}

}  // namespace

TEST(ServoSignalStopDeathTest, StopEndsWithSignalNumberAndBoundsTheLockWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopWhileLockHeld(SIGTERM, 30), testing::ExitedWithCode(SIGTERM),
              "NUV Received SIGTERM. Terminating...\nstopped\n");
  EXPECT_EXIT(stopWhileLockHeld(SIGINT, 3000), testing::ExitedWithCode(SIGINT),
              "NUV Received SIGINT \\(Ctrl\\+C\\). Terminating...\nlock busy\n");
  // A dropped session, the quit key and a broken pipe stop the motors as a termination does.
  EXPECT_EXIT(stopWhileLockHeld(SIGHUP, 30), testing::ExitedWithCode(SIGHUP),
              "NUV Received SIGHUP \\(Hang-up\\). Terminating...\nstopped\n");
  EXPECT_EXIT(stopWhileLockHeld(SIGQUIT, 30), testing::ExitedWithCode(SIGQUIT), "SIGQUIT.*\nstopped\n");
  EXPECT_EXIT(stopWhileLockHeld(SIGPIPE, 30), testing::ExitedWithCode(SIGPIPE), "SIGPIPE.*\nstopped\n");
  EXPECT_EXIT(stopWhileLockHeld(SIGSEGV, 0), testing::ExitedWithCode(SIGSEGV), "SIGSEGV.*\nstopped\n");
  EXPECT_EXIT(stopWhileLockHeld(SIGABRT, 0), testing::ExitedWithCode(SIGABRT), "escaped(.|\n)*SIGABRT.*\nstopped\n");
  // Timers, user signals, a real-time thread over its CPU limit, a file too large, the terminal's
  // stop key: each would end or freeze the program with its outputs driven.
  for (int s : {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGTSTP, SIGTTOU, SIGSYS, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(s);
    EXPECT_EXIT(stopWhileLockHeld(s, 30), testing::ExitedWithCode(s), "\nstopped\n");
  }
}

namespace {

std::atomic<bool> g_wound_down{false};

// In a child: the stop leaves the ending to the program (status 5 for a later signal). second:
// 0 to end the program normally once the stop has run, else a signal sent then.
void stopThenWindDown(int first, int second) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  korva::SignalStop::start();
  korva::SignalStop::arm(
      [](int s) {
        korva::SignalStop::print(std::string(korva::SignalStop::message(s)) + "\nstopped\n");
        g_wound_down = true;
        return 5;
      },
      korva::SignalStop::End::Program);
  korva::SignalStop::install();
  raise(first);
  while (!g_wound_down) std::this_thread::yield();
  if (second == 0) {
    korva::SignalStop::shutdown();
    std::exit(0);
  }
  raise(second);
  std::this_thread::sleep_for(5s);
  std::exit(3);
}

}  // namespace

TEST(ServoSignalStopDeathTest, StopCanLeaveTheEndingToTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopThenWindDown(SIGTERM, 0), testing::ExitedWithCode(0), "SIGTERM.*\nstopped\n");
  EXPECT_EXIT(stopThenWindDown(SIGTERM, SIGINT), testing::ExitedWithCode(5), "SIGTERM.*\nstopped\n");
  EXPECT_EXIT(stopThenWindDown(SIGTERM, SIGSEGV), testing::ExitedWithCode(5), "SIGTERM.*\nstopped\n");
  // A fault cannot wind down: it ends by its own signal once the outputs are stopped.
  EXPECT_EXIT(stopThenWindDown(SIGABRT, 0), testing::KilledBySignal(SIGABRT), "SIGABRT.*\nstopped\n");
}

namespace {

std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// In a child: the stop thread is joined at shutdown, and a signal after it ends the process at
// once with its message.
void signalAfterShutdown() {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  korva::SignalStop::start();
  korva::SignalStop::arm([](int) -> int { ::_exit(99); });  // disarmed by shutdown: must not run
  korva::SignalStop::install();
  // Counted from after start(): a sanitizer may add a thread of its own at the first creation.
  const std::size_t running = threadCount();
  korva::SignalStop::shutdown();
  // A joined thread can stay listed for a moment: the kernel wakes the joiner before it
  // removes the task.
  if (!korva::sim::waitUntil([&] { return threadCount() == running - 1; }, std::chrono::seconds(5),
                             std::chrono::milliseconds(1)))
    std::exit(2);
  raise(SIGTERM);
  std::exit(3);
}

}  // namespace

TEST(ServoSignalStopDeathTest, ShutdownJoinsTheStopThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signalAfterShutdown(), testing::ExitedWithCode(SIGTERM), "NUV Received SIGTERM. Terminating...\n");
}
