// Command-line parsing with Python argparse's behaviour and texts, so the tool's help, usage
// and errors read like ros2cli's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korva_ros2_tools
{

// Thrown to end the program: help asked for (status 0, text on stdout) or a usage error
// (status 2, text on stderr).
struct CliExit
{
  int status;
  std::string out;
  std::string err;
};

// Checks one value: returns an empty string when good, else argparse's message after
// "argument -x: " ("invalid int value: 'x'").
using ValueCheck = std::function<std::string(const std::string &)>;

namespace check
{
ValueCheck integer();
ValueCheck nonnegative_int();
ValueCheck positive_int();
ValueCheck unsigned_int();
ValueCheck number();
ValueCheck positive_float();
}  // namespace check

class Parser;

class Args
{
public:
  bool flag(const std::string & dest) const;
  bool has(const std::string & dest) const;
  std::string get(const std::string & dest, const std::string & fallback = "") const;
  const std::vector<std::string> & all(const std::string & dest) const;
  long integer(const std::string & dest, long fallback) const;
  double number(const std::string & dest, double fallback) const;
  // The chosen sub-command of each level, outermost first ("topic", "echo").
  std::vector<std::string> path;

private:
  friend class Parser;
  std::map<std::string, std::vector<std::string>> values_;
};

class Parser
{
public:
  Parser(std::string prog, std::string description);

  // An option without value ("--once"); dest from the first long flag.
  Parser & flag(std::vector<std::string> flags, std::string help, std::string dest = "");
  // An option with one value.
  Parser & option(std::vector<std::string> flags, std::string help, std::string metavar = "",
    ValueCheck check = nullptr, std::vector<std::string> choices = {}, std::string dest = "");
  // An option taking one or more values ("--prefixes a b"), each kept (Args::all).
  Parser & option_list(std::vector<std::string> flags, std::string help);
  // nargs: "" one, "?" optional, "+" one or more.
  Parser & positional(std::string name, std::string help, std::string nargs = "");
  // A level of sub-commands (ros2's commands, a command's verbs).
  Parser & command(const std::string & name, const std::string & description);
  void set_commands_metavar(std::string metavar) {commands_metavar_ = std::move(metavar);}

  // Throws CliExit for help and for errors.
  Args parse(const std::vector<std::string> & argv) const;
  std::string usage() const;
  std::string help() const;
  // The parser of a sub-command path ("topic", "echo"); this one for an empty path.
  const Parser & at(const std::vector<std::string> & path) const;
  // argparse's error(): usage and "<prog>: error: <message>", status 2.
  [[noreturn]] void error(const std::string & message) const;

private:
  struct Action
  {
    std::vector<std::string> flags;
    std::string dest, metavar, help, nargs;
    bool takes_value = false;
    ValueCheck check;
    std::vector<std::string> choices;
  };

  void parse_into(const std::vector<std::string> & argv, size_t at, Args & out) const;
  const Action * find_option(const std::string & token) const;
  std::string value_of(const Action & a, const std::string & value) const;
  static std::string value_part(const Action & a);
  static std::string invocation(const Action & a);
  static std::string usage_part(const Action & a);

  std::string prog_, description_;
  std::vector<Action> options_, positionals_;
  std::vector<std::pair<std::string, std::unique_ptr<Parser>>> commands_;
  std::string commands_metavar_;
};

}  // namespace korva_ros2_tools
