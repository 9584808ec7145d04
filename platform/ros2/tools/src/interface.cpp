// ros2 interface: interface definitions.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <korva_ros2_tools/introspection.hpp>

#include "tool.hpp"

namespace korva_ros2_cli
{
namespace
{

bool is_primitive(const std::string & type)
{
  static const std::set<std::string> kPrimitives{"bool", "byte", "char", "float32", "float64",
    "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "string",
    "wstring"};
  // A bounded string is cut at its bound, so "string<=10" is looked up as "string". Without "<="
  // find returns npos and the whole name is used. The caller has already removed array brackets.
  return kPrimitives.count(type.substr(0, type.find("<="))) != 0;
}

std::string trim(const std::string & s)
{
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) {
    return "";
  }
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::string share_dir()
{
  // The library directory is the executable's directory plus "/../lib", so "bin/../lib/../share"
  // collapses to "share" beside "bin". The collapse works on the text alone and does not look at
  // symbolic links.
  return std::filesystem::path(korva_ros2_tools::default_library_dir() + "/../share")
         .lexically_normal().string();
}

// ros2interface show: the definition's lines; each nested type's definition follows its field,
// one tab deeper, without comments unless all are asked for.
void show_interface(const std::string & type, bool comments, bool nested_comments, int depth)
{
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = type.find('/', start);
    parts.push_back(type.substr(start, slash - start));
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  if (parts.size() != 3) {
    throw Failure("Invalid name '" + type + "'. Expected three parts separated by '/'");
  }
  // The parts become path components below, so these are refused before the file system is asked
  // about them.
  for (const auto & p : parts) {
    if (p.empty() || p == "..") {
      throw Failure("Invalid name '" + type + "'. Must not contain empty parts");
    }
  }
  const std::string package_dir = share_dir() + "/" + parts[0];
  if (access(package_dir.c_str(), F_OK) != 0) {
    throw Failure("Unknown package '" + parts[0] + "'");
  }
  // The middle part serves as both directory and extension: "std_msgs/msg/String" is read from
  // "std_msgs/msg/String.msg" under the share directory.
  const std::string path = package_dir + "/" + parts[1] + "/" + parts[2] + "." + parts[1];
  FILE * f = std::fopen(path.c_str(), "r");
  if (!f) {
    throw Failure("Could not find the interface '" + package_dir + "/" + parts[1] + "/" +
            parts[2] + ".idl'");
  }
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof(buf), f)) > 0) {
    text.append(buf, got);
  }
  // The whole text is in memory by now, so no file stays open while nested types recurse.
  std::fclose(f);
  const std::string indent(static_cast<size_t>(depth), '\t');
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // For a line of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, which leaves an
    // empty line. "\r" is cut as well, for files with CRLF endings.
    line = line.substr(0, line.find_last_not_of(" \t\r") + 1);
    const size_t hash = line.find('#');
    const std::string code = trim(hash == std::string::npos ? line : line.substr(0, hash));
    if (!comments) {
      if (code.empty() && line != "---") {
        continue;
      }
      line = code;
    }
    std::cout << (line.empty() ? "" : indent + line) << "\n";
    if (code.empty() || code == "---" || code.find('=') != std::string::npos) {
      continue;
    }
    std::string field_type = code.substr(0, code.find_first_of(" \t"));
    // "geometry_msgs/Point[4]" is expanded as "geometry_msgs/Point": the array size plays no part
    // in finding the definition.
    field_type = field_type.substr(0, field_type.find('['));
    if (is_primitive(field_type)) {
      continue;
    }
    // A bare "Header" means the one in std_msgs; another name without a package belongs to the
    // package of the file being shown.
    if (field_type == "Header") {
      field_type = "std_msgs/Header";
    } else if (field_type.find('/') == std::string::npos) {
      field_type = parts[0] + "/" + field_type;
    }
    const size_t slash = field_type.find('/');
    // Puts the missing kind in the middle: "std_msgs/Header" becomes "std_msgs/msg/Header".
    // nested_comments is passed twice, so the choice made for the first nested level holds for the
    // deeper ones.
    show_interface(field_type.substr(0, slash) + "/msg" + field_type.substr(slash),
      nested_comments, nested_comments, depth + 1);
  }
}

int interface_show(const Args & args)
{
  const bool all = args.flag("all_comments");
  // The parser is given two independent flags, so their conflict is found here and reported as a
  // usage error.
  if (all && args.flag("no_comments")) {
    throw UsageError("argument --no-comments: not allowed with argument --all-comments");
  }
  std::string type = args.get("type");
  if (type == "-") {  // ros2 topic type /chatter | ros2 interface show -
    // Without this check the command would sit waiting for the user to type. From a pipe one line
    // is read; if it is empty or missing, the test for an empty type below reports it.
    if (isatty(STDIN_FILENO)) {
      throw UsageError("expected stdin pipe");
    }
    std::getline(std::cin, type);
    type = trim(type);
  }
  if (type.empty()) {
    throw UsageError("the passed value is empty");
  }
  // By default the top definition keeps its comments and nested ones lose them; --all-comments
  // keeps both and --no-comments drops both.
  show_interface(type, !args.flag("no_comments"), all, 0);
  return 0;
}

}  // namespace

void add_interface_commands(Parser & root)
{
  Parser & interface = root.command("interface", "Show information about ROS interfaces");
  interface.command("show", "Output the interface definition")
  .flag({"--all-comments"}, "Show all comments, including for nested interface definitions")
  .flag({"--no-comments"}, "Show no comments or whitespace")
  .positional("type", "Show an interface definition (e.g. 'example_interfaces/msg/String'). "
    "Passing '-' reads the argument from stdin (e.g. 'ros2 topic type /chatter | ros2 interface "
    "show -').");
}

// Takes no Tool, unlike the other commands' run functions, because definitions are read from disk
// and need no node in the graph.
int run_interface(const Args & args)
{
  return interface_show(args);
}

}  // namespace korva_ros2_cli
