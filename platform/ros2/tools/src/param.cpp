// ros2 param: the nodes' parameters.
#include <regex.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "format.hpp"
#include "pyyaml.hpp"
#include "tool.hpp"

namespace korva_ros2_cli
{
namespace
{

bool hidden_node(const std::string & name)
{
  // Tests the last part of the name, without its namespace. If there is no slash, npos + 1 is 0
  // and the whole name is tested.
  return hidden(name.substr(name.rfind('/') + 1));
}

std::vector<std::string> nodes_with_parameters(Tool & tool, bool include_hidden)
{
  auto services = tool.node()->get_service_names_and_types();
  auto nodes = tool.node()->get_node_names();
  std::vector<std::string> out;
  for (const auto & n : nodes) {
    // A node counts as having parameters when the graph shows its "list_parameters" service, so
    // "/talker" is looked up as "/talker/list_parameters". The search in out keeps nodes that
    // share a name from being listed twice.
    if ((include_hidden || !hidden_node(n)) && services.count(n + "/list_parameters") &&
      std::find(out.begin(), out.end(), n) == out.end())
    {
      out.push_back(n);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// As ros2cli: the node must be in the graph, and a hidden one is only with
// --include-hidden-nodes; found, it is not waited for any longer. It is missing only once every
// participant has announced its nodes.
void require_node(Tool & tool, const std::string & node, bool include_hidden)
{
  // Asks the graph afresh on each call, since nodes may appear while wait_until is waiting. A
  // hidden node without the flag makes this false throughout, so it ends in the same message as a
  // missing one.
  auto present = [&tool, &node, include_hidden] {
      auto nodes = tool.node()->get_node_names();
      return (include_hidden || !hidden_node(node)) &&
             std::find(nodes.begin(), nodes.end(), node) != nodes.end();
    };
  if (!tool.wait_until(present)) {
    throw Failure("Node not found");
  }
}

// The node's parameter services once the node is known to be there. The client comes first,
// so the node learns of it while our graph fills in rather than after.
std::unique_ptr<rclcpp::AsyncParametersClient> parameter_client(Tool & tool, const std::string & node,
  const Args & args)
{
  auto client = std::make_unique<rclcpp::AsyncParametersClient>(tool.node(), node);
  require_node(tool, node, args.flag("include_hidden_nodes"));
  // Being in the graph does not mean the services can be reached yet, so they get a wait of their
  // own. A node that runs without parameter services fails here with a message different from
  // "Node not found".
  if (!client->wait_for_service(5s)) {
    throw Failure("Wait for service timed out waiting for parameter services for node " + node);
  }
  return client;
}

template<typename T>
T wait_future(Tool & tool, std::shared_future<T> & f)
{
  // Spinning is what lets the response arrive: the client's callbacks run on this node. The node
  // must not be in another executor meanwhile, or rclcpp throws. A timeout and an interrupted spin
  // are reported alike.
  if (rclcpp::spin_until_future_complete(tool.node(), f, 5s) != rclcpp::FutureReturnCode::SUCCESS) {
    throw Failure("Exception while calling service of node: no response");
  }
  // Returned by value, so callers may loop over the result directly or take a member out of it
  // without keeping the future.
  return f.get();
}

std::string py_list(const rclcpp::ParameterValue & v)
{
  using korva_ros2_tools::python_float;
  using korva_ros2_tools::python_string;
  std::vector<std::string> items;
  std::string open = "[", close = "]";
  switch (v.get_type()) {
    case rclcpp::PARAMETER_BYTE_ARRAY:
      // Each byte becomes a bytes object of its own, so 0 and 65 print as [b'\x00', b'A'].
      for (auto b : v.get<std::vector<uint8_t>>()) {
        items.push_back(korva_ros2_tools::python_bytes(b));
      }
      break;
    case rclcpp::PARAMETER_BOOL_ARRAY:
      for (bool b : v.get<std::vector<bool>>()) {
        items.push_back(b ? "True" : "False");
      }
      break;
    case rclcpp::PARAMETER_INTEGER_ARRAY:
      for (auto i : v.get<std::vector<int64_t>>()) {
        items.push_back(std::to_string(i));
      }
      // Python holds these numbers in an array.array, whose repr names the element type: 1 and 2
      // print as array('q', [1, 2]). The closing text has to match the bracket opened here.
      open = "array('q', [";
      close = "])";
      break;
    case rclcpp::PARAMETER_DOUBLE_ARRAY:
      for (auto d : v.get<std::vector<double>>()) {
        items.push_back(python_float(d));
      }
      open = "array('d', [";
      close = "])";
      break;
    case rclcpp::PARAMETER_STRING_ARRAY:
      for (const auto & s : v.get<std::vector<std::string>>()) {
        items.push_back(python_string(s));
      }
      break;
    default:
      // A value that is not an array, such as one that is not set, gives empty text.
      return "";
  }
  // An empty array.array prints without a list. Dropping the last three characters, comma, space
  // and bracket, leaves "array('q'" to be closed. Plain lists keep their "[]".
  if (items.empty() && open != "[") {
    return open.substr(0, open.size() - 3) + ")";  // array('q')
  }
  std::string out = open;
  for (size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", " : "") + items[i];
  }
  return out + close;
}

// What Python's print() shows for the value ros2 param get takes from the response.
std::string python_value(const rclcpp::ParameterValue & v)
{
  switch (v.get_type()) {
    case rclcpp::PARAMETER_BOOL: return v.get<bool>() ? "True" : "False";
    case rclcpp::PARAMETER_INTEGER: return std::to_string(v.get<int64_t>());
    case rclcpp::PARAMETER_DOUBLE: return korva_ros2_tools::python_float(v.get<double>());
    // A lone string is printed bare, as print() does, while strings inside a list go through
    // python_string and are quoted.
    case rclcpp::PARAMETER_STRING: return v.get<std::string>();
    default: return py_list(v);
  }
}

std::string value_label(uint8_t type)
{
  switch (type) {
    case rclcpp::PARAMETER_BOOL: return "Boolean value is:";
    case rclcpp::PARAMETER_INTEGER: return "Integer value is:";
    case rclcpp::PARAMETER_DOUBLE: return "Double value is:";
    case rclcpp::PARAMETER_STRING: return "String value is:";
    case rclcpp::PARAMETER_BYTE_ARRAY: return "Byte values are:";
    case rclcpp::PARAMETER_BOOL_ARRAY: return "Boolean values are:";
    case rclcpp::PARAMETER_INTEGER_ARRAY: return "Integer values are:";
    case rclcpp::PARAMETER_DOUBLE_ARRAY: return "Double values are:";
    case rclcpp::PARAMETER_STRING_ARRAY: return "String values are:";
  }
  // An unset value has no label; param_get deals with that case before it asks for one.
  return "";
}

std::string type_words(uint8_t type)
{
  switch (type) {
    case rclcpp::PARAMETER_BOOL: return "boolean";
    case rclcpp::PARAMETER_INTEGER: return "integer";
    case rclcpp::PARAMETER_DOUBLE: return "double";
    case rclcpp::PARAMETER_STRING: return "string";
    case rclcpp::PARAMETER_BYTE_ARRAY: return "byte array";
    case rclcpp::PARAMETER_BOOL_ARRAY: return "boolean array";
    case rclcpp::PARAMETER_INTEGER_ARRAY: return "integer array";
    case rclcpp::PARAMETER_DOUBLE_ARRAY: return "double array";
    case rclcpp::PARAMETER_STRING_ARRAY: return "string array";
    case rclcpp::PARAMETER_NOT_SET: return "not set";
  }
  // Takes a raw number because descriptors come from the remote node and may hold a value unknown
  // here. to_string prints the uint8_t as a number, where a stream would print it as a character.
  return "unknown parameter type '" + std::to_string(type) + "'";
}

// Python's re.match: the pattern found at the start of the name (POSIX extended syntax).
class NameFilter
{
public:
  explicit NameFilter(const std::string & pattern)
  {
    // Python's re syntax that POSIX's has not, or reads otherwise: refused rather than
    // matched wrongly.
    for (const char * python_only : {"\\d", "\\D", "\\A", "\\Z", "(?", "*?", "+?", "??",
        "}?"})
    {
      if (pattern.find(python_only) != std::string::npos) {
        throw Failure(std::string("--filter: this tool does not support the regular expression "
          "syntax '") + python_only + "'");
      }
    }
    const int rc = regcomp(&re_, pattern.c_str(), REG_EXTENDED);
    // Throwing from the constructor means the destructor does not run, so regfree is not called on
    // a pattern that failed to compile. The reason is copied into why before re_ goes away.
    if (rc != 0) {
      char why[256];
      regerror(rc, &re_, why, sizeof(why));
      throw Failure(std::string("re.error: ") + why);
    }
  }
  ~NameFilter() {regfree(&re_);}
  // regcomp allocates memory that re_ owns, so a copy would lead to freeing it twice.
  NameFilter(const NameFilter &) = delete;
  NameFilter & operator=(const NameFilter &) = delete;

  bool matches(const std::string & name) const
  {
    regmatch_t at;
    // regexec searches the whole name but reports the leftmost match, so a start of 0 tells
    // whether one begins there. The pattern "use" accepts "use_sim_time"; "sim" does not. The
    // match need not reach the end of the name.
    return regexec(&re_, name.c_str(), 1, &at, 0) == 0 && at.rm_so == 0;
  }

private:
  regex_t re_;
};

int param_list(Tool & tool, const Args & args)
{
  // The pattern is compiled before the graph is consulted, so a bad one fails at once and not
  // after the waiting.
  std::unique_ptr<NameFilter> filter;
  if (args.has("filter")) {
    filter = std::make_unique<NameFilter>(args.get("filter"));
  }
  std::vector<std::string> nodes;
  // A named node needs no settling, because parameter_client waits for that node itself. Without a
  // name the list depends on the graph being filled in first.
  if (args.has("node_name")) {
    nodes.push_back(absolute(args.get("node_name")));
  } else {
    tool.settle();
    nodes = nodes_with_parameters(tool, args.flag("include_hidden_nodes"));
  }
  for (const auto & n : nodes) {
    auto client = parameter_client(tool, n, args);
    // Depth 0 asks for names at any depth of dots. With no prefixes given, the list is empty and
    // the node returns the names without that restriction.
    auto f = client->list_parameters(args.all("param_prefixes"), 0);
    auto names = wait_future(tool, f).names;
    std::sort(names.begin(), names.end());
    if (filter) {
      names.erase(std::remove_if(names.begin(), names.end(),
        [&filter](const std::string & name) {return !filter->matches(name);}), names.end());
    }
    // The node's name is a heading needed only when several nodes may follow. It is left out for
    // nodes with no names remaining after the filter.
    if (!args.has("node_name") && !names.empty()) {
      std::cout << n << ":\n";
    }
    std::map<std::string, uint8_t> types;
    if (args.flag("param_type")) {
      // Asked after filtering, so only names that will be printed are described. The answers are
      // stored by name, which makes the output independent of their order.
      auto df = client->describe_parameters(names);
      for (const auto & d : wait_future(tool, df)) {
        types[d.name] = d.type;
      }
    }
    for (const auto & name : names) {
      std::cout << "  " << name;
      if (args.flag("param_type")) {
        // If the node sent no descriptor for this name, operator[] inserts type 0, which is
        // PARAMETER_NOT_SET, and the line reads "not set".
        std::cout << " (type: " << type_words(types[name]) << ")";
      }
      std::cout << "\n";
    }
  }
  return 0;
}

int param_get(Tool & tool, const Args & args)
{
  const std::string n = absolute(args.get("node_name"));
  auto client = parameter_client(tool, n, args);
  auto f = client->get_parameters({args.get("parameter_name")});
  const auto values = wait_future(tool, f);
  // No answer for the name is a failure, whereas an answer holding an unset value is printed as a
  // normal result with status 0.
  if (values.empty()) {
    throw Failure("Parameter not set");
  }
  if (values[0].get_type() == rclcpp::PARAMETER_NOT_SET) {
    std::cout << (args.flag("hide_type") ? "None" : "Parameter not set.") << "\n";
    return 0;
  }
  // Refers into values, which therefore has to live until the printing is done.
  const auto & v = values[0].get_parameter_value();
  if (args.flag("hide_type")) {
    std::cout << python_value(v) << "\n";
  } else {
    std::cout << value_label(v.get_type()) << " " << python_value(v) << "\n";
  }
  return 0;
}

// ros2param's guess of the type: what yaml.safe_load makes of the text ("nan" and "1e3" are
// strings there, "yes" is true, "010" is 8), a list if its items are all of one kind (a bool
// counts as an int), else the text as a string.
rclcpp::ParameterValue parameter_value(const std::string & text)
{
  using korva_ros2_tools::PyValue;
  const auto loaded = korva_ros2_tools::py_load(text);
  const PyValue & v = loaded.value;
  // Text that does not load as YAML is still a usable value: it is sent as typed.
  if (!loaded.parsed) {
    return rclcpp::ParameterValue(text);
  }
  switch (v.kind) {
    case PyValue::Bool: return rclcpp::ParameterValue(v.b);
    case PyValue::Int: return rclcpp::ParameterValue(v.i);
    case PyValue::Float: return rclcpp::ParameterValue(v.f);
    // Takes the loaded string and not the typed text, so the YAML quotes are gone: '12' in quotes
    // is sent as the string 12.
    case PyValue::Str: return rclcpp::ParameterValue(v.s);
    case PyValue::List: break;
    // Kinds without a parameter type of their own fall back to the text as typed.
    default: return rclcpp::ParameterValue(text);
  }
  auto all = [&loaded](std::initializer_list<PyValue::Kind> kinds) {
      // all_of is true for no items, so an empty list passes the first test below and is sent as
      // an empty bool array.
      return std::all_of(loaded.items.begin(), loaded.items.end(), [&kinds](const PyValue & item) {
          return std::find(kinds.begin(), kinds.end(), item.kind) != kinds.end();
        });
    };
  if (all({PyValue::Bool})) {
    std::vector<bool> out;
    for (const auto & item : loaded.items) {
      out.push_back(item.b);
    }
    return rclcpp::ParameterValue(out);
  }
  // Has to follow the test for bools alone, which would otherwise match here as well. A mixed list
  // such as [true, 2] is sent as the integers 1 and 2.
  if (all({PyValue::Bool, PyValue::Int})) {
    std::vector<int64_t> out;
    for (const auto & item : loaded.items) {
      out.push_back(item.kind == PyValue::Bool ? item.b : item.i);
    }
    return rclcpp::ParameterValue(out);
  }
  // Integers are not widened: [1, 2.5] fails this test and the others, and goes out as the string
  // "[1, 2.5]".
  if (all({PyValue::Float})) {
    std::vector<double> out;
    for (const auto & item : loaded.items) {
      out.push_back(item.f);
    }
    return rclcpp::ParameterValue(out);
  }
  if (all({PyValue::Str})) {
    std::vector<std::string> out;
    for (const auto & item : loaded.items) {
      out.push_back(item.s);
    }
    return rclcpp::ParameterValue(out);
  }
  return rclcpp::ParameterValue(text);
}

int param_set(Tool & tool, const Args & args)
{
  const std::string n = absolute(args.get("node_name"));
  auto client = parameter_client(tool, n, args);
  // The type comes from the text alone; the node is not asked what it declared. "1" is therefore
  // sent as an integer even to a double parameter, and the node decides whether to take it.
  const rclcpp::ParameterValue value = parameter_value(args.get("value"));
  auto f = client->set_parameters({rclcpp::Parameter(args.get("parameter_name"), value)});
  const auto results = wait_future(tool, f);
  // An empty answer says nothing about success, so it is an error here, unlike a refusal with a
  // reason, which is reported below.
  if (results.empty()) {
    throw Failure("Setting parameter failed");
  }
  const auto & r = results[0];
  if (!r.successful) {  // reported, yet the verb did its part: status 0, as ros2cli
    std::cerr << "Setting parameter failed" << (r.reason.empty() ? "" : ": " + r.reason) << "\n";
    return 0;
  }
  std::cout << "Set parameter successful" << (r.reason.empty() ? "" : ": " + r.reason) << "\n";
  return 0;
}

int param_describe(Tool & tool, const Args & args)
{
  const std::string n = absolute(args.get("node_name"));
  auto client = parameter_client(tool, n, args);
  auto f = client->describe_parameters(args.all("parameter_names"));
  using korva_ros2_tools::python_float;
  for (const auto & d : wait_future(tool, f)) {
    std::cout << "Parameter name: " << d.name << "\n";
    std::cout << "  Type: " << type_words(d.type) << "\n";
    if (!d.description.empty()) {
      std::cout << "  Description: " << d.description << "\n";
    }
    std::cout << "  Constraints:\n";
    if (d.read_only) {
      std::cout << "    Read only: true\n";
    }
    // The range fields are sequences that hold at most one range, so the first element is the
    // whole constraint. The floating-point one is tried first and the integer one only if it is
    // empty.
    if (!d.floating_point_range.empty()) {
      const auto & r = d.floating_point_range[0];
      std::cout << "    Min value: " << python_float(r.from_value) << "\n"
                << "    Max value: " << python_float(r.to_value) << "\n";
      // A step of 0 means the range has no step, so no line is printed for it.
      if (r.step != 0.0) {
        std::cout << "    Step: " << python_float(r.step) << "\n";
      }
    } else if (!d.integer_range.empty()) {
      const auto & r = d.integer_range[0];
      std::cout << "    Min value: " << r.from_value << "\n    Max value: " << r.to_value << "\n";
      if (r.step != 0) {
        std::cout << "    Step: " << r.step << "\n";
      }
    }
    if (!d.additional_constraints.empty()) {
      std::cout << "    Additional constraints: " << d.additional_constraints << "\n";
    }
  }
  return 0;
}

// PyYAML's block form of one parameter value at the given indent (after "key:").
std::string yaml_value(const rclcpp::ParameterValue & v, size_t indent)
{
  using korva_ros2_tools::yaml_float;
  using korva_ros2_tools::yaml_string;
  // Scalars come back with a leading space, to follow "key:" on the same line; lists start with a
  // line break. Their dashes stand at the key's own indent, as PyYAML writes sequences inside
  // mappings.
  const std::string pad(indent, ' ');
  std::vector<std::string> items;
  switch (v.get_type()) {
    case rclcpp::PARAMETER_BOOL: return std::string(" ") + (v.get<bool>() ? "true" : "false");
    case rclcpp::PARAMETER_INTEGER: return " " + std::to_string(v.get<int64_t>());
    case rclcpp::PARAMETER_DOUBLE: return " " + yaml_float(v.get<double>());
    case rclcpp::PARAMETER_STRING: return " " + yaml_string(v.get<std::string>());
    case rclcpp::PARAMETER_BYTE_ARRAY: {
        static const char * b64 =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (auto b : v.get<std::vector<uint8_t>>()) {  // bytes objects: !!binary
          // One byte fills two base64 digits, the upper six bits and then the lower two shifted
          // up, followed by "==". For 0x41 both indexes are 16, giving "QQ==". The text goes on
          // its own line, two columns deeper than the dash.
          items.push_back(std::string("!!binary |\n") + pad + "  " + b64[b >> 2] +
            b64[(b & 3) << 4] + "==");
        }
        break;
      }
    case rclcpp::PARAMETER_BOOL_ARRAY:
      for (bool b : v.get<std::vector<bool>>()) {
        items.push_back(b ? "true" : "false");
      }
      break;
    case rclcpp::PARAMETER_INTEGER_ARRAY:
      for (auto i : v.get<std::vector<int64_t>>()) {
        items.push_back(std::to_string(i));
      }
      break;
    case rclcpp::PARAMETER_DOUBLE_ARRAY:
      for (auto d : v.get<std::vector<double>>()) {
        items.push_back(yaml_float(d));
      }
      break;
    case rclcpp::PARAMETER_STRING_ARRAY:
      for (const auto & s : v.get<std::vector<std::string>>()) {
        items.push_back(yaml_string(s));
      }
      break;
    default:
      return " null";
  }
  // Without items the block form would leave nothing after the key, which YAML reads as null, so
  // the flow form is used.
  if (items.empty()) {
    return " []";
  }
  std::string out;
  for (const auto & item : items) {
    out += "\n" + pad + "- " + item;
  }
  return out;
}

// Dotted names nest, as ros2 param dump writes them.
struct DumpTree
{
  // Keyed by one part of the dotted name, and sorted by it, so the output order does not depend on
  // the order of insertion.
  std::map<std::string, DumpTree> children;
  std::string value;  // already formatted; empty for a mapping

  // Peels off the part before the first dot and hands on the rest: "a.b.c" makes a, then b below
  // it, then c as the leaf. Names with a common start share the nodes already made.
  void insert(const std::string & name, const std::string & formatted, size_t depth)
  {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
      children[name].value = formatted;
      (void)depth;
      return;
    }
    children[name.substr(0, dot)].insert(name.substr(dot + 1), formatted, depth + 1);
  }
};

void print_tree(std::ostream & out, const DumpTree & tree, size_t indent,
  const std::map<std::string, rclcpp::ParameterValue> & values, const std::string & prefix)
{
  for (const auto & kv : tree.children) {
    // Rebuilds the dotted name on the way down, because values is keyed by full names: prefix "a"
    // and key "b" look up "a.b".
    const std::string full = prefix.empty() ? kv.first : prefix + "." + kv.first;
    out << std::string(indent, ' ') << korva_ros2_tools::yaml_string(kv.first) << ":";
    auto it = values.find(full);
    if (kv.second.children.empty() && it != values.end()) {
      // Passes the key's own indent, which yaml_value uses to line up list dashes under the key;
      // nested mappings go two columns deeper instead.
      out << yaml_value(it->second, indent) << "\n";
    } else {
      out << "\n";
      print_tree(out, kv.second, indent + 2, values, full);
    }
  }
}

int param_dump(Tool & tool, const Args & args)
{
  const std::string n = absolute(args.get("node_name"));
  auto client = parameter_client(tool, n, args);
  const std::string output_dir = args.get("output_dir", ".");
  struct stat st;
  // The directory is checked before any parameter is requested. The default "." goes through the
  // same check, though the output then goes to stdout.
  if (stat(output_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Failure("'" + output_dir + "' is not a valid directory.");
  }
  auto lf = client->list_parameters({}, 0);
  auto names = wait_future(tool, lf).names;
  std::sort(names.begin(), names.end());
  std::map<std::string, rclcpp::ParameterValue> values;
  DumpTree tree;
  // With no names there is nothing to request, and the mapping is written as "{}" further down.
  if (!names.empty()) {
    auto gf = client->get_parameters(names);
    for (const auto & p : wait_future(tool, gf)) {
      values[p.get_name()] = p.get_parameter_value();
    }
  }
  for (const auto & name : names) {
    // The tree supplies just the nesting; the text of each leaf is made in print_tree from values.
    tree.insert(name, "", 0);
    if (!values.count(name)) {
      // A name the node listed but returned no value for still gets an entry. Because it starts
      // with "#", yaml_string quotes it, so it reads back as a string and not as a comment.
      values[name] = rclcpp::ParameterValue(std::string("# Parameter not set"));
    }
  }
  std::ostringstream yaml;
  yaml << korva_ros2_tools::yaml_string(n) << ":\n  ros__parameters:";
  if (names.empty()) {
    yaml << " {}\n";
  } else {
    yaml << "\n";
    // Indent 4 puts the parameters one level below "ros__parameters", which stands at 2 under the
    // node's name.
    print_tree(yaml, tree, 4, values, "");
  }
  // Both deprecated in Humble, still taken: --print did nothing, --output-dir writes a file.
  if (args.flag("print")) {
    // Warnings go to stderr so that redirected stdout holds nothing but the YAML.
    std::cerr << "WARNING: '--print' is deprecated; this utility prints to stdout by default\n";
  }
  // "." selects stdout whether it is the default or was typed, so writing to the current directory
  // takes another spelling, such as "./".
  if (output_dir == ".") {
    std::cout << yaml.str() << "\n";
    return 0;
  }
  std::cerr << "WARNING: '--output-dir' is deprecated; use redirection to save to a file\n";
  // Drops the leading slash and replaces the others, so the name holds no directories:
  // "/ns/talker" is saved as "ns__talker.yaml".
  std::string file = n.substr(1);
  for (size_t at; (at = file.find('/')) != std::string::npos; ) {
    file.replace(at, 1, "__");
  }
  const std::string path = output_dir + (output_dir.back() == '/' ? "" : "/") + file + ".yaml";
  std::cout << "Saving to:  " << path << "\n";
  std::ofstream(path) << yaml.str();
  return 0;
}

}  // namespace

void add_param_commands(Parser & root)
{
  // Positionals are filled in the order they are added, so the node's name comes first. The verbs
  // read results by name, with dashes as underscores: "--hide-type" is looked up as "hide_type". A
  // renamed option must be changed in both places.
  Parser & param = root.command("param", "Various param related sub-commands");
  add_strategy_node_arguments(
    param.command("describe", "Show descriptive information about declared parameters"))
  .positional("node_name", "Name of the ROS node")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .positional("parameter_names", "Names of the parameters", "+");
  add_strategy_node_arguments(
    param.command("dump", "Show all of the parameters of a node in a YAML file format"))
  .positional("node_name", "Name of the ROS node")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .option({"--output-dir"}, "DEPRECATED: The absolute path where to save the generated file")
  .flag({"--print"}, "DEPRECATED: Does nothing.");
  add_strategy_node_arguments(param.command("get", "Get parameter"))
  .positional("node_name", "Name of the ROS node")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .positional("parameter_name", "Name of the parameter")
  .flag({"--hide-type"}, "Hide the type information");
  add_strategy_node_arguments(param.command("list", "Output a list of available parameters"))
  .positional("node_name", "Name of the ROS node", "?")
  .option({"--filter"}, "Only parameters matching the regex expression will be showed. Supports "
    "`re` regex syntax.")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .option_list({"--param-prefixes"}, "Only list parameters with the provided prefixes")
  .flag({"--param-type"}, "Print parameter types with parameter names");
  add_strategy_node_arguments(param.command("set", "Set parameter"))
  .positional("node_name", "Name of the ROS node")
  .flag({"--include-hidden-nodes"}, "Consider hidden nodes as well")
  .positional("parameter_name", "Name of the parameter")
  .positional("value", "Value of the parameter");
}

int run_param(Tool & tool, const Args & args)
{
  const std::string & verb = args.path[1];
  if (verb == "describe") {return param_describe(tool, args);}
  if (verb == "dump") {return param_dump(tool, args);}
  if (verb == "get") {return param_get(tool, args);}
  if (verb == "list") {return param_list(tool, args);}
  // "set" is what remains of the five registered verbs, so a verb added to the parser needs its
  // own test above, or it would run param_set.
  return param_set(tool, args);
}

}  // namespace korva_ros2_cli
