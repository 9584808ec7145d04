// Message <-> YAML through introspection, in ros2 topic echo's layout.
#include <gtest/gtest.h>

#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/empty.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/string.hpp>
#include <tf2_msgs/msg/tf_message.hpp>

#include <korva_ros2_tools/python_filter.hpp>
#include <korva_ros2_tools/yaml_message.hpp>

#include <cmath>
#include <stdexcept>

#include "../src/pyyaml.hpp"

using namespace korva_ros2_tools;

namespace
{
// T takes no part in the lookup. The type string alone picks the members, and nothing here checks
// that it names the same message as T, so change both together: the members describe the layout
// through which the object's memory is read.
template<typename T>
const MessageMembers * members(const std::string & type)
{
  (void)sizeof(T);
  // Tests keep using the returned pointer after this call ends, so the loaded type's data has to
  // outlive it.
  return members_of(load_message_type(type));
}
}  // namespace

TEST(YamlMessage, JointStateLikeRos2TopicEcho)
{
  sensor_msgs::msg::JointState js;
  js.header.stamp.sec = 12;
  js.header.stamp.nanosec = 500;
  js.header.frame_id = "base";
  // "true" is a string that YAML would read back as a boolean if left bare, so it must come out
  // quoted while j1 stays plain.
  js.name = {"j1", "true"};
  // 1e-5 must print as 1.0e-05. Without the dot, YAML 1.1 takes it for a string, as the scalar
  // table in the last test shows for 1e5.
  js.position = {1.0, 0.1, 1e-5};
  // velocity is left unset on purpose, to show that an empty sequence prints as [] on its key's
  // own line.
  js.effort = {2.5};
  EXPECT_EQ(message_to_yaml(members<decltype(js)>("sensor_msgs/msg/JointState"), &js),
    "header:\n"
    "  stamp:\n"
    "    sec: 12\n"
    "    nanosec: 500\n"
    "  frame_id: base\n"
    "name:\n"
    "- j1\n"
    "- 'true'\n"
    "position:\n"
    "- 1.0\n"
    "- 0.1\n"
    "- 1.0e-05\n"
    "velocity: []\n"
    "effort:\n"
    "- 2.5\n");
}

TEST(YamlMessage, NestedSequencesAndTruncation)
{
  tf2_msgs::msg::TFMessage tf;
  // One element is enough to show the nesting: its first field shares the line with the dash, and
  // its other fields line up two columns in.
  tf.transforms.resize(1);
  // An empty string has to print as '' because a bare empty scalar resolves to None.
  tf.transforms[0].header.frame_id = "";
  tf.transforms[0].child_frame_id = "arm";
  tf.transforms[0].transform.rotation.w = 1.0;
  EXPECT_EQ(message_to_yaml(members<decltype(tf)>("tf2_msgs/TFMessage"), &tf),
    "transforms:\n"
    "- header:\n"
    "    stamp:\n"
    "      sec: 0\n"
    "      nanosec: 0\n"
    "    frame_id: ''\n"
    "  child_frame_id: arm\n"
    "  transform:\n"
    "    translation:\n"
    "      x: 0.0\n"
    "      y: 0.0\n"
    "      z: 0.0\n"
    "    rotation:\n"
    "      x: 0.0\n"
    "      y: 0.0\n"
    "      z: 0.0\n"
    "      w: 1.0\n");

  std_msgs::msg::String s;
  s.data = std::string(5, 'x');
  auto * string_members = members<decltype(s)>("std_msgs/msg/String");
  // Five characters against a limit of 3: three are kept and the dots are added after them, so the
  // output is longer than the limit.
  EXPECT_EQ(message_to_yaml(string_members, &s, 3), "data: xxx...\n");
  // The limit counts characters: a two-byte one is neither split nor counted twice.
  s.data = "caf\xc3\xa9 au lait";
  // The four kept characters take five bytes, so a cut after four bytes would leave half of the
  // last letter and invalid UTF-8.
  EXPECT_EQ(message_to_yaml(string_members, &s, 4), "data: caf\xc3\xa9...\n");
  EXPECT_EQ(message_to_csv(string_members, &s, 4), "caf\xc3\xa9...");
  s.data = "caf\xc3\xa9";
  // Exactly four characters at a limit of 4: nothing is cut, so no dots appear.
  EXPECT_EQ(message_to_yaml(string_members, &s, 4), "data: caf\xc3\xa9\n");
}

TEST(YamlMessage, ReadsPubArgumentsAndRejectsBadOnes)
{
  auto * mm = members<sensor_msgs::msg::JointState>("sensor_msgs/msg/JointState");
  sensor_msgs::msg::JointState js;
  // Fields the YAML does not name, such as nanosec and velocity, keep the values the message
  // already had. The integer 1 is accepted for a double and stored as 1.0.
  yaml_to_message(mm, "{header: {frame_id: f, stamp: {sec: 3}}, name: [a, b], position: [1, 2.5]}", &js);
  EXPECT_EQ(js.header.frame_id, "f");
  EXPECT_EQ(js.header.stamp.sec, 3);
  EXPECT_EQ(js.name, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(js.position, (std::vector<double>{1.0, 2.5}));

  // Round trip through the echo form.
  sensor_msgs::msg::JointState back;
  // The block layout that message_to_yaml writes must be readable by yaml_to_message. Comparing
  // whole messages also covers the fields left at their defaults and the sequences printed as [].
  yaml_to_message(mm, message_to_yaml(mm, &js), &back);
  EXPECT_EQ(back, js);

  // In order: an unknown field, a value past int32's 2147483647, a negative for an unsigned field,
  // a scalar for a sequence, a word for a double, a list for the whole message, a scalar for a
  // nested message, a list for a string, and malformed YAML.
  const char * bad[] = {
    "{nope: 1}", "{header: {stamp: {sec: 99999999999}}}", "{header: {stamp: {nanosec: -1}}}",
    "{name: a}", "{position: [x]}", "[1, 2]", "{header: 5}", "{header: {frame_id: [a]}}", "{: [",
  };
  for (const char * text : bad) {
    // A new message for each text, so whatever a failed parse may have written cannot affect the
    // next one.
    sensor_msgs::msg::JointState m;
    EXPECT_THROW(yaml_to_message(mm, text, &m), std::runtime_error) << text;
  }
  // A missing type in a known package, an unknown package and a package name with path parts must
  // all end in the same exception type.
  EXPECT_THROW(load_message_type("sensor_msgs/msg/Nope"), std::runtime_error);
  EXPECT_THROW(load_message_type("no_such_pkg/msg/X"), std::runtime_error);
  EXPECT_THROW(load_message_type("../x/msg/X"), std::runtime_error);
}

// A float32 given in YAML prints as Python holds it (the float given); received, it prints
// widened from float32, as rclpy's message holds it then.
TEST(YamlMessage, Float32ReprShowsTheValueGiven)
{
  const auto * mm = members<std_msgs::msg::Float32>("std_msgs/msg/Float32");
  for (const auto & c : std::vector<std::pair<std::string, std::string>>{
      {"data: 0.4", "std_msgs.msg.Float32(data=0.4)"},
      {"data: 0.1234567891", "std_msgs.msg.Float32(data=0.1234567891)"},
      {"data: 3", "std_msgs.msg.Float32(data=3.0)"},
      {"{}", "std_msgs.msg.Float32(data=0.0)"}})
  {
    std_msgs::msg::Float32 f;
    // yaml_to_message fills this and message_to_repr reads it back, so it belongs to one message
    // and is made anew for each case. The float32 field alone could not give back 0.1234567891, as
    // it has too few digits. With {} no number is given and the field's own 0.0 prints.
    GivenFloats given;
    yaml_to_message(mm, c.first, &f, &given);
    EXPECT_EQ(message_to_repr(mm, &f, &given), c.second) << c.first;
  }
  std_msgs::msg::Float32 received;
  received.data = 0.4f;
  // With no given values passed, the repr comes from the field: 0.4f is not exactly 0.4, and
  // widened to double it reads 0.4000000059604645.
  EXPECT_EQ(message_to_repr(mm, &received), "std_msgs.msg.Float32(data=0.4000000059604645)");
}

// In a message's repr its numeric sequences list their items (rosidl's __repr__ strips the
// array('d', ...)); a field on its own keeps Python's array repr.
TEST(YamlMessage, ReprListsSequenceItems)
{
  sensor_msgs::msg::JointState js;
  js.name = {"a"};
  js.position = {0.5, -1.25};
  const auto * mm = members<decltype(js)>("sensor_msgs/msg/JointState");
  EXPECT_EQ(message_to_repr(mm, &js),
    "sensor_msgs.msg.JointState(header=std_msgs.msg.Header(stamp=builtin_interfaces.msg.Time("
    "sec=0, nanosec=0), frame_id=''), name=['a'], position=[0.5, -1.25], velocity=[], effort=[])");
  // Index 2 is position, counting header as 0 and name as 1, so it depends on the field order in
  // the message definition.
  EXPECT_EQ(field_to_python_str(mm->members_[2], &js.position), "array('d', [0.5, -1.25])");
}

// --no-str: each string, in a sequence too, as its length only.
TEST(YamlMessage, NoStrShowsLengths)
{
  sensor_msgs::msg::JointState js;
  js.header.frame_id = "base";
  // The second name is two characters in three bytes, so its reported length of 2 shows that
  // characters are counted.
  js.name = {"j1", "\xc3\xa9l"};
  const auto * mm = members<decltype(js)>("sensor_msgs/msg/JointState");
  // The last argument turns strings into lengths. The replacement text holds a colon followed by a
  // space, which a plain YAML scalar cannot, hence the quotes.
  EXPECT_EQ(message_to_yaml(mm, &js, 128, false, false, true),
    "header:\n  stamp:\n    sec: 0\n    nanosec: 0\n  frame_id: '<string length: <4>>'\n"
    "name:\n- '<string length: <2>>'\n- '<string length: <2>>'\nposition: []\nvelocity: []\n"
    "effort: []\n");
  // The fifth argument switches to the flow layout, with the whole message on one line.
  EXPECT_EQ(message_to_yaml(mm, &js, 128, false, true, true),
    "{header: {stamp: {sec: 0, nanosec: 0}, frame_id: '<string length: <4>>'}, name: ["
    "'<string length: <2>>', '<string length: <2>>'], position: [], velocity: [], effort: []}\n");
  // CSV leaves the replacement text unquoted. Each of the three empty sequences still takes one
  // empty column, which gives the trailing commas.
  EXPECT_EQ(message_to_csv(mm, &js, 128, false, true),
    "0,0,<string length: <4>>,<string length: <2>>,<string length: <2>>,,,");
}

// --filter's Python expressions over a message, as Python evaluates them.
TEST(PythonFilter, EvaluatesAsPython)
{
  sensor_msgs::msg::JointState js;
  js.header.stamp.sec = 7;
  js.header.frame_id = "base_link";
  js.name = {"shoulder", "elbow"};
  js.position = {0.5, -1.25};
  const auto * mm = members<decltype(js)>("sensor_msgs/msg/JointState");
  // holds is the truth value of the result as Python sees it, so an empty sequence, zero and None
  // count as false. Integer division and remainder follow Python's floor: -7 // 2 is -4 and -7 % 2
  // is 1, where C++ would give -3 and -1.
  const struct
  {
    const char * expr;
    bool holds;
  } cases[] = {
    {"m.header.stamp.sec == 7", true},
    {"m.header.stamp.sec > 7", false},
    {"m.header.frame_id == 'base_link'", true},
    {"m.header.frame_id.startswith(\"base\") and len(m.name) == 2", true},
    {"'elbow' in m.name", true},
    {"'knee' not in m.name", true},
    {"m.position[0] > 0 and m.position[-1] < -1", true},
    {"abs(m.position[1]) == 1.25", true},
    {"max(m.position) == 0.5 or m.missing", true},  // short-circuit: never read
    {"not m.velocity", true},
    {"m.velocity", false},
    {"0 < m.header.stamp.sec <= 7", true},
    {"0 < m.header.stamp.sec < 7", false},
    {"m.header.stamp.sec % 2 == 1 and m.header.stamp.sec // 2 == 3", true},
    {"m.header.stamp.nanosec", false},
    {"str(m.header.stamp.sec) + 's' == '7s'", true},
    {"float(m.header.stamp.sec) / 2 == 3.5", true},
    {"m.header.frame_id.upper() == 'BASE_LINK'", true},
    {"m.name[1][0] == 'e'", true},
    {"True", true},
    {"None", false},
    {"-m.header.stamp.sec == -7 and -7 // 2 == -4 and -7 % 2 == 1", true},
    {"2 ** 70 > 2 ** 62 * 4", true},  // past 64 bits, as Python's ints go
  };
  for (const auto & c : cases) {
    EXPECT_EQ(PythonFilter(c.expr).matches(mm, &js), c.holds) << c.expr;
  }
  // Python's errors: at once for syntax, per message for what the message lacks.
  for (const char * bad : {"m.header ==", "m.name[0", "(m", "m..x", "m.x = 1", "'open"}) {
    // Construction alone must throw, with no message at hand. The braces matter: PythonFilter(bad)
    // as a statement would declare a variable named bad instead of parsing the text.
    EXPECT_THROW(PythonFilter{bad}, std::runtime_error) << bad;
  }
  // These all parse, so the constructor accepts them; the error comes only when matches looks at
  // the message or at the name x.
  for (const auto & c : std::vector<std::pair<const char *, const char *>>{
      {"m.nope", "AttributeError: 'JointState' object has no attribute 'nope'"},
      {"m.name[5]", "IndexError: index out of range"},
      {"x > 1", "NameError: name 'x' is not defined"},
      {"m.header < 1", "TypeError: '<' not supported between instances of 'Header' and 'int'"}})
  {
    // Caught by hand because the exact text is compared, which EXPECT_THROW cannot do.
    try {
      PythonFilter(c.first).matches(mm, &js);
      ADD_FAILURE() << c.first;
    } catch (const std::runtime_error & e) {
      EXPECT_EQ(std::string(e.what()), c.second) << c.first;
    }
  }
  // --field's value and --raw's bytes stand for m too.
  EXPECT_TRUE(PythonFilter("m.frame_id == 'base_link'").matches(&mm->members_[0], nullptr, &js.header));
  // The length is given because a std::string built from the bare literal would stop at its first
  // zero byte and be empty. Indexing the bytes yields integers, so m[0] is compared with 0.
  EXPECT_TRUE(PythonFilter("len(m) == 3 and m[0] == 0").matches_bytes(std::string("\0\1\0", 3)));
}

// Text as Python's str holds it: case changes over all of Unicode (full mappings, a final
// sigma), Python's escapes, and `in` over a list or tuple written out.
TEST(PythonFilter, UnicodeTextAndDisplaysAsPython)
{
  std_msgs::msg::String msg;
  msg.data = "h\u00e9llo w\u00f6rld";
  const auto * mm = members<decltype(msg)>("std_msgs/msg/String");
  sensor_msgs::msg::JointState js;
  js.header.stamp.sec = 7;
  js.name = {"shoulder", "elbow"};
  const auto * jm = members<decltype(js)>("sensor_msgs/msg/JointState");
  // Mind the backslashes: with a single one the C++ compiler puts the character itself into the
  // expression, while a doubled one reaches the filter as an escape that it must decode.
  const struct
  {
    const char * expr;
    bool holds;
  } cases[] = {
    {"m.data.upper() == 'H\u00c9LLO W\u00d6RLD'", true},
    {"m.data.upper().lower() == m.data", true},
    {"'STRA\u00dfE'.upper() == 'STRASSE' and 'Stra\u00dfe'.casefold() == 'strasse'", true},
    {"'\ufb01'.upper() == 'FI' and len('\u00df'.upper()) == 2", true},
    {"'\u0130'.lower() == 'i\\u0307'", true},  // dotted capital I: two code points
    {"'\u039f\u0394\u039f\u03a3'.lower() == '\\u03bf\\u03b4\\u03bf\\u03c2'", true},  // final sigma
    {"'\u03a3'.lower() == '\\u03c3' and '\u03a3A'.lower() == '\\u03c3a'", true},
    {"'\u0410\u0411\u0412'.lower() == '\u0430\u0431\u0432'", true},
    {"'\\x41\\101\\u0041\\U00000041' == 'AAAA'", true},
    {"'\\d' == '\\\\d' and r'\\n' == '\\\\n' and u'a' == 'a' and b'\\x41' == b'A'", true},
    {"' \\u00a0x\\t'.strip() == 'x' and 'xxabx'.strip('x') == 'ab'", true},
    {"int() == 0 and str() == '' and float() == 0.0 and not bool()", true},
    {"int(' 7\\n') == 7 and float(' 0.5 ') == 0.5", true},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(PythonFilter(c.expr).matches(mm, &msg), c.holds) << c.expr;
  }
  // These need a numeric field, hence the JointState. The trailing comma makes (1 + 6,) a tuple,
  // and its items are evaluated before comparing. Nothing is in an empty list or tuple, so `not in
  // []` holds.
  const struct
  {
    const char * expr;
    bool holds;
  } in_cases[] = {
    {"m.header.stamp.sec in [6, 7]", true},
    {"m.header.stamp.sec in (7, 8)", true},
    {"m.header.stamp.sec in (1 + 6,)", true},
    {"m.header.stamp.sec not in (1, 2) and 7 not in []", true},
    {"m.header.stamp.sec in (8, 9) or 'elbow' in ['knee', m.name[1]]", true},
    {"m.header.stamp.sec in ()", false},
    {"0x7 == m.header.stamp.sec and 0o7 == 7 and 0b111 == 7", true},
  };
  for (const auto & c : in_cases) {
    EXPECT_EQ(PythonFilter(c.expr).matches(jm, &js), c.holds) << c.expr;
  }
}

// Valid Python the tool does not evaluate is refused as such, naming what, before any message
// where it can tell; never with an error saying the expression is wrong.
TEST(PythonFilter, RefusesWhatItDoesNotEvaluate)
{
  std_msgs::msg::String msg;
  msg.data = "abc";
  const auto * mm = members<decltype(msg)>("std_msgs/msg/String");
  // named is the part of the message that tells the user which construct was refused.
  const struct
  {
    const char * expr;
    const char * named;
  } cases[] = {
    {"m.data[0:1] == 'a'", "slices"},
    {"m.data[::2] == 'a'", "slices"},
    {"[c for c in m.data]", "list comprehensions"},
    {"(c for c in m.data)", "generator expressions"},
    {"any(c == 'a' for c in m.data)", "the builtin 'any'"},
    {"'a' if m.data else 'b'", "conditional expressions"},
    {"f'{m.data}' == 'abc'", "f-strings"},
    {"len(m.data.split()) == 1", "the str method 'split'"},
    {"m.data.find('b') == 1", "the str method 'find'"},
    {"m.data.replace('a', 'x') == 'xbc'", "the str method 'replace'"},
    {"m.data.title() == 'Abc'", "the str method 'title'"},
    {"round(len(m.data)) == 3", "the builtin 'round'"},
    {"isinstance(m.data, str)", "the builtin 'isinstance'"},
    {"len(m.data) & 1", "the operator '&'"},
    {"len(m.data) << 1", "the operator '<<'"},
    {"~len(m.data)", "the operator '~'"},
    {"{'a': 1}", "dict and set displays"},
    {"(1, 2) == (1, 2)", "tuples"},
    {"[1] == [1]", "lists"},
    {"lambda: 1", "lambda"},
    {"1j == 1j", "complex numbers"},
    {"max(m.data, key=len) == 'c'", "keyword arguments"},
    {"(n := 1) == 1", "assignment expressions"},
    {"'\\N{BULLET}' == 'x'", "named escapes"},
    {"int('7', 8) == 7", "int() with a base"},
    {"m.data.startswith(('a', 'b'))", "tuples"},
    {"len(m.get_fields_and_field_types()) == 1", "the attribute 'get_fields_and_field_types'"},
  };
  for (const auto & c : cases) {
    try {
      // Building and matching share the try block, since some of these are refused while parsing
      // and others only once a value's type is known.
      PythonFilter(c.expr).matches(mm, &msg);
      ADD_FAILURE() << c.expr << ": evaluated";
    } catch (const std::runtime_error & e) {
      const std::string what = e.what();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(what.rfind("--filter: this tool does not support ", 0), 0u) << c.expr << ": " << what;
      EXPECT_NE(what.find(c.named), std::string::npos) << c.expr << ": " << what;
      // Python's exception names, such as AttributeError, contain this word; finding it would mean
      // the expression was blamed rather than the tool's limits.
      EXPECT_EQ(what.find("Error"), std::string::npos) << c.expr << ": " << what;
    }
  }
  // Told before any message where the expression alone shows it.
  for (const char * expr : {"m.data[1:]", "x if y else z", "round(1)", "f'a'", "1 | 2"}) {
    EXPECT_THROW(PythonFilter{expr}, std::runtime_error) << expr;
  }
}

// A message without fields is an empty mapping, as rclpy gives it: no C++ placeholder member.
TEST(YamlMessage, MessageWithoutFieldsIsEmpty)
{
  const auto * mm = members<std_msgs::msg::Empty>("std_msgs/msg/Empty");
  std_msgs::msg::Empty m;
  EXPECT_EQ(message_to_yaml(mm, &m), "{}\n");
  EXPECT_EQ(message_to_yaml(mm, &m, 128, false, true), "{}\n");
  EXPECT_EQ(message_to_csv(mm, &m), "");
  EXPECT_EQ(message_to_repr(mm, &m), "std_msgs.msg.Empty()");
  // Asking for the placeholder by name must fail like any unknown field, both here and in a
  // filter.
  EXPECT_THROW(select_field(mm, &m, {"structure_needs_at_least_one_member"}), std::runtime_error);
  EXPECT_THROW(PythonFilter("m.structure_needs_at_least_one_member == 0").matches(mm, &m),
    std::runtime_error);
}

// Plain scalars as PyYAML's safe_load resolves them (YAML 1.1), which ros2cli's arguments go by.
TEST(YamlMessage, ScalarsResolveAsPyYaml)
{
  using K = PyValue;
  // number is the expected value for floats, integers and booleans (as 0 or 1); for strings and
  // None it is only filler. Examples: 010 is octal, so 8; 1:30 is base 60, so 1 * 60 + 30 = 90;
  // 12:70 stays a string because its second part exceeds 59; 1.0e5 does too, as the exponent needs
  // a sign.
  const struct
  {
    const char * text;
    PyValue::Kind kind;
    double number;
  } cases[] = {
    {"nan", K::Str, 0}, {"inf", K::Str, 0}, {"1e5", K::Str, 0}, {"1.0e5", K::Str, 0},
    {"0o17", K::Str, 0}, {"12:70", K::Str, 0}, {"99999999999999999999", K::Str, 0},
    {".nan", K::Float, NAN}, {"-.inf", K::Float, -INFINITY}, {"1.0e+5", K::Float, 1e5},
    {"5.", K::Float, 5}, {".5", K::Float, 0.5}, {"1_0.5", K::Float, 10.5},
    {"yes", K::Bool, 1}, {"Off", K::Bool, 0}, {"TRUE", K::Bool, 1},
    {"010", K::Int, 8}, {"0x1F", K::Int, 31}, {"0b101", K::Int, 5}, {"1_000", K::Int, 1000},
    {"1:30", K::Int, 90}, {"+7", K::Int, 7}, {"-0", K::Int, 0},
    {"~", K::None, 0}, {"", K::None, 0}, {"Null", K::None, 0},
  };
  for (const auto & c : cases) {
    const PyValue v = py_scalar(c.text, false);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    // Brings the three value kinds to one double. Strings and None fall through to v.b, but the
    // checks below leave that value out.
    const double got = v.kind == K::Float ? v.f : v.kind == K::Int ? v.i : v.b;
    // NaN never equals itself, so EXPECT_EQ would fail even on a correct result.
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(got)) << c.text;
    } else if (v.kind != K::Str && v.kind != K::None) {
      EXPECT_EQ(got, c.number) << c.text;
    }
  }
  // The second argument says the scalar was quoted, which keeps it a string whatever it spells.
  EXPECT_EQ(py_scalar("yes", true).kind, K::Str);  // quoted
  const PyLoaded list = py_load("[1, true, 'a']");
  // ASSERT stops the test here on a wrong size, since the lines below index into items.
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[1].kind, K::Bool);
  EXPECT_EQ(list.items[2].kind, K::Str);
}
