// Joint controllers on a real node, each reading a fixture parameter file in a board root.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <korva/sim/board_root.hpp>
#include <korva/sim/wait.hpp>

#include "KRVPositionControl.hpp"
#include "KRVTorqueControl.hpp"
#include "KRVVelocityControl.hpp"
#include "PID.hpp"
#include "korva_common.hpp"

using namespace KorvaCommon::Controllers;
using namespace std::chrono_literals;

namespace {

// Starts rclcpp once for the whole run, since a node cannot be created before init, and shuts it
// down after the last test. The kRos constant below exists so that the registration happens during
// static initialisation, before the tests run; googletest owns the object and deletes it.
class RosEnvironment : public ::testing::Environment {
public:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};
::testing::Environment* const kRos = ::testing::AddGlobalTestEnvironment(new RosEnvironment);

const std::string kFile = "/opt/korva/config/current/servo/controller.yaml";
const std::string kLog = "/opt/korva/log/controllers_test.txt";

using Values = std::map<std::string, double>;

// The controller's parameter file; a value left out of `values` is left out of the file.
std::string paramFile(const Values& values) {
  // Fixes the order and the type of the entries. Values holds nothing but doubles, so the type
  // column decides how a number is written: show_debug 1 becomes true, while 700 for
  // overload_safety_interval is written as a number with a range.
  static const char* const kTable[][2] = {
      {"Kp", "double"}, {"Ki", "double"}, {"Kd", "double"}, {"limit_min", "double"},
      {"limit_max", "double"}, {"error_threshold", "double"}, {"pwm_max", "double"},
      {"pwm_min", "double"}, {"integral_history", "double"}, {"show_debug", "bool"},
      {"overload_safety_interval", "int"}, {"overload_threshold", "double"}};
  std::ostringstream s;
  int key = 1;
  for (const auto& row : kTable) {
    const auto it = values.find(row[0]);
    // A missing value does not advance the key, so the keys stay consecutive: a file with four
    // values has p1 to p4.
    if (it == values.end()) continue;
    const std::string type = row[1];
    s << "p" << key++ << ":\n  name: " << row[0] << "\n  description: " << row[0]
      << "\n  type: " << type << "\n  value: ";
    if (type == "bool")
      s << (it->second != 0 ? "true" : "false") << "\n";
    else
      s << it->second << "\n  min: -1000\n  max: 1000\n";
  }
  return s.str();
}

// With Kp 1 and no integral or derivative part the command equals the error until the dead band,
// pwm_min or pwm_max acts, so expected commands can be worked out in the head.
const Values kUnitGains = {{"Kp", 1},          {"Ki", 0},           {"Kd", 0},
                           {"limit_min", -3},  {"limit_max", 3},    {"error_threshold", 0.01},
                           {"pwm_max", 0.8},   {"pwm_min", 0.1},    {"integral_history", 0.99},
                           {"show_debug", 0},  {"overload_safety_interval", 700},
                           {"overload_threshold", 2.5}};

// Works on its own copy, so kUnitGains stays as it is; a name in `changes` replaces the old value
// or is added.
Values with(Values v, const Values& changes) {
  for (const auto& c : changes) v[c.first] = c.second;
  return v;
}

std::shared_ptr<std_msgs::msg::Float32> msg(float v) {
  auto m = std::make_shared<std_msgs::msg::Float32>();
  m->data = v;
  return m;
}

// Gives each test a fresh board root, node and log. board_ is declared first and so destroyed
// last, after the fixture has let go of the log and the nodes.
class Controllers : public ::testing::Test {
protected:
  void SetUp() override {
    node_ = std::make_shared<rclcpp::Node>("korva_controllers_test");
    log_ = std::make_shared<KorvaCommon::KorvaLogManager>(node_, kLog);
  }
  // Each controller declares the same names, so each gets a node of its own.
  template <class C>
  std::shared_ptr<C> make(const Values& values, const std::string& file = kFile) {
    // Written first, because the constructor reads the file.
    board_.write(file, paramFile(values));
    // The first controller of a test gets node_, so the test can set its parameters there. Later
    // ones get a name ending in the number of nodes so far, the second one in _1.
    auto node = nodes_.empty() ? node_ : std::make_shared<rclcpp::Node>("korva_controllers_test_" + std::to_string(nodes_.size()));
    // Stored before the constructor runs, so a constructor that throws still uses up the node and
    // its name. nodes_.back() is the node of the latest controller.
    nodes_.push_back(node);
    return std::make_shared<C>(file, node, log_);
  }
  std::string logText() { return board_.read(kLog); }

  korva::sim::BoardRoot board_;
  std::shared_ptr<rclcpp::Node> node_;
  std::vector<std::shared_ptr<rclcpp::Node>> nodes_;
  std::shared_ptr<KorvaCommon::KorvaLogManager> log_;
};

}  // namespace

// pwm_min is a floor here and is not added to the command: an error of 0.05 is outside the dead
// band of 0.01, but the command 0.05 is under 0.1 and becomes 0. An error of 2.0 is within the
// limits of 3 and is cut only at the command, to 0.8.
TEST_F(Controllers, PositionStepTable) {
  auto c = make<KRVPositionControl>(kUnitGains);
  const struct {
    float error, command;
  } steps[] = {{0.5f, 0.5f}, {-0.5f, -0.5f}, {2.0f, 0.8f}, {-2.0f, -0.8f},
               {0.05f, 0.0f} /* below pwm_min */, {0.005f, 0.0f} /* dead band */};
  for (const auto& s : steps) {
    c->setJointState(msg(0.0f));
    c->setGoalPosition(msg(s.error));
    EXPECT_FLOAT_EQ(c->doLoop(), s.command) << "error " << s.error;
    // getError returns the last command; the error itself is in last_error.
    EXPECT_FLOAT_EQ(c->getError(), s.command);
    EXPECT_FLOAT_EQ(c->last_error, s.error);
  }
}

// A goal at the full-circle limits with the joint just past the fold: the error is the small way
// back, not nearly a turn the other way.
TEST_F(Controllers, PositionErrorTakesTheShortWayRound) {
  // Limits of 3.14 stop about 0.0016 short of pi on either side and are expected to count as the
  // full circle.
  auto c = make<KRVPositionControl>(with(kUnitGains, {{"limit_min", -3.14}, {"limit_max", 3.14}}));
  // First row: 3.1432 folds to 3.1432 - 6.2832 = -3.1400. The plain difference 3.14 + 3.14 is
  // 6.2800, and taking off a turn leaves -0.0032. Third row: 3.14 + 0.0832 = 3.2232 is just over
  // half a turn, so the way round is -3.06. The last row, -3.0, is just under half a turn and
  // stays.
  const struct {
    float goal, joint, error;
  } steps[] = {{3.14f, 3.1432f /* folded to -3.1400 */, -0.0032f},
               {-3.14f, 3.1380f, 0.0052f},
               {3.14f, 6.2f /* -0.0832 */, 3.2232f - 6.2831855f},
               {-3.0f, 3.0f, 0.2831855f},
               {2.0f, 0.5f, 1.5f},
               {-1.0f, 2.0f, -3.0f}};
  for (const auto& s : steps) {
    c->setJointState(msg(s.joint));
    c->setGoalPosition(msg(s.goal));
    c->doLoop();
    EXPECT_NEAR(c->last_error, s.error, 1e-4f) << "goal " << s.goal << " joint " << s.joint;
  }
}

// Limits narrower than the circle: the error takes the way that stays inside them, never the
// short way across the excluded arc where a joint's end stops are.
TEST_F(Controllers, PositionErrorStaysInsideNarrowLimits) {
  // First case: from 1.88 to -1.9 the short way is about 2.50 over pi, through the arc that the
  // limits -2 and 2 exclude, so the error must be -3.78 through zero. Second case: with limits -1
  // and 4 the short way from -0.9 to 3.0 would leave over -1 at once, so 3.9 is right although it
  // is more than half a turn.
  const struct {
    const char* name;
    float lo, hi;
    std::vector<std::pair<float, float>> joint_goal;  // passes of one controller
    float error;                                      // of the last pass
  } cases[] = {
      {"across zero, not pi", -2, 2, {{1.88f, -1.9f}}, -3.78f},
      {"the long arc is the inside", -1, 4, {{-0.9f, 3.0f}}, 3.9f},
      {"just past the upper limit comes back over it", -2, 2, {{2.1f, -1.9f}}, -4.0f},
      {"just past the lower limit comes back over it", -2, 2, {{-2.1f, 1.9f}}, 4.0f},
      // Pushed on over pi: it comes back the way it left, though the lower limit is nearer now.
      {"pushed past the middle of the excluded arc", -2, 2, {{1.9f, 0}, {2.6f, 0}, {3.1f, 0}, {-3.0f, 0}},
       -(6.2831855f - 3.0f)},
      {"first seen past the middle: over the nearer limit", -2, 2, {{-3.0f, 0}}, 3.0f},
      // Limits to two decimals stand for the whole circle: the short way across the fold.
      {"factory limits", -3.14f, 3.14f, {{3.0f, -3.0f}}, 0.2831855f},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make<KRVPositionControl>(with(kUnitGains, {{"limit_min", c.lo}, {"limit_max", c.hi}}),
                                      "/opt/korva/config/current/servo/way" + std::to_string(n++) + ".yaml");
    // doLoop runs on every pass because the way back depends on where the joint was seen before.
    // After 1.9, 2.6 and 3.1 a reading of -3.0 counts on as 3.2832, so the way to 0 is -3.2832.
    // Without that history -3.0 is 1.0 from the limit -2 and 1.2832 from the limit 2, so the joint
    // goes back over -2 with an error of 3.0.
    for (const auto& jg : c.joint_goal) {
      p->setJointState(msg(jg.first < 0 ? jg.first + 6.2831855f : jg.first));  // as the encoder reads
      p->setGoalPosition(msg(jg.second));
      p->doLoop();
    }
    EXPECT_NEAR(p->last_error, c.error, 1e-4f);
  }
}

// A set that would leave limit_min not below limit_max is refused as construction refuses the
// file: the file and the running limits stay as they were.
TEST_F(Controllers, LimitSetThatEmptiesTheRangeIsRefused) {
  // Each case starts from limits -3 and 3. Values given in one set are judged together: limit_min
  // 4 alone is refused, but passes when the same set moves limit_max to 5.
  const struct {
    const char* name;
    std::vector<rclcpp::Parameter> set;
    bool accepted;
  } cases[] = {
      {"min above max", {rclcpp::Parameter("limit_min", 4.0)}, false},
      {"min equal to max", {rclcpp::Parameter("limit_min", 3.0)}, false},
      {"max below min", {rclcpp::Parameter("limit_max", -5.0)}, false},
      {"min inside", {rclcpp::Parameter("limit_min", 2.5)}, true},
      {"both moved together", {rclcpp::Parameter("limit_max", 5.0), rclcpp::Parameter("limit_min", 4.0)}, true},
      {"both crossed together", {rclcpp::Parameter("limit_max", 1.0), rclcpp::Parameter("limit_min", 2.0)}, false},
  };
  int n = 0;
  for (const bool position : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(position ? "position: " : "velocity: ") + c.name);
      const std::string file = "/opt/korva/config/current/servo/limits" + std::to_string(n++) + ".yaml";
      // The branches differ only in the controller's type. They leave a base pointer and a getter
      // behind, so the checks below are shared; both also keep the controller alive while its node
      // is being set.
      std::shared_ptr<KRVControl> keep;
      std::function<float()> running_min;
      if (position) {
        auto p = make<KRVPositionControl>(kUnitGains, file);
        running_min = [p] { return p->getLimitMin(); };
        keep = p;
      } else {
        auto v = make<KRVVelocityControl>(kUnitGains, file);
        running_min = [v] { return v->getLimitMin(); };
        keep = v;
      }
      const std::string before = board_.read(file);
      // One atomic call, so a pair is accepted or refused as a whole and no half of it is applied.
      const auto result = nodes_.back()->set_parameters_atomically(c.set);
      EXPECT_EQ(result.successful, c.accepted) << result.reason;
      // An accepted limit reaches the running controller only after the reload delay, so nothing
      // more is compared for it here.
      if (c.accepted) continue;
      EXPECT_EQ(result.reason, "Invalid parameter. Check the limits: this->limit_min < this->limit_max failed. [ECODE: 5]");
      // A refused set must leave no trace in any of the three places checked here: the file, the
      // node's parameters and the running controller.
      EXPECT_EQ(board_.read(file), before);
      EXPECT_DOUBLE_EQ(nodes_.back()->get_parameter("limit_min").as_double(), -3.0);
      EXPECT_DOUBLE_EQ(nodes_.back()->get_parameter("limit_max").as_double(), 3.0);
      EXPECT_FLOAT_EQ(running_min(), -3.0f);
    }
  }
  EXPECT_NE(logText().find("this->limit_min < this->limit_max failed. [ECODE: 5]"), std::string::npos);
}

// Here pwm_min is added to the command, away from zero: 0.3 + 0.1 = 0.4, and -2.5 - 0.1 = -2.6 is
// cut to -0.8. The error 0.005 is inside the dead band, so its command stays 0 and gets no offset.
TEST_F(Controllers, VelocityStepTableWithFrictionOffset) {
  auto c = make<KRVVelocityControl>(kUnitGains);
  const struct {
    float error, command;
  } steps[] = {{0.3f, 0.4f}, {-0.3f, -0.4f}, {0.005f, 0.0f}, {1.0f, 0.8f} /* 1.1 limited */,
               {-2.5f, -0.8f}};
  for (const auto& s : steps) {
    c->setJointState(msg(0.0f));
    c->setGoalVelocity(msg(s.error));
    EXPECT_FLOAT_EQ(c->doLoop(), s.command) << "error " << s.error;
  }
  // The last command again, not the last error, which was -2.5.
  EXPECT_FLOAT_EQ(c->getError(), -0.8f);
}

TEST_F(Controllers, GoalClampsAndJointStateWrap) {
  auto p = make<KRVPositionControl>(kUnitGains);
  const struct {
    float in, goal;
  } goals[] = {{4.0f, 3.0f}, {-4.0f, -3.0f}, {1.0f, 1.0f}};
  for (const auto& g : goals) {
    p->setGoalPosition(msg(g.in));
    EXPECT_FLOAT_EQ(p->goal, g.goal) << g.in;
  }
  // A goal that is not a number is ignored rather than poisoning the integral.
  p->setGoalPosition(msg(NAN));
  EXPECT_FLOAT_EQ(p->goal, 1.0f);

  // 4.0 is over pi and loses a turn, giving -2.2832. Pi itself must stay positive, as the upper
  // end belongs to the range.
  const struct {
    float in, current;
  } joints[] = {{4.0f, 4.0f - 6.2831855f}, {3.0f, 3.0f}, {3.1415927f, 3.1415927f}, {0.0f, 0.0f},
                {6.2f, 6.2f - 6.2831855f}};
  for (const auto& j : joints) {
    p->setJointState(msg(j.in));
    EXPECT_NEAR(p->current, j.current, 1e-6f) << j.in;
  }
  // Must leave the angle of the last row above in place, 6.2 - 6.2832 = -0.0832.
  p->setJointState(msg(INFINITY));
  EXPECT_NEAR(p->current, 6.2f - 6.2831855f, 1e-6f);

  auto narrow = make<KRVPositionControl>(with(kUnitGains, {{"limit_min", 2}, {"limit_max", 3}}),
                                         "/opt/korva/config/current/servo/narrow.yaml");
  narrow->setGoalPosition(msg(1.0f));
  EXPECT_FLOAT_EQ(narrow->goal, 2.0f);
  // The pi clamp comes first, then the limits.
  narrow->setGoalPosition(msg(5.0f));
  EXPECT_FLOAT_EQ(narrow->goal, 3.0f);

  // Limits of different size on the two sides show that each side uses its own: 5.0 becomes 2.0
  // and -5.0 becomes -1.0.
  auto v = make<KRVVelocityControl>(with(kUnitGains, {{"limit_min", -1}, {"limit_max", 2}}),
                                    "/opt/korva/config/current/servo/velocity.yaml");
  const struct {
    float in, goal;
  } speeds[] = {{5.0f, 2.0f}, {-5.0f, -1.0f}, {0.5f, 0.5f}};
  for (const auto& s : speeds) {
    v->setGoalVelocity(msg(s.in));
    EXPECT_FLOAT_EQ(v->goal, s.goal) << s.in;
  }
  v->setJointState(msg(7.5f));  // velocities are not wrapped
  EXPECT_FLOAT_EQ(v->current, 7.5f);
}

// With Ki 1 as the only gain and pwm_min 0 the command is the integral itself. Each step keeps
// 0.99 of it and adds 0.01 of the error, so with a constant error of 1 it is 0.01 after one step
// and 1 - 0.99^n after n steps, about 0.9934 after 500. It approaches the error and does not grow
// without bound.
TEST_F(Controllers, IntegralHistoryAndDerivative) {
  auto c = make<KRVPositionControl>(
      with(kUnitGains, {{"Kp", 0}, {"Ki", 1}, {"pwm_max", 10}, {"pwm_min", 0}}));
  c->setJointState(msg(0.0f));
  c->setGoalPosition(msg(1.0f));
  EXPECT_NEAR(c->doLoop(), 0.01f, 1e-6f);
  EXPECT_NEAR(c->integral, 0.01f, 1e-6f);
  // Starts at 1 because the doLoop checked above was the first of the 500 steps.
  for (int i = 1; i < 500; ++i) c->doLoop();
  EXPECT_NEAR(c->integral, 1.0 - std::pow(0.99, 500), 1e-4);

  // With Kd 1 as the only gain the command is the change of the error since the last step: 1 - 0,
  // then 1 - 1. pwm_min is 0 so that no friction offset is added to the first.
  auto d = make<KRVVelocityControl>(with(kUnitGains, {{"Kp", 0}, {"Kd", 1}, {"pwm_max", 10}, {"pwm_min", 0}}),
                                    "/opt/korva/config/current/servo/derivative.yaml");
  d->setJointState(msg(0.0f));
  d->setGoalVelocity(msg(1.0f));
  EXPECT_FLOAT_EQ(d->doLoop(), 1.0f);  // the error difference is not divided by a time step
  EXPECT_FLOAT_EQ(d->doLoop(), 0.0f);
}

TEST_F(Controllers, ConstructionRefusesEmptyLimitRange) {
  // 1.0 makes the range a single point and 0.5 turns it round; both must be refused.
  for (double max : {1.0, 0.5}) {
    const auto values = with(kUnitGains, {{"limit_min", 1}, {"limit_max", max}});
    // Caught by hand because the text of the exception is checked as well as the throw.
    try {
      make<KRVPositionControl>(values, "/opt/korva/config/current/servo/p" + std::to_string(max) + ".yaml");
      ADD_FAILURE() << "position controller accepted [1, " << max << "]";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("this->limit_min < this->limit_max"), std::string::npos);
    }
    EXPECT_THROW(make<KRVVelocityControl>(values, "/opt/korva/config/current/servo/v" + std::to_string(max) + ".yaml"),
                 std::invalid_argument);
  }
  // The banner is logged before the check.
  EXPECT_NE(logText().find("p_limit_max: 0.5"), std::string::npos);
}

TEST_F(Controllers, MissingParametersKeepInitialValuesAndBannerIsLogged) {
  // The other parameters are missing from the file, so the checks below see the values the
  // controller starts with.
  auto c = make<KRVPositionControl>(
      {{"Kp", 2}, {"limit_min", -1}, {"limit_max", 1}, {"pwm_max", 1}});
  EXPECT_FLOAT_EQ(c->integral_history, 0.99f);
  EXPECT_EQ(c->getOverloadSafetyInterval(), 500);
  EXPECT_FLOAT_EQ(c->getOverloadThreshold(), 5.0f);
  EXPECT_FALSE(c->show_debug);
  EXPECT_FLOAT_EQ(c->getError(), 0.0f);
  const std::string log = logText();
  EXPECT_NE(log.find("plugin param path: " + kFile), std::string::npos);
  // Compared with its line breaks, so the order of these banner lines is checked too.
  EXPECT_NE(log.find("====== Config and Params =====\nPlugin Version: 3.0.0\np_Kp: 2\n"), std::string::npos);
  EXPECT_NE(log.find("p_overload_safety_interval (ms): 500\np_overload_threshold: 5\n=============================="),
            std::string::npos);

  // 700 and 2.5 differ from the starting values 500 and 5.0, so these checks pass only if the file
  // was read.
  auto full = make<KRVVelocityControl>(kUnitGains, "/opt/korva/config/current/servo/full.yaml");
  EXPECT_EQ(full->getOverloadSafetyInterval(), 700);
  EXPECT_FLOAT_EQ(full->getOverloadThreshold(), 2.5f);
  EXPECT_NE(logText().find("====== Config and Params RT ====="), std::string::npos);
}

// A set parameter is accepted at once but reaches the running controller through a later reload.
// The test looks at the step before the reload, waits, and then checks what the reload changed and
// what it left alone.
TEST_F(Controllers, ParameterChangeReachesControllerAfterReloadDelay) {
  auto c = make<KRVPositionControl>(kUnitGains);
  c->setJointState(msg(0.0f));
  c->setGoalPosition(msg(0.5f));
  // node_ belongs to this controller because it is the first one made in the test.
  ASSERT_TRUE(node_->set_parameter(rclcpp::Parameter("Kp", 0.5)).successful);
  ASSERT_TRUE(node_->set_parameter(rclcpp::Parameter("limit_max", 0.25)).successful);
  EXPECT_FLOAT_EQ(c->doLoop(), 0.5f);  // not yet
  // The reload comes after its delay; a busy machine may take much longer to run it.
  // The reload logs its line after it changed the values.
  korva::sim::waitUntil([&] {
    return c->getLimitMax() == 0.25f && logText().find("KRV Position Control Param Reload") != std::string::npos;
  }, 60s, 20ms);
  EXPECT_FLOAT_EQ(c->getLimitMax(), 0.25f);
  // 0.5 * 0.5 = 0.25 shows that the goal is still 0.5; a goal cut to the new limit of 0.25 would
  // have given 0.125.
  EXPECT_FLOAT_EQ(c->doLoop(), 0.25f);  // new gain on the unchanged goal
  EXPECT_NE(logText().find("KRV Position Control Param Reload"), std::string::npos);
  // Not re-checked on reload, and the goal is clamped only when set again.
  EXPECT_FLOAT_EQ(c->goal, 0.5f);
  c->setGoalPosition(msg(0.5f));
  EXPECT_FLOAT_EQ(c->goal, 0.25f);
  // No value in kUnitGains starts with 0.5, so the match shows that the new Kp was written to the
  // file.
  EXPECT_NE(board_.read(kFile).find("value: 0.5"), std::string::npos);
}

TEST_F(Controllers, DebugTraceAndTorquePlaceholder) {
  auto c = make<KRVPositionControl>(with(kUnitGains, {{"show_debug", 1}}));
  // No joint state is given, so the trace below shows the initial angle 0.
  c->setGoalPosition(msg(0.5f));
  // Capturing starts after construction, so the text compared is that of one step.
  testing::internal::CaptureStdout();
  c->doLoop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Kp,Ki,Kd: 1 0 0\nError: 0.5\nCommand: 0.5\nGoal: 0.5\nCurrent: 0\n" + std::string(82, '=') + "\n");

  KRVTorqueControl t(kFile, node_, log_);
  t.setGoalTorque(msg(1.0f));
  t.setJointState(std::make_shared<sensor_msgs::msg::JointState>());
  EXPECT_EQ(t.doLoop(), 0.0f);
}

TEST(PID, CalculateTable) {
  // One object runs through all the rows, so their order matters: the integral and the last error
  // carry over. First row: the integral is 0.2 * 0.1 = 0.02, giving 0.4 + 0.01 + 0.2 = 0.61.
  // Second row: the integral is 0.03 and the error falls by 0.1, giving 0.2 + 0.015 - 0.1 = 0.115.
  PID pid(1.0, -1.0, 2.0, 0.1, 0.5);  // max, min, Kp, Kd, Ki
  const struct {
    double setpoint, measured, dt, out;
  } steps[] = {
      {0.2, 0.0, 0.1, 2 * 0.2 + 0.5 * 0.02 + 0.1 * 0.2 / 0.1},  // 0.61
      {0.2, 0.1, 0.1, 2 * 0.1 + 0.5 * 0.03 + 0.1 * (0.1 - 0.2) / 0.1},
      {5.0, 0.0, 0.1, 1.0},   // clamped high
      {-5.0, 0.0, 0.1, -1.0}, // clamped low
  };
  for (const auto& s : steps) EXPECT_NEAR(pid.calculate(s.setpoint, s.measured, s.dt), s.out, 1e-12);
}
