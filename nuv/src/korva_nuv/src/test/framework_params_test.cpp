// Parameter manager end to end on a real node with a fixture parameter file.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <korva/sim/wait.hpp>

#include "framework_test_support.hpp"
#include "korva_common.hpp"

using framework_test::BoardRoot;
using KorvaCommon::KorvaParameterManager;
using namespace std::chrono_literals;

extern char** environ;

namespace {

const std::string kParams = "/opt/korva/config/current/camera/launch_param_camera.yaml";

const char* const kFixture = R"(# factory copy
p1:
  name: speed
  description: Motor speed
  type: int
  value: 5
  min: 0
  max: 120
  unit: rpm
p2:
  name: gain
  type: double
  description: Loop gain
  value: 0.1
  min: 0
  max: 1
p3:
  name: topic_publisher_qos
  description: QOS type for all publishers
  type: string
  value: besteffort
  options: besteffort|reliable
p5:
  name: enabled
  description: Output on
  type: bool
  value: yes
p6:
  name: calibration
  description: not a parameter kind
  type: list
  value: a
)";

class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.write(kParams, kFixture);
    node_ = std::make_shared<rclcpp::Node>("korva_params_test");
    log_ = std::make_shared<KorvaCommon::KorvaLogManager>(node_, "/opt/korva/log/params_test.txt");
  }
  std::shared_ptr<KorvaParameterManager> manager(const std::string& path = kParams) {
    return std::make_shared<KorvaParameterManager>(node_, log_, path);
  }
  std::string file() { return board_.read(kParams); }
  // The value line of entry `key` in the written file.
  std::string valueLine(const std::string& key) {
    const auto entry = YAML::Load(file())[key];
    return entry["value"].Scalar();
  }

  BoardRoot board_;
  std::shared_ptr<rclcpp::Node> node_;
  std::shared_ptr<KorvaCommon::KorvaLogManager> log_;
};

rclcpp::Parameter P(const std::string& name, rclcpp::ParameterValue v) { return rclcpp::Parameter(name, v); }

}  // namespace

TEST_F(Params, LoadDeclaresFromFile) {
  auto pm = manager();
  EXPECT_EQ(pm->version, "2");
  ASSERT_TRUE(pm->loadParams());
  EXPECT_TRUE(pm->loaded);
  ASSERT_EQ(pm->records.size(), 4u);
  EXPECT_FALSE(node_->has_parameter("calibration"));

  EXPECT_EQ(node_->get_parameter("speed").as_int(), 5);
  EXPECT_EQ(node_->get_parameter("gain").as_double(), 0.1);
  EXPECT_EQ(node_->get_parameter("topic_publisher_qos").as_string(), "besteffort");
  EXPECT_TRUE(node_->get_parameter("enabled").as_bool());

  const auto speed = node_->describe_parameter("speed");
  EXPECT_EQ(speed.type, rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER);
  EXPECT_EQ(speed.description, "Motor speed");
  ASSERT_EQ(speed.integer_range.size(), 1u);
  EXPECT_EQ(speed.integer_range[0].from_value, 0);
  EXPECT_EQ(speed.integer_range[0].to_value, 120);
  EXPECT_EQ(speed.integer_range[0].step, 0u);
  const auto gain = node_->describe_parameter("gain");
  ASSERT_EQ(gain.floating_point_range.size(), 1u);
  EXPECT_EQ(gain.floating_point_range[0].to_value, 1.0);
  const auto qos = node_->describe_parameter("topic_publisher_qos");
  EXPECT_EQ(qos.type, rcl_interfaces::msg::ParameterType::PARAMETER_STRING);
  EXPECT_EQ(qos.additional_constraints, "Valid options: besteffort reliable ");
  EXPECT_EQ(node_->describe_parameter("enabled").type, rcl_interfaces::msg::ParameterType::PARAMETER_BOOL);
}

TEST_F(Params, LoadFailures) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"missing max", "a: {name: a1, type: int, description: d, value: 1, min: 0, max: 2}\n"
                      "b: {name: b1, type: int, description: d, value: 1, min: 0}\n"},
      {"not a number", "a: {name: c1, type: double, description: d, value: fast, min: 0, max: 1}\n"},
      {"start outside range", "a: {name: d1, type: int, description: d, value: 150, min: 0, max: 120}\n"},
      {"not YAML", "a: [unclosed\n"},
      // ROS 2's range check lets NaN pass; the record refuses it as out of range.
      {"NaN start", "a: {name: e1, type: double, description: d, value: .nan, min: 0, max: 1}\n"},
      {"infinite start", "a: {name: f1, type: double, description: d, value: -.inf, min: 0, max: 1}\n"},
  };
  for (const auto& c : cases) {
    board_.write(kParams, c.text);
    auto pm = manager();
    EXPECT_ANY_THROW(pm->loadParams()) << c.name;
    EXPECT_FALSE(pm->loaded) << c.name;
    // No record stays without its parameter; an entry that cannot be read refuses the good
    // entries before it too.
    EXPECT_TRUE(pm->records.empty()) << c.name;
  }
  EXPECT_THROW(manager("/opt/korva/config/current/none.yaml")->loadParams(), YAML::BadFile);

  // A launch override is the ROS 2 value the program reads: NaN there fails the load too.
  board_.write(kParams, kFixture);
  auto overridden = std::make_shared<rclcpp::Node>(
      "korva_params_override", rclcpp::NodeOptions().arguments({"--ros-args", "-p", "gain:=.nan"}));
  KorvaParameterManager pm(overridden, log_, kParams);
  EXPECT_THROW(pm.loadParams(), rclcpp::exceptions::InvalidParameterValueException);
  EXPECT_FALSE(pm.loaded);
  EXPECT_FALSE(overridden->has_parameter("gain"));
}

TEST_F(Params, SetRequests) {
  auto pm = manager();
  ASSERT_TRUE(pm->loadParams());
  const std::string range = "Invalid parameter. Check the min/max range. [ECODE: 5]";
  const std::string options = "Invalid parameter. Check the param options. [ECODE: 5]";
  struct Case {
    const char* name;
    rclcpp::ParameterValue value;
    bool ok;
    std::string reason;  // "" : rclcpp's own refusal, any text
    const char* key;
    const char* file_value;
  } cases[] = {
      {"speed", rclcpp::ParameterValue(50), true, "success", "p1", "50"},
      // rclcpp checks the descriptor's range before our callback runs.
      {"speed", rclcpp::ParameterValue(121), false, "", "p1", "50"},
      {"gain", rclcpp::ParameterValue(1.5), false, "", "p2", "0.10000000000000001"},
      {"gain", rclcpp::ParameterValue("high"), false, "", "p2", "0.10000000000000001"},
      {"gain", rclcpp::ParameterValue(0.3), true, "success", "p2", "0.29999999999999999"},
      // NaN and infinity pass rclcpp's range check: ours refuses them.
      {"gain", rclcpp::ParameterValue(std::nan("")), false, range, "p2", "0.29999999999999999"},
      {"gain", rclcpp::ParameterValue(HUGE_VAL), false, range, "p2", "0.29999999999999999"},
      {"topic_publisher_qos", rclcpp::ParameterValue("fast"), false, options, "p3", "besteffort"},
      {"topic_publisher_qos", rclcpp::ParameterValue("Reliable"), false, options, "p3", "besteffort"},
      {"topic_publisher_qos", rclcpp::ParameterValue("reliable"), true, "success", "p3", "reliable"},
      {"enabled", rclcpp::ParameterValue(false), true, "success", "p5", "false"},
  };
  for (const auto& c : cases) {
    const auto before = node_->get_parameter(c.name);
    const auto result = node_->set_parameter(rclcpp::Parameter(c.name, c.value));
    EXPECT_EQ(result.successful, c.ok) << c.name << " " << result.reason;
    if (!c.reason.empty()) {
      EXPECT_EQ(result.reason, c.reason) << c.name;
    } else {
      EXPECT_FALSE(result.reason.empty());
      EXPECT_EQ(result.reason.find("ECODE"), std::string::npos) << result.reason;
    }
    if (!c.ok) {
      EXPECT_EQ(node_->get_parameter(c.name), before) << c.name;
    }
    EXPECT_EQ(valueLine(c.key), c.file_value) << c.name;
  }
  // The callback's own range check, reached directly.
  const auto direct = pm->ParametersCallback({P("speed", rclcpp::ParameterValue(121))});
  EXPECT_FALSE(direct.successful);
  EXPECT_EQ(direct.reason, range);
  EXPECT_NE(board_.read("/opt/korva/log/params_test.txt").find("[error] " + options), std::string::npos);

  // Whole tree rewritten in block style: unknown keys and kinds kept, comments gone.
  EXPECT_EQ(file(),
            "p1:\n  name: speed\n  description: Motor speed\n  type: int\n  value: 50\n  min: 0\n  max: 120\n"
            "  unit: rpm\n"
            "p2:\n  name: gain\n  type: double\n  description: Loop gain\n  value: 0.29999999999999999\n"
            "  min: 0\n  max: 1\n"
            "p3:\n  name: topic_publisher_qos\n  description: QOS type for all publishers\n  type: string\n"
            "  value: reliable\n  options: besteffort|reliable\n"
            "p5:\n  name: enabled\n  description: Output on\n  type: bool\n  value: false\n"
            "p6:\n  name: calibration\n  description: not a parameter kind\n  type: list\n  value: a\n");
}

TEST_F(Params, RefusedRequestChangesNoRecord) {
  auto pm = manager();
  // Before loading, requests are accepted unchecked and stored nowhere.
  const auto early = pm->ParametersCallback({P("speed", rclcpp::ParameterValue(999))});
  EXPECT_TRUE(early.successful);
  EXPECT_EQ(early.reason, "success");
  ASSERT_TRUE(pm->loadParams());

  const auto refused = node_->set_parameters_atomically(
      {P("speed", rclcpp::ParameterValue(60)), P("topic_publisher_qos", rclcpp::ParameterValue("fast"))});
  EXPECT_FALSE(refused.successful);
  EXPECT_EQ(node_->get_parameter("speed").as_int(), 5);
  EXPECT_EQ(dynamic_cast<KorvaCommon::KorvaIntParameter&>(*pm->records[0]).value, 5);

  // A later accepted set must not persist the refused value.
  ASSERT_TRUE(node_->set_parameter(P("enabled", rclcpp::ParameterValue(false))).successful);
  EXPECT_EQ(valueLine("p1"), "5");
  EXPECT_EQ(valueLine("p5"), "false");
}

TEST_F(Params, FailedWriteRefusesSet) {
  auto pm = manager();
  ASSERT_TRUE(pm->loadParams());
  const auto folder = framework_test::fs::path(board_.path(kParams)).parent_path();
  framework_test::fs::remove_all(folder);

  const auto result = node_->set_parameter(P("speed", rclcpp::ParameterValue(7)));
  EXPECT_FALSE(result.successful);
  EXPECT_NE(result.reason.find("Unable to save parameters"), std::string::npos) << result.reason;
  EXPECT_EQ(node_->get_parameter("speed").as_int(), 5);
  EXPECT_EQ(dynamic_cast<KorvaCommon::KorvaIntParameter&>(*pm->records[0]).value, 5);
  EXPECT_NE(board_.read("/opt/korva/log/params_test.txt").find("[error] Unable to save parameters"),
            std::string::npos);

  framework_test::fs::create_directories(folder);
  EXPECT_TRUE(node_->set_parameter(P("speed", rclcpp::ParameterValue(8))).successful);
  EXPECT_EQ(valueLine("p1"), "8");
}

// One SetParameters request of many entries, as a remote client sends it: each entry answered
// on its own, the file written once, and an oversize request refused without touching it.
TEST_F(Params, ManyEntriesInOneRequestWriteTheFileOnce) {
  auto pm = manager();
  ASSERT_TRUE(pm->loadParams());
  const auto folder = framework_test::fs::path(board_.path(kParams)).parent_path();
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO), 0);
  auto renames = [&] {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len) ++n;
    }
    return n;
  };

  auto asker = std::make_shared<rclcpp::Node>("korva_params_asker");
  auto client = asker->create_client<rcl_interfaces::srv::SetParameters>("/korva_params_test/set_parameters");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node_);
  executor.add_node(asker);
  ASSERT_TRUE(client->wait_for_service(5s));
  auto ask = [&](std::size_t entries) {
    auto request = std::make_shared<rcl_interfaces::srv::SetParameters::Request>();
    for (std::size_t i = 0; i < entries; ++i) {
      // Every fifth is out of the range 0..120; the last is 42.
      const int value = i + 1 == entries ? 42 : (i % 5 == 4 ? 500 : static_cast<int>(i % 100));
      request->parameters.push_back(P("speed", rclcpp::ParameterValue(value)).to_parameter_msg());
    }
    auto future = client->async_send_request(request);
    EXPECT_EQ(executor.spin_until_future_complete(future, korva::sim::scaled(30s)), rclcpp::FutureReturnCode::SUCCESS);
    return future.get()->results;
  };

  const auto results = ask(1000);
  ASSERT_EQ(results.size(), 1000u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].successful, i + 1 == results.size() || i % 5 != 4) << i;
  }
  // One write for the whole request, however long a loaded machine takes to make it.
  EXPECT_EQ(renames(), 1);
  EXPECT_EQ(valueLine("p1"), "42");
  EXPECT_EQ(node_->get_parameter("speed").as_int(), 42);

  const auto refused = ask(1001);
  ASSERT_EQ(refused.size(), 1001u);
  EXPECT_FALSE(refused.back().successful);
  EXPECT_EQ(refused.back().reason, "too many parameters in one request: 1001 (at most 1000)");
  EXPECT_EQ(renames(), 0);
  EXPECT_EQ(node_->get_parameter("speed").as_int(), 42);
  ::close(watch);
}

// The file is written once per call, so a write that fails undoes every entry of that call.
TEST_F(Params, FailedWriteUndoesTheWholeCall) {
  auto pm = manager();
  ASSERT_TRUE(pm->loadParams());
  const auto folder = framework_test::fs::path(board_.path(kParams)).parent_path();
  framework_test::fs::remove_all(folder);
  const auto results = node_->set_parameters({P("speed", rclcpp::ParameterValue(7)),
                                              P("gain", rclcpp::ParameterValue(5.0)),
                                              P("enabled", rclcpp::ParameterValue(false))});
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_FALSE(r.successful);
  EXPECT_NE(results[0].reason.find("Unable to save parameters"), std::string::npos) << results[0].reason;
  EXPECT_EQ(results[1].reason.find("Unable to save parameters"), std::string::npos) << "own reason kept";
  EXPECT_EQ(node_->get_parameter("speed").as_int(), 5);
  EXPECT_TRUE(node_->get_parameter("enabled").as_bool());
  EXPECT_EQ(dynamic_cast<KorvaCommon::KorvaIntParameter&>(*pm->records[0]).value, 5);
  EXPECT_TRUE(dynamic_cast<KorvaCommon::KorvaBoolParameter&>(*pm->records[3]).value);
}

TEST_F(Params, ReloadTiming) {
  const auto created = std::chrono::steady_clock::now();
  auto pm = manager();
  board_.write("/opt/korva/config/current/camera/other.yaml",
               "p1: {name: other, type: int, description: d, value: 1, min: 0, max: 9}\n");
  auto other = manager("/opt/korva/config/current/camera/other.yaml");

  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> calls;
  pm->reload_callback = [&] {
    std::lock_guard<std::mutex> lock(m);
    calls.push_back(std::chrono::steady_clock::now());
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lock(m);
    return calls.size();
  };
  ASSERT_TRUE(pm->loadParams());
  ASSERT_TRUE(other->loadParams());
  // Loading declares on the node, so both managers saw accepted requests: let those pass.
  std::this_thread::sleep_until(std::max(created + 1000ms, std::chrono::steady_clock::now()) + 1600ms);
  // The thread looks for changes every 500 ms, so changes on both sides of a look reload twice.
  // A reload is followed by 500 ms without a look: the changes below are made in them.
  const size_t before_sync = count();
  ASSERT_TRUE(node_->set_parameter(P("speed", rclcpp::ParameterValue(9))).successful);
  ASSERT_TRUE(korva::sim::waitUntil([&] { return count() > before_sync; }, 5s, 1ms));
  const size_t base = count();

  const auto t0 = std::chrono::steady_clock::now();
  for (int v : {10, 11, 12}) ASSERT_TRUE(node_->set_parameter(P("speed", rclcpp::ParameterValue(v))).successful);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(count(), base + 1);  // several changes within the window: one reload
  {
    std::lock_guard<std::mutex> lock(m);
    const auto delay = calls.back() - t0;
    EXPECT_GE(delay, 450ms);
    EXPECT_LE(delay, 1300ms);
  }

  // A set owned by the other manager changes nothing of this one's: no reload, its file
  // untouched. Nor does a set to the value already held.
  const std::string before = file();
  ASSERT_TRUE(node_->set_parameter(P("other", rclcpp::ParameterValue(3))).successful);
  ASSERT_TRUE(node_->set_parameter(P("speed", rclcpp::ParameterValue(12))).successful);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count(), base + 1);
  EXPECT_EQ(file(), before);

  // Once stopped, nothing more runs, also after accepted changes.
  pm->stopReloadThread();
  ASSERT_TRUE(node_->set_parameter(P("speed", rclcpp::ParameterValue(20))).successful);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(count(), base + 1);
  pm->stopReloadThread();  // again: harmless
}

TEST_F(Params, DynamicDeclarations) {
  board_.write(kParams,
               "p1: {name: speed, type: int, description: d, value: 5, min: 0, max: 120}\n"
               "p3: {name: qos, type: string, description: d, value: a, options: a|b}\n");
  auto pm = manager();
  ASSERT_TRUE(pm->loadParams());

  testing::internal::CaptureStdout();
  EXPECT_TRUE(pm->declareIntParamDynamically("exposure", "Exposure", 500, 0, 100));
  EXPECT_FALSE(pm->declareIntParamDynamically("exposure", "Exposure", 1, 0, 100));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "declare  exposure 0 100 500\n");
  EXPECT_EQ(node_->get_parameter("exposure").as_int(), 100);
  EXPECT_TRUE(pm->declareDoubleParamDynamically("gamma", "Gamma", -1.0, 0.0, 2.5));
  EXPECT_TRUE(pm->declareBoolParamDynamically("auto_white", "Auto white", true));
  EXPECT_TRUE(pm->declareStringParamDynamically("label", "Label", "", ""));
  EXPECT_FALSE(pm->declareBoolParamDynamically("speed", "taken by the file", true));

  // A start value outside the options fails in ROS 2 and leaves no record behind.
  const size_t records = pm->records.size();
  EXPECT_ANY_THROW(pm->declareStringParamDynamically("bad", "d", "fast", "slow|faster"));
  EXPECT_EQ(pm->records.size(), records);
  EXPECT_FALSE(node_->has_parameter("bad"));
  EXPECT_EQ(pm->getNextFreeParamIndex(), 7);

  ASSERT_TRUE(pm->saveParams());
  EXPECT_EQ(file(),
            "p1:\n  name: speed\n  type: int\n  description: d\n  value: 5\n  min: 0\n  max: 120\n"
            "p3:\n  name: qos\n  type: string\n  description: d\n  value: a\n  options: a|b\n"
            "p2:\n  name: exposure\n  description: Exposure\n  type: int\n  value: 100\n  min: 0\n  max: 100\n"
            "p4:\n  name: gamma\n  description: Gamma\n  type: double\n  value: 0\n  min: 0\n  max: 2.5\n"
            "p5:\n  name: auto_white\n  description: Auto white\n  type: bool\n  value: true\n"
            "p6:\n  name: label\n  description: Label\n  type: string\n  value: \"\"\n");

  // Accepted sets of run-time parameters reach the file too.
  ASSERT_TRUE(node_->set_parameter(P("exposure", rclcpp::ParameterValue(42))).successful);
  EXPECT_EQ(valueLine("p2"), "42");

  // Next start: every run-time entry loads again, the option-less string included.
  pm.reset();
  auto node2 = std::make_shared<rclcpp::Node>("korva_params_test_restart");
  auto pm2 = std::make_shared<KorvaParameterManager>(node2, log_, kParams);
  ASSERT_TRUE(pm2->loadParams());
  EXPECT_EQ(node2->get_parameter("exposure").as_int(), 42);
  EXPECT_EQ(node2->get_parameter("label").as_string(), "");
  EXPECT_EQ(node2->get_parameter("gamma").as_double(), 0.0);
  EXPECT_EQ(pm2->records.size(), 6u);
}

TEST_F(Params, EmptyFileAndOddKeys) {
  board_.write(kParams, "");
  auto pm = manager();
  ASSERT_TRUE(pm->loadParams());
  EXPECT_TRUE(pm->records.empty());
  EXPECT_TRUE(pm->declareBoolParamDynamically("flag", "d", false));
  ASSERT_TRUE(pm->saveParams());
  EXPECT_EQ(file(), "p1:\n  name: flag\n  description: d\n  type: bool\n  value: false\n");

  board_.write(kParams, "speed: {name: speed2, type: int, description: d, value: 1, min: 0, max: 3}\n");
  auto pm2 = manager();
  ASSERT_TRUE(pm2->loadParams());
  EXPECT_EQ(pm2->getNextFreeParamIndex(), 1);
}

// A file without entries starts the program on its built-in values, and the log says which file.
// What cannot be read as a parameter file (a folder, a FIFO, a size no parameter file reaches)
// is set aside and the program runs on its built-in values, with one line naming the file; a run-
// time declaration then builds a new file. One that cannot be set aside is not written over.
TEST_F(Params, UnusableFileIsSetAsideAndTheDefaultsRun) {
  const std::string aside = kParams + ".rejected";
  struct Case {
    const char* name;
    std::function<void()> lay;
    const char* why;
  } cases[] = {
      {"folder", [&] { board_.mkdir(kParams + "/inside"); }, "is a folder, not a file"},
      {"fifo", [&] { board_.mkfifo(kParams); }, "is not a regular file"},
      {"huge", [&] { board_.write(kParams, kFixture + std::string(5 << 20, '#')); }, "is larger than any valid file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_.remove(kParams);
    board_.remove(aside);
    c.lay();
    auto node = std::make_shared<rclcpp::Node>("korva_params_unusable");
    KorvaParameterManager pm(node, log_, kParams);
    ASSERT_TRUE(pm.loadParams());
    EXPECT_TRUE(pm.records.empty());
    const std::string log = board_.read("/opt/korva/log/params_test.txt");
    EXPECT_NE(log.find("Parameter file " + kParams + ": " + c.why), std::string::npos) << log;
    EXPECT_NE(log.find("; set aside as " + aside + "; the built-in defaults are used\n"), std::string::npos) << log;
    EXPECT_TRUE(board_.exists(aside));
    EXPECT_FALSE(board_.exists(kParams));
    EXPECT_TRUE(pm.declareIntParamDynamically("speed", "Motor speed", 5, 0, 120));
    ASSERT_TRUE(pm.saveParams());
    EXPECT_EQ(YAML::Load(file())["p1"]["name"].as<std::string>(), "speed");
  }

  // A folder where the file should be, and a full folder where it would be set aside.
  board_.remove(kParams);
  board_.remove(aside);
  board_.mkdir(kParams + "/inside");
  board_.mkdir(aside + "/older");
  auto node = std::make_shared<rclcpp::Node>("korva_params_kept");
  KorvaParameterManager pm(node, log_, kParams);
  ASSERT_TRUE(pm.loadParams());
  EXPECT_NE(board_.read("/opt/korva/log/params_test.txt")
                .find("could not be set aside: Directory not empty; the built-in defaults are used and not stored"),
            std::string::npos);
  EXPECT_FALSE(pm.saveParams());
  EXPECT_TRUE(board_.exists(kParams + "/inside"));
  EXPECT_TRUE(board_.exists(aside + "/older"));
}

TEST_F(Params, FileWithoutEntriesIsNamedInTheLog) {
  const std::string line = "Parameter file " + kParams + " holds no parameters: the built-in defaults are used";
  struct Case {
    const char* name;
    const char* text;
    bool named;
  } cases[] = {
      {"empty", "", true},         {"blank lines", "\n\n", true},   {"comment only", "# factory copy\n", true},
      {"empty map", "{}\n", true}, {"null document", "~\n", true}, {"a word", "nothing\n", true},
      {"entries", kFixture, false},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board_.write(kParams, c.text);
    auto node = std::make_shared<rclcpp::Node>("korva_params_empty");
    KorvaParameterManager pm(node, log_, kParams);
    ASSERT_TRUE(pm.loadParams());
    const std::string log = board_.read("/opt/korva/log/params_test.txt");
    size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, seen + (c.named ? 1 : 0));
    seen = count;
    EXPECT_EQ(board_.read(kParams), c.text);  // nothing written over it
  }
}

// A string entry without options (the manager's usb_protocol) keeps its factory value and
// takes any other text.
TEST_F(Params, StringWithoutOptionsTakesAnyText) {
  board_.write(kParams, "p6:\n  name: usb_protocol\n  description: d\n  type: string\n  value: ECM\n");
  auto pm = manager();
  ASSERT_TRUE(pm->loadParams());
  EXPECT_EQ(dynamic_cast<KorvaCommon::KorvaStringParameter&>(*pm->records[0]).value, "ECM");
  EXPECT_EQ(node_->describe_parameter("usb_protocol").additional_constraints, "");
  ASSERT_TRUE(pm->saveParams());
  EXPECT_EQ(valueLine("p6"), "ECM");
  for (const char* text : {"RNDIS", ""}) {
    const auto result = node_->set_parameter(P("usb_protocol", rclcpp::ParameterValue(text)));
    EXPECT_TRUE(result.successful) << text << ": " << result.reason;
    EXPECT_EQ(valueLine("p6"), text);
  }
}

TEST_F(Params, ShutdownWhileWaitingGivesUp) {
  // Without parameter services the wait never ends on its own.
  auto quiet = std::make_shared<rclcpp::Node>(
      "korva_params_quiet", rclcpp::NodeOptions().start_parameter_services(false));
  auto pm = std::make_shared<KorvaParameterManager>(quiet, log_, kParams);
  std::thread stopper([] {
    std::this_thread::sleep_for(300ms);
    rclcpp::shutdown();
  });
  EXPECT_FALSE(pm->loadParams());
  stopper.join();
  EXPECT_FALSE(pm->loaded);
  EXPECT_TRUE(pm->records.empty());
  EXPECT_NE(board_.read("/opt/korva/log/params_test.txt")
                .find("[error] Interrupted while waiting for the service. [ECODE: 3]."),
            std::string::npos);
}

TEST_F(Params, StopWaitsForReloadInProgress) {
  auto pm = manager();
  std::atomic<bool> started{false}, finished{false};
  pm->reload_callback = [&] {
    started = true;
    std::this_thread::sleep_for(300ms);
    finished = true;
  };
  ASSERT_TRUE(pm->loadParams());
  ASSERT_TRUE(node_->set_parameter(P("speed", rclcpp::ParameterValue(9))).successful);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(started);
  pm->stopReloadThread();
  EXPECT_TRUE(finished);  // the owner may now tear down what the callback uses
}
