/*
 * Reads command lines the way Python's argparse does, with matching usage, help and error texts.
 * Calls to flag, option, positional and command first build a tree of Parser objects, one for each
 * subcommand. parse then walks the arguments, handing the rest to a subcommand's parser when its
 * name turns up, and all of them write into one Args. Values stay text there, checked on the way
 * in and converted by the getters. Help and errors leave by throwing CliExit, so a parse that
 * returns has succeeded.
 */
#include "cli.hpp"

#include "format.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace korva_ros2_tools
{

namespace
{

// Accepts only text that is a decimal number to its very end and fits a long: "12x" stops at the x
// and is refused. On failure out may still have been written, so callers must go by the result.
bool parse_long(const std::string & s, long & out)
{
  // strtol on empty text converts nothing yet leaves end on the terminator, which would pass for
  // success.
  if (s.empty()) {
    return false;
  }
  char * end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would look
  // like a failure here.
  errno = 0;
  out = std::strtol(s.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

// Takes what strtod takes to the end of the text, "inf" and "nan" included. Range errors are not
// looked at, so "1e999" passes as infinity.
bool parse_double(const std::string & s, double & out)
{
  if (s.empty()) {
    return false;
  }
  char * end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return *end == '\0';
}

// Tells "-5" or "-.5" from an option such as "-n". A lone "-" does not count.
bool negative_number(const std::string & s)
{
  double d;
  return s.size() > 1 && s[0] == '-' && parse_double(s, d);
}

// Python's textwrap.wrap on whitespace.
std::vector<std::string> wrap(const std::string & text, size_t width)
{
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
      ++at;
    }
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    // Only trailing whitespace was left.
    if (end == at) {
      break;
    }
    const std::string word = text.substr(at, end - at);
    at = end;
    // The 1 is the joining space: at width 11, "show this" plus "help" would be 9 + 1 + 4 = 14, so
    // "help" starts a new line. A word longer than the width is kept whole on its own line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) {
    lines.push_back(line);
  }
  return lines;
}

size_t text_width()
{
  // argparse: terminal columns less two; a pipe has none, so 80.
  long columns = 0;
  const char * env = std::getenv("COLUMNS");
  if (!env || !parse_long(env, columns) || columns <= 0) {
    columns = 80;
  }
  // The floor of 11 keeps a tiny COLUMNS usable: 5 would give 3.
  return static_cast<size_t>(std::max(columns - 2, 11L));
}

// Makes the default placeholder from a dest: "field_name" becomes "FIELD_NAME".
std::string upper(std::string s)
{
  for (auto & c : s) {
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string quoted_list(const std::vector<std::string> & items)
{
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", '" : "'") + items[i] + "'";
  }
  return out;
}

}  // namespace

namespace check
{
namespace
{
// argparse's text for a value its type function refused with ValueError.
std::string invalid(const char * type, const std::string & s)
{
  return std::string("invalid ") + type + " value: " + python_string(s);
}
}  // namespace

// Each check returns empty text for a good value and otherwise the message that value_of puts
// after the argument's name.
ValueCheck integer()
{
  return [](const std::string & s) {long v; return parse_long(s, v) ? "" : invalid("int", s);};
}
ValueCheck nonnegative_int()
{
  return [](const std::string & s) {
           long v;
           return parse_long(s, v) && v >= 0 ? "" : invalid("nonnegative_int", s);
         };
}
// ros2topic's positive_int and unsigned_int raise ArgumentTypeError: argparse prints its text.
ValueCheck positive_int()
{
  return [](const std::string & s) -> std::string {
           long v;
           return parse_long(s, v) && v > 0 ? "" : "value must be a positive integer";
         };
}
ValueCheck unsigned_int()
{
  return [](const std::string & s) -> std::string {
           long v;
           return parse_long(s, v) && v >= 0 ? "" : "value must be non-negative integer";
         };
}
ValueCheck number()
{
  return [](const std::string & s) {double v; return parse_double(s, v) ? "" : invalid("float", s);};
}
ValueCheck positive_float()
{
  return [](const std::string & s) {
           double v;
           // "nan" parses but is refused here, as it does not compare greater than 0.
           return parse_double(s, v) && v > 0 ? "" : invalid("positive_float", s);
         };
}
}  // namespace check

// ---- Args ----

bool Args::flag(const std::string & dest) const {return values_.count(dest) != 0;}
bool Args::has(const std::string & dest) const {return values_.count(dest) != 0;}

// If several values were stored, the last one counts.
std::string Args::get(const std::string & dest, const std::string & fallback) const
{
  auto it = values_.find(dest);
  return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

const std::vector<std::string> & Args::all(const std::string & dest) const
{
  // Static, so that the reference returned for an absent dest stays valid after the call.
  static const std::vector<std::string> none;
  auto it = values_.find(dest);
  return it == values_.end() ? none : it->second;
}

// Text that does not parse gives the fallback rather than an error; bad input is meant to be
// caught earlier, by the option's check.
long Args::integer(const std::string & dest, long fallback) const
{
  long v;
  return parse_long(get(dest), v) ? v : fallback;
}

double Args::number(const std::string & dest, double fallback) const
{
  double v;
  return parse_double(get(dest), v) ? v : fallback;
}

// ---- Parser ----

Parser::Parser(std::string prog, std::string description)
: prog_(std::move(prog)), description_(std::move(description))
{
  // Registered by the constructor, so subcommands have it too and it leads their option lists.
  // parse_into recognises it by its dest, "help".
  flag({"-h", "--help"}, "show this help message and exit");
}

Parser & Parser::flag(std::vector<std::string> flags, std::string help, std::string dest)
{
  // The "\x01" metavar marks an option without a value. Empty text can't do that, because it asks
  // option for a placeholder made from the dest.
  return option(std::move(flags), std::move(help), "\x01", nullptr, {}, std::move(dest));
}

Parser & Parser::option(std::vector<std::string> flags, std::string help, std::string metavar,
  ValueCheck check, std::vector<std::string> choices, std::string dest)
{
  Action a;
  a.takes_value = metavar != "\x01";
  // The dest comes from the first long flag, or the first flag if none is long: {"-n", "--no-arr"}
  // gives "no_arr". The getters have to be called with this name.
  if (dest.empty()) {
    dest = flags.front();
    for (const auto & f : flags) {
      if (f.compare(0, 2, "--") == 0) {
        dest = f;
        break;
      }
    }
    dest = dest.substr(dest.find_first_not_of('-'));
    std::replace(dest.begin(), dest.end(), '-', '_');
  }
  a.dest = dest;
  a.flags = std::move(flags);
  a.help = std::move(help);
  if (a.takes_value) {
    // Choices replace any metavar given: a and b show as "{a,b}".
    if (!choices.empty()) {
      metavar = "{";
      for (size_t i = 0; i < choices.size(); ++i) {
        metavar += (i ? "," : "") + choices[i];
      }
      metavar += "}";
    }
    a.metavar = metavar.empty() ? upper(dest) : metavar;
  }
  a.check = std::move(check);
  a.choices = std::move(choices);
  options_.push_back(std::move(a));
  return *this;
}

// An option taking one or more values. Repeating it replaces the earlier list.
Parser & Parser::option_list(std::vector<std::string> flags, std::string help)
{
  option(std::move(flags), std::move(help));
  options_.back().nargs = "+";
  return *this;
}

// Empty nargs means exactly one value, "?" at most one and "+" at least one. Values are handed out
// in the order of these calls.
Parser & Parser::positional(std::string name, std::string help, std::string nargs)
{
  Action a;
  a.dest = a.metavar = std::move(name);
  a.help = std::move(help);
  a.nargs = std::move(nargs);
  a.takes_value = true;
  positionals_.push_back(std::move(a));
  return *this;
}

Parser & Parser::command(const std::string & name, const std::string & description)
{
  if (commands_metavar_.empty()) {
    commands_metavar_ = "Call `" + prog_ + " <command> -h` for more detailed usage.";
  }
  // The parser is held by pointer, so the returned reference stays good when later commands grow
  // or sort the vector.
  auto sub = std::make_unique<Parser>(prog_ + " " + name, description);
  Parser & ref = *sub;
  commands_.emplace_back(name, std::move(sub));
  std::sort(commands_.begin(), commands_.end(),
    [](const auto & a, const auto & b) {return a.first < b.first;});
  return ref;
}

std::string Parser::value_part(const Action & a)
{
  return a.nargs == "+" ? a.metavar + " [" + a.metavar + " ...]" : a.metavar;
}

// The left column of the help: each flag with its placeholder, as in "-n N, --times N".
std::string Parser::invocation(const Action & a)
{
  if (a.flags.empty()) {
    return a.metavar;
  }
  std::string out;
  for (size_t i = 0; i < a.flags.size(); ++i) {
    out += (i ? ", " : "") + a.flags[i] + (a.takes_value ? " " + value_part(a) : "");
  }
  return out;
}

// The short form for the usage line shows the first flag only, as in "[-n N]". Brackets mark what
// may be left out.
std::string Parser::usage_part(const Action & a)
{
  if (!a.flags.empty()) {
    return "[" + a.flags.front() + (a.takes_value ? " " + value_part(a) : "") + "]";
  }
  if (a.nargs == "?") {
    return "[" + a.metavar + "]";
  }
  if (a.nargs == "+") {
    return a.metavar + " [" + a.metavar + " ...]";
  }
  return a.metavar;
}

std::string Parser::usage() const
{
  std::vector<std::string> opt_parts, pos_parts;
  for (const auto & a : options_) {
    opt_parts.push_back(usage_part(a));
  }
  for (const auto & a : positionals_) {
    pos_parts.push_back(usage_part(a));
  }
  if (!commands_.empty()) {
    pos_parts.push_back(commands_metavar_ + " ...");
  }
  const std::string prefix = "usage: ";
  std::string all = prog_;
  for (const auto & p : opt_parts) {
    all += " " + p;
  }
  for (const auto & p : pos_parts) {
    all += " " + p;
  }
  const size_t width = text_width();
  if (prefix.size() + all.size() <= width) {
    return prefix + all + "\n";
  }
  // argparse's wrapping: options, then positionals, aligned after the program name.
  const std::string indent(prefix.size() + prog_.size() + 1, ' ');
  // Packs parts into lines no wider than width. len starts one short because each part is counted
  // with a space before it, which the first on a line does not have. For "ros2 topic" the indent
  // is 7 + 10 + 1 = 18; on the first line len goes from 6 to 17 once the name is in, the same 17 a
  // wrapped line starts from.
  auto lines_of = [&](const std::vector<std::string> & parts, bool first) {
      std::vector<std::string> lines;
      std::vector<std::string> line;
      size_t len = (first ? prefix.size() : indent.size()) - 1;
      for (const auto & part : parts) {
        if (len + 1 + part.size() > width && !line.empty()) {
          std::string l;
          for (const auto & w : line) {
            l += (l.empty() ? "" : " ") + w;
          }
          lines.push_back(indent + l);
          line.clear();
          len = indent.size() - 1;
        }
        line.push_back(part);
        len += part.size() + 1;
      }
      if (!line.empty()) {
        std::string l;
        for (const auto & w : line) {
          l += (l.empty() ? "" : " ") + w;
        }
        lines.push_back(indent + l);
      }
      // The first line follows "usage: " and begins with the program name, so it loses the indent.
      if (first && !lines.empty()) {
        lines[0] = lines[0].substr(indent.size());
      }
      return lines;
    };
  std::vector<std::string> parts{prog_};
  parts.insert(parts.end(), opt_parts.begin(), opt_parts.end());
  auto lines = lines_of(parts, true);
  for (const auto & l : lines_of(pos_parts, false)) {
    lines.push_back(l);
  }
  std::string out = prefix;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += (i ? "\n" : "") + lines[i];
  }
  return out + "\n";
}

std::string Parser::help() const
{
  const size_t width = text_width();
  size_t longest = 0;
  for (const auto * group : {&positionals_, &options_}) {
    for (const auto & a : *group) {
      // The 2 is the indent that item puts before each entry.
      longest = std::max(longest, invocation(a).size() + 2);
    }
  }
  // Help text starts two columns after the longest entry, but no later than column 24. With only
  // "-h, --help" that is 10 + 2 + 2 = 14.
  const size_t help_at = std::min<size_t>(longest + 2, 24);
  auto item = [&](const std::string & inv, const std::string & text) {
      std::string out = "  " + inv;
      const auto lines = wrap(text, std::max<size_t>(width - help_at, 11));
      if (lines.empty()) {
        return out + "\n";
      }
      // An entry needs two spaces before its text; with the column at 24, one over 20 characters
      // puts the text on the next line.
      if (out.size() + 2 <= help_at) {
        out += std::string(help_at - out.size(), ' ');
      } else {
        out += "\n" + std::string(help_at, ' ');
      }
      for (size_t i = 0; i < lines.size(); ++i) {
        out += (i ? "\n" + std::string(help_at, ' ') : "") + lines[i];
      }
      return out + "\n";
    };
  std::string out = usage() + "\n";
  if (!description_.empty()) {
    out += description_ + "\n\n";
  }
  if (!positionals_.empty()) {
    out += "positional arguments:\n";
    for (const auto & a : positionals_) {
      out += item(invocation(a), a.help);
    }
    out += "\n";
  }
  out += "options:\n";
  for (const auto & a : options_) {
    out += item(invocation(a), a.help);
  }
  if (!commands_.empty()) {
    out += "\nCommands:\n";
    size_t name_width = 0;
    for (const auto & c : commands_) {
      name_width = std::max(name_width, c.first.size());
    }
    for (const auto & c : commands_) {
      out += "  " + c.first + std::string(name_width - c.first.size(), ' ') + "  " +
        c.second->description_ + "\n";
    }
    out += "\n  " + commands_metavar_ + "\n";
  }
  return out;
}

// Follows command names down the tree, so the path of a parsed Args leads to the chosen command's
// parser. A name not found at its level is skipped.
const Parser & Parser::at(const std::vector<std::string> & path) const
{
  const Parser * p = this;
  for (const auto & name : path) {
    for (const auto & c : p->commands_) {
      if (c.first == name) {
        p = c.second.get();
        break;
      }
    }
  }
  return *p;
}

// Throws with exit code 2, as argparse does, and so does not return; callers carry on below it as
// if the bad case were gone.
void Parser::error(const std::string & message) const
{
  throw CliExit{2, "", usage() + prog_ + ": error: " + message + "\n"};
}

const Parser::Action * Parser::find_option(const std::string & token) const
{
  // Exact matches are tried over all options first, so a flag that is also the start of a longer
  // one can still be given.
  for (const auto & a : options_) {
    if (std::find(a.flags.begin(), a.flags.end(), token) != a.flags.end()) {
      return &a;
    }
  }
  if (token.compare(0, 2, "--") != 0) {
    return nullptr;
  }
  // A unique prefix of a long option stands for it, as in argparse.
  std::vector<const Action *> found;
  std::vector<std::string> names;
  for (const auto & a : options_) {
    for (const auto & f : a.flags) {
      if (f.compare(0, 2, "--") == 0 && f.compare(0, token.size(), token) == 0) {
        found.push_back(&a);
        names.push_back(f);
      }
    }
  }
  // "--no" with both "--no-arr" and "--no-str" defined ends here, while "--no-a" finds just one.
  if (found.size() > 1) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
      list += (i ? ", " : "") + names[i];
    }
    error("ambiguous option: " + token + " could match " + list);
  }
  return found.empty() ? nullptr : found.front();
}

// Returns the value unchanged if it passes, else throws through error. The message names the
// argument by all its flags, as "-n/--times", or by its metavar if it is positional.
std::string Parser::value_of(const Action & a, const std::string & value) const
{
  std::string name;
  for (size_t i = 0; i < a.flags.size(); ++i) {
    name += (i ? "/" : "") + a.flags[i];
  }
  if (name.empty()) {
    name = a.metavar;
  }
  if (a.check) {
    const std::string bad = a.check(value);
    if (!bad.empty()) {
      error("argument " + name + ": " + bad);
    }
  }
  if (!a.choices.empty() &&
    std::find(a.choices.begin(), a.choices.end(), value) == a.choices.end())
  {
    error("argument " + name + ": invalid choice: " + python_string(value) + " (choose from " +
      quoted_list(a.choices) + ")");
  }
  return value;
}

Args Parser::parse(const std::vector<std::string> & argv) const
{
  Args out;
  parse_into(argv, 0, out);
  // Unknown arguments are gathered under this key during the walk and reported together at the
  // end, so a missing required argument is reported first. The space in the key keeps it apart
  // from ordinary dest names.
  const auto & extra = out.all(" unrecognized");
  if (!extra.empty()) {
    std::string list;
    for (size_t i = 0; i < extra.size(); ++i) {
      list += (i ? " " : "") + extra[i];
    }
    error("unrecognized arguments: " + list);
  }
  return out;
}

// Works from index at to the end in two passes: options are stored as they come while plain words
// are collected, then the words are shared out among the positionals. A parser with commands but
// no command word leaves path as it was.
void Parser::parse_into(const std::vector<std::string> & argv, size_t at, Args & out) const
{
  // "-5" is read as a value unless this parser has a flag that itself looks like a negative
  // number.
  const bool negative_like_options = std::any_of(options_.begin(), options_.end(),
      [](const Action & a) {
        return std::any_of(a.flags.begin(), a.flags.end(), negative_number);
      });
  auto is_option = [&](const std::string & token) {
      if (token.size() < 2 || token[0] != '-') {
        return false;
      }
      return !(negative_number(token) && !negative_like_options);
    };
  std::vector<std::string> positional_values;
  bool options_done = false;
  for (size_t i = at; i < argv.size(); ++i) {
    const std::string & token = argv[i];
    // Only the first "--" is dropped; what follows is plain words, even if it starts with a dash.
    if (!options_done && token == "--") {
      options_done = true;
      continue;
    }
    if (options_done || !is_option(token)) {
      // A word is taken as a command only once this parser's positionals have their values. The
      // command's parser then reads the rest of argv, so its options must come after its name.
      if (!commands_.empty() && positional_values.size() == positionals_.size()) {
        for (const auto & c : commands_) {
          if (c.first == token) {
            out.path.push_back(token);
            c.second->parse_into(argv, i + 1, out);
            return;
          }
        }
        std::vector<std::string> names;
        for (const auto & c : commands_) {
          names.push_back(c.first);
        }
        error("argument " + commands_metavar_ + ": invalid choice: " + python_string(token) +
          " (choose from " + quoted_list(names) + ")");
      }
      positional_values.push_back(token);
      continue;
    }
    std::string name = token, inline_value;
    bool has_inline = false;
    const size_t eq = token.find('=');
    // Splits at the first "=", so "--field=a=b" gives the value "a=b". Short flags are not split.
    if (token.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = token.substr(0, eq);
      inline_value = token.substr(eq + 1);
      has_inline = true;
    }
    const Action * a = find_option(name);
    if (!a) {
      // Whether an unknown option takes a value can't be told, so the next word is read on its
      // own.
      out.values_[" unrecognized"].push_back(token);
      continue;
    }
    // Help wins over arguments still missing, since those are checked after the loop.
    if (a->dest == "help") {
      throw CliExit{0, help(), ""};
    }
    std::string flags;
    for (size_t k = 0; k < a->flags.size(); ++k) {
      flags += (k ? "/" : "") + a->flags[k];
    }
    if (!a->takes_value) {
      if (has_inline) {
        error("argument " + flags + ": ignored explicit argument '" + inline_value + "'");
      }
      out.values_[a->dest].push_back("1");
      continue;
    }
    // Written as "--name=value", such an option takes that one value and goes on to the
    // single-value store below.
    if (a->nargs == "+" && !has_inline) {
      // Greedy, as argparse: every value up to the next option.
      auto & values = out.values_[a->dest];
      values.clear();
      // A positional right after the list would be swallowed as well; "--" or another option ends
      // it.
      while (i + 1 < argv.size() && argv[i + 1] != "--" && !is_option(argv[i + 1])) {
        values.push_back(value_of(*a, argv[++i]));
      }
      if (values.empty()) {
        error("argument " + flags + ": expected at least one argument");
      }
      continue;
    }
    if (!has_inline) {
      // A negative number may follow as the value, but "--" and anything that looks like an option
      // may not.
      if (i + 1 >= argv.size() || is_option(argv[i + 1])) {
        error("argument " + flags + ": expected one argument");
      }
      inline_value = argv[++i];
    }
    // Assigned, not appended, so the last use of a repeated option wins.
    out.values_[a->dest] = {value_of(*a, inline_value)};
  }
  // Positionals in order; one of nargs "+" takes what the later ones leave.
  size_t required_after = 0;
  std::vector<std::string> missing;
  size_t next = 0;
  for (size_t k = 0; k < positionals_.size(); ++k) {
    const Action & p = positionals_[k];
    required_after = 0;
    for (size_t j = k + 1; j < positionals_.size(); ++j) {
      // Only positionals needing exactly one value are held back for; later "?" and "+" ones
      // reserve nothing.
      required_after += positionals_[j].nargs.empty() ? 1 : 0;
    }
    const size_t left = positional_values.size() - next;
    if (p.nargs == "+") {
      if (left <= required_after) {
        missing.push_back(p.metavar);
        continue;
      }
      // With a "+" positional followed by a plain one, the words a b c give left = 3 and
      // required_after = 1, so it takes a and b and leaves c.
      const size_t take = left - required_after;
      for (size_t j = 0; j < take; ++j) {
        out.values_[p.dest].push_back(value_of(p, positional_values[next++]));
      }
    } else if (p.nargs == "?") {
      // An optional positional gets a word only if enough remain for the required ones after it;
      // otherwise its dest stays unset and the getters use their fallback.
      if (left > required_after) {
        out.values_[p.dest] = {value_of(p, positional_values[next++])};
      }
    } else if (left == 0) {
      missing.push_back(p.metavar);
    } else {
      out.values_[p.dest] = {value_of(p, positional_values[next++])};
    }
  }
  if (!missing.empty()) {
    std::string list;
    for (size_t k = 0; k < missing.size(); ++k) {
      list += (k ? ", " : "") + missing[k];
    }
    error("the following arguments are required: " + list);
  }
  // Words that no positional took are reported by parse along with the unknown options.
  for (; next < positional_values.size(); ++next) {
    out.values_[" unrecognized"].push_back(positional_values[next]);
  }
}

}  // namespace korva_ros2_tools
