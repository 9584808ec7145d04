// Parameter store semantics, without any transport.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <rclcpp/detail/resolve_parameter_overrides.hpp>
#include <rclcpp/node_interfaces/node_parameters.hpp>

using rclcpp::Parameter;
using rclcpp::ParameterValue;
using rclcpp::node_interfaces::NodeParameters;
using rcl_interfaces::msg::ParameterDescriptor;
using rcl_interfaces::msg::SetParametersResult;

namespace
{

// The range field is a sequence that starts empty, so it needs an element before its bounds can be
// written. The name stays empty, which makes a refusal quote the parameter's own name.
ParameterDescriptor int_range(int64_t from, int64_t to, uint64_t step)
{
  ParameterDescriptor d;
  d.integer_range.resize(1);
  d.integer_range[0].from_value = from;
  d.integer_range[0].to_value = to;
  d.integer_range[0].step = step;
  return d;
}

// Floating-point twin of int_range; the cases below pass a step of 0.0 where just the two bounds
// should count.
ParameterDescriptor double_range(double from, double to, double step)
{
  ParameterDescriptor d;
  d.floating_point_range.resize(1);
  d.floating_point_range[0].from_value = from;
  d.floating_point_range[0].to_value = to;
  d.floating_point_range[0].step = step;
  return d;
}

// Builds the answer of a set callback; the reason of a refusal is what declare_parameter puts
// after "could not be set: ".
SetParametersResult result(bool ok, const std::string & reason = "")
{
  SetParametersResult r;
  r.successful = ok;
  r.reason = reason;
  return r;
}

// Gives the message of the exception f throws, or an empty string when it throws none, so
// comparing with a non-empty text also fails if nothing was thrown.
std::string what_of(const std::function<void()> & f)
{
  try {
    f();
  } catch (const std::exception & e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(ParameterValue, AccessorsStringsAndTypeErrors)
{
  Parameter i("i", 5);
  EXPECT_EQ(i.as_int(), 5);
  EXPECT_EQ(i.get_type_name(), "integer");
  EXPECT_EQ(i.get_value<int>(), 5);
  // The value is quoted as text whatever its type, so the integer 5 appears as "5".
  EXPECT_EQ(std::to_string(i), "{\"name\": \"i\", \"type\": \"integer\", \"value\": \"5\"}");

  // A lone double is printed with six decimals (1.500000), while doubles in an array are kept
  // short (2, not 2.000000). Bytes are printed as numbers, not as characters.
  struct Case { ParameterValue value; std::string text; } cases[] = {
    {ParameterValue(), "not set"},
    {ParameterValue(true), "true"},
    {ParameterValue(1.5), "1.500000"},
    {ParameterValue("abc"), "abc"},
    {ParameterValue(std::vector<uint8_t>{1, 255}), "[1, 255]"},
    {ParameterValue(std::vector<bool>{true, false}), "[true, false]"},
    {ParameterValue(std::vector<int64_t>{1, -2}), "[1, -2]"},
    {ParameterValue(std::vector<double>{0.5, 2}), "[0.5, 2]"},
    {ParameterValue(std::vector<std::string>{"a", "b"}), "[a, b]"},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(rclcpp::to_string(c.value), c.text);
  }

  EXPECT_EQ(what_of([&] {i.as_string();}), "expected [string] got [integer]");
  EXPECT_THROW(i.get_value<std::string>(), rclcpp::exceptions::InvalidParameterTypeException);

  rcl_interfaces::msg::ParameterValue bad;
  // 42 is not one of the type codes the parameter message defines, so there is no field to read
  // the value from and the conversion has to throw.
  bad.type = 42;
  EXPECT_THROW(ParameterValue{bad}, std::runtime_error);
  EXPECT_EQ(Parameter::from_parameter_msg(Parameter("s", "x").to_parameter_msg()), Parameter("s", "x"));
}

TEST(NodeParameters, DeclareChecksTypeThenRangeWithRclcppReasons)
{
  // The map holds the overrides. The first flag lets undeclared parameters be set and read, the
  // second declares the overrides at construction; both are off here.
  NodeParameters p("/n", {{"wrong", ParameterValue("text")}}, false, false);

  // The override "text" replaces the default 1 before the check, but the type is fixed by the
  // default: hence integer as the declared type and string as the refused one.
  EXPECT_EQ(what_of([&] {p.declare_parameter("wrong", ParameterValue(1));}),
    "parameter 'wrong' has invalid type: Wrong parameter type, parameter {wrong} is of type "
    "{integer}, setting it to {string} is not allowed.");
  // A refused declaration must leave no entry behind, or a later correct one would fail as a
  // duplicate.
  EXPECT_FALSE(p.has_parameter("wrong"));
  EXPECT_EQ(what_of([&] {p.declare_parameter("", ParameterValue(1));}),
    "parameter name must not be empty");
  EXPECT_EQ(what_of([&] {p.declare_parameter("u", ParameterValue());}),
    "parameter 'u' has invalid type: cannot declare a statically typed parameter with an "
    "uninitialized value");

  // Steps count from the lower bound: with 0 to 10 by 3, 6 leaves no remainder and 5 leaves 2.
  // Step 0 leaves just the bounds to check. Doubles are compared with a tolerance, so 1.0 + 1e-15
  // still counts as the upper bound 1.0, while 0.35, halfway between two steps of 0.1, is refused.
  struct Case { ParameterValue value; ParameterDescriptor d; bool ok; } cases[] = {
    {ParameterValue(10), int_range(0, 10, 3), true},    // upper bound passes off-step
    {ParameterValue(6), int_range(0, 10, 3), true},
    {ParameterValue(5), int_range(0, 10, 3), false},
    {ParameterValue(11), int_range(0, 10, 0), false},
    {ParameterValue(-1), int_range(0, 10, 0), false},
    {ParameterValue(0.3), double_range(0.0, 1.0, 0.1), true},   // 0.1 * 3 != 0.3 exactly
    {ParameterValue(0.35), double_range(0.0, 1.0, 0.1), false},
    {ParameterValue(1.0 + 1e-15), double_range(0.0, 1.0, 0.3), true},
    {ParameterValue(1.1), double_range(0.0, 1.0, 0.0), false},
    {ParameterValue(0.77), double_range(0.0, 1.0, 0.0), true},
    {ParameterValue(7), double_range(0.0, 1.0, 0.0), true},   // range of the other type
  };
  int n = 0;
  for (const auto & c : cases) {
    // A fresh name for each case, since a second declaration of the same name would throw for that
    // reason instead.
    const std::string name = "p" + std::to_string(n++);
    // Picked from the value, not the descriptor; that works because in the refused cases the two
    // have the same type.
    const std::string kind = c.value.get_type() == rclcpp::PARAMETER_INTEGER ? "integer" :
      "floating point";
    if (c.ok) {
      EXPECT_EQ(p.declare_parameter(name, c.value, c.d), c.value) << name;
    } else {
      EXPECT_EQ(what_of([&] {p.declare_parameter(name, c.value, c.d);}),
        "parameter '" + name + "' could not be set: Parameter {" + name + "} doesn't comply with " +
        kind + " range.") << name;
    }
  }

  // The descriptor's own name is the one in the reason.
  auto d = int_range(0, 3, 1);
  d.name = "shown";
  EXPECT_EQ(what_of([&] {p.declare_parameter("x", ParameterValue(9), d);}),
    "parameter 'x' could not be set: Parameter {shown} doesn't comply with integer range.");
  // Works because the refused attempt above did not declare x; it also sets up the duplicate
  // checked next.
  p.declare_parameter("x", ParameterValue(1), d);
  EXPECT_EQ(what_of([&] {p.declare_parameter("x", ParameterValue(1));}),
    "parameter 'x' has already been declared");
}

TEST(NodeParameters, CallbacksNewestFirstStopAtRefusalAndRunOnDeclare)
{
  NodeParameters p("/n", {}, false, false);
  std::vector<std::string> calls;
  // The returned handle keeps the callback registered, so it has to be held for as long as the
  // callback should run.
  auto first = p.add_on_set_parameters_callback([&](const std::vector<Parameter> & ps) {
      calls.push_back("first:" + ps.at(0).get_name());
      return result(true);
    });
  auto second = p.add_on_set_parameters_callback([&](const std::vector<Parameter> & ps) {
      calls.push_back("second:" + ps.at(0).get_name());
      // as_int() would throw on a string, but the store refuses a wrong type before it gets here.
      return ps.at(0).as_int() > 100 ? result(false, "too big") : result(true);
    });

  p.declare_parameter("a", ParameterValue(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"second:a", "first:a"}));
  calls.clear();
  // 101 is over the limit of 100, so the newer callback refuses and the older one is not asked.
  EXPECT_EQ(what_of([&] {p.declare_parameter("b", ParameterValue(101));}),
    "parameter 'b' could not be set: too big");
  EXPECT_EQ(calls, (std::vector<std::string>{"second:b"}));
  // Type checks come before callbacks.
  calls.clear();
  EXPECT_FALSE(p.set_parameters({Parameter("a", "str")}).at(0).successful);
  EXPECT_TRUE(calls.empty());

  // Changing parameters from inside a callback is refused.
  auto nested = p.add_on_set_parameters_callback([&](const std::vector<Parameter> &) {
      // This callback is the newest, so it runs first; the exception from the inner call passes
      // through it and out of the outer set_parameters.
      p.set_parameters({Parameter("a", 3)});
      return result(true);
    });
  EXPECT_THROW(p.set_parameters({Parameter("a", 2)}),
    rclcpp::exceptions::ParameterModifiedInCallbackException);
  // Without this removal the later set below would throw as well. The handle itself is still held,
  // so the second removal fails because the callback is no longer registered.
  p.remove_on_set_parameters_callback(nested.get());
  EXPECT_THROW(p.remove_on_set_parameters_callback(nested.get()), std::runtime_error);

  // A dropped handle no longer runs.
  second.reset();
  calls.clear();
  // The dropped callback would have refused 500, being over 100, so success shows it is gone.
  EXPECT_TRUE(p.set_parameters({Parameter("a", 500)}).at(0).successful);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:a"}));
  EXPECT_EQ(p.get_parameter("a").as_int(), 500);
}

TEST(NodeParameters, SetAtomicallyReadOnlyUndeclaredAndEvents)
{
  NodeParameters p("/ns/n", {}, false, false);
  std::vector<rcl_interfaces::msg::ParameterEvent> events;
  // The sink receives the events and the second function supplies their time stamp; the fixed 7
  // shows that the stamp comes from it.
  p.set_event_sink([&](const rcl_interfaces::msg::ParameterEvent & e) {events.push_back(e);},
    [] {builtin_interfaces::msg::Time t; t.sec = 7; return t;});

  ParameterDescriptor ro;
  ro.read_only = true;
  // Read-only bars later changes, not the initial value given with the declaration.
  p.declare_parameter("ro", ParameterValue(1), ro);
  p.declare_parameter("a", ParameterValue(1), int_range(0, 5, 1));
  p.declare_parameter("b", ParameterValue(1));
  // One event per declaration. This is an ASSERT because the lines after it index into the vector.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].node, "/ns/n");
  EXPECT_EQ(events[0].stamp.sec, 7);
  EXPECT_EQ(events[0].new_parameters.at(0).name, "ro");

  // A refusal for a declared parameter comes back as a result, while an undeclared name throws.
  EXPECT_EQ(p.set_parameters({Parameter("ro", 2)}).at(0).reason,
    "parameter 'ro' cannot be set because it is read-only");
  EXPECT_EQ(what_of([&] {p.set_parameters({Parameter("zz", 2)});}),
    "parameter 'zz' cannot be set because it was not declared");

  // One bad value leaves the others untouched.
  EXPECT_FALSE(p.set_parameters_atomically({Parameter("b", 3), Parameter("a", 9)}).successful);
  // b was listed first and 3 is valid for it, yet it keeps 1 because 9 lies outside a's range of 0
  // to 5.
  EXPECT_EQ(p.get_parameter("b").as_int(), 1);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_TRUE(p.set_parameters_atomically({Parameter("b", 3), Parameter("a", 4)}).successful);
  ASSERT_EQ(events.size(), 4u);
  // An atomic set reports both changes in a single event, not one event for each parameter.
  EXPECT_EQ(events[3].changed_parameters.size(), 2u);

  // Uninitialised statically typed parameters: declared, but get_parameter refuses.
  p.declare_parameter("typed", rclcpp::PARAMETER_DOUBLE);
  EXPECT_TRUE(p.has_parameter("typed"));
  EXPECT_THROW(p.get_parameter("typed"), rclcpp::exceptions::ParameterUninitializedException);
  EXPECT_THROW(p.get_parameter("nope"), rclcpp::exceptions::ParameterNotDeclaredException);
  Parameter out;
  // This overload reports an uninitialised parameter by returning false, where the one above
  // throws.
  EXPECT_FALSE(p.get_parameter("typed", out));
  EXPECT_THROW(p.undeclare_parameter("b"), rclcpp::exceptions::InvalidParameterTypeException);
  // ro is statically typed like b, but the read-only check comes first and decides which exception
  // is thrown.
  EXPECT_THROW(p.undeclare_parameter("ro"), rclcpp::exceptions::ParameterImmutableException);
}

TEST(NodeParameters, UndeclaredAllowedListAndDescribe)
{
  NodeParameters p("/n", {}, true, false);
  EXPECT_TRUE(p.set_parameters_atomically(
    {Parameter("a.b.c", 1), Parameter("a.b", 2), Parameter("a", 3), Parameter("x.y", "s")}).successful);
  // Parameters created by setting them had no type declared, so their type may change later.
  EXPECT_TRUE(p.describe_parameters({"a.b"}).at(0).dynamic_typing);
  // With undeclared parameters allowed, a missing name yields an unset value instead of the
  // exception seen in the test above.
  EXPECT_EQ(p.get_parameter("missing").get_type(), rclcpp::PARAMETER_NOT_SET);
  EXPECT_EQ(p.get_parameter_types({"x.y", "missing"}),
    (std::vector<uint8_t>{rclcpp::PARAMETER_STRING, rclcpp::PARAMETER_NOT_SET}));

  // Depth 0 means no limit; otherwise a name needs fewer dots than the depth, so depth 2 keeps a.b
  // and x.y but drops a.b.c. The prefixes returned are the distinct parents of the names returned:
  // asking for "a.b" lists "a" too, because a.b itself is among the results. A prefix also matches
  // the parameter of exactly that name.
  struct Case { std::vector<std::string> prefixes; uint64_t depth;
    std::vector<std::string> names; std::vector<std::string> prefixes_out; } cases[] = {
    {{}, 0, {"a", "a.b", "a.b.c", "x.y"}, {"a", "a.b", "x"}},
    {{}, 1, {"a"}, {}},
    {{}, 2, {"a", "a.b", "x.y"}, {"a", "x"}},
    {{"a"}, 0, {"a", "a.b", "a.b.c"}, {"a", "a.b"}},
    {{"a"}, 1, {"a"}, {}},
    {{"a"}, 2, {"a", "a.b"}, {"a"}},
    {{"x", "a.b"}, 0, {"a.b", "a.b.c", "x.y"}, {"a", "a.b", "x"}},
  };
  for (const auto & c : cases) {
    auto r = p.list_parameters(c.prefixes, c.depth);
    EXPECT_EQ(r.names, c.names) << c.depth;
    EXPECT_EQ(r.prefixes, c.prefixes_out) << c.depth;
  }

  // Setting NOT_SET undeclares a dynamically typed parameter.
  EXPECT_TRUE(p.set_parameters({Parameter("a")}).at(0).successful);
  EXPECT_FALSE(p.has_parameter("a"));
}

TEST(ParameterOverrides, ValueTypingLikeRcl)
{
  using rclcpp::detail::parse_parameter_value;
  // Plain text is typed as YAML does it, including yes and Off as booleans and 0x10 as 16; quotes
  // of either kind keep it a string.
  struct Case { std::string text; ParameterValue value; } cases[] = {
    {"5", ParameterValue(5)},
    {"0x10", ParameterValue(16)},
    {"-3", ParameterValue(-3)},
    {"1.5", ParameterValue(1.5)},
    {"1e3", ParameterValue(1000.0)},
    {"true", ParameterValue(true)},
    {"Off", ParameterValue(false)},
    {"yes", ParameterValue(true)},
    {"'5'", ParameterValue("5")},
    {"\"true\"", ParameterValue("true")},
    {"hello world", ParameterValue("hello world")},
    {"[1, 2, 3]", ParameterValue(std::vector<int64_t>{1, 2, 3})},
    {"[1.0, 2.5]", ParameterValue(std::vector<double>{1.0, 2.5})},
    {"[a, 'b']", ParameterValue(std::vector<std::string>{"a", "b"})},
    {"[true, false]", ParameterValue(std::vector<bool>{true, false})},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(parse_parameter_value(c.text), c.value) << c.text;
  }
  EXPECT_TRUE(std::isinf(parse_parameter_value("-.inf").get<double>()));
  // A list must have a single element type and cannot contain another list.
  EXPECT_THROW(parse_parameter_value("[1, a]"), std::invalid_argument);
  EXPECT_THROW(parse_parameter_value("[[1]]"), std::invalid_argument);
}

TEST(ParameterOverrides, SourcesInPrecedenceOrder)
{
  const std::string file = testing::TempDir() + "params.yaml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is read below.
  std::ofstream(file) <<
    "/**:\n  ros__parameters:\n    from_file: 1\n    shared: file\n"
    "ns:\n  n:\n    ros__parameters:\n      nested:\n        k: [1, 2]\n"
    "other:\n  ros__parameters:\n    foreign: 1\n";
  // "shared" is set in three places: the file says file, the global arguments say global and the
  // node option says option, which wins. Arguments before --ros-args or after -- are not ROS
  // arguments, so both ignored entries drop out, and the file's section for another node does not
  // apply.
  auto o = rclcpp::detail::resolve_parameter_overrides(
    "/ns/n", {Parameter("opt", 1), Parameter("shared", "option")},
    {"--ros-args", "-p", "local:=2", "-p", "n:x:=3"},
    {"prog", "-p", "ignored:=1", "--ros-args", "--params-file", file, "-p", "shared:=global",
      "--", "-p", "ignored2:=1"});
  std::map<std::string, ParameterValue> expected{
    {"from_file", ParameterValue(1)}, {"shared", ParameterValue("option")},
    {"nested.k", ParameterValue(std::vector<int64_t>{1, 2})}, {"local", ParameterValue(2)},
    {"opt", ParameterValue(1)}};
  EXPECT_EQ(o, expected);  // "n:x" names node /n, not /ns/n

  // With the last flag on, the overrides become parameters without being declared, nested keys
  // joined by dots.
  NodeParameters p("/ns/n", o, false, true);
  EXPECT_TRUE(p.has_parameter("nested.k"));
  EXPECT_TRUE(p.describe_parameters({"local"}).at(0).dynamic_typing);
  // A declared type still wins over an override of another type.
  NodeParameters q("/n", {{"v", ParameterValue("x")}}, false, false);
  EXPECT_THROW(q.declare_parameter("v", ParameterValue(1)),
    rclcpp::exceptions::InvalidParameterTypeException);
  // The final true ignores the override "x", so the default 1 is taken and its type fits. The name
  // is still free because the attempt above failed.
  EXPECT_EQ(q.declare_parameter("v", ParameterValue(1), ParameterDescriptor(), true).get<int>(), 1);
}
