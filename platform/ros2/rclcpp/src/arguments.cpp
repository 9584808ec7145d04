// The ROS command line, parsed as rcl parses it. The grammar is rcl's recursive descent over its
// remapping lexer, kept in the same shape so that what is accepted, what is refused and the
// error texts stay the same; rcl's texts end in ", at <file>:<line>", which ours leave out.
#include "rclcpp/detail/arguments.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "rclcpp/detail/resolve_parameter_overrides.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"
#include "rcutils/logging.h"
#include "rcutils/logging_macros.h"

namespace rclcpp
{
namespace detail
{
namespace
{

// ---- lexer ----

enum Lexeme
{
  // kBr1 to kBr9 must stay consecutive, because analyze() computes them from the digit and
  // replacement_token() tests them as a range. The numbers also appear in the error texts of
  // expect().
  kNone = 0, kEof = 1, kTildeSlash = 2, kUrlService = 3, kUrlTopic = 4, kColon = 5, kNode = 6,
  kNs = 7, kSeparator = 8, kBr1 = 9, kBr9 = 17, kToken = 18, kForwardSlash = 19, kWildOne = 20,
  kWildMulti = 21, kDot = 22,
};

// Compares plain ASCII ranges, so the result does not depend on the locale as std::isalnum would.
bool alnum(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool alpha(char c) {return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');}

// A lexeme that does not fit also takes the character it failed on (unless that is the end).
size_t none_length(const char * t, size_t i) {return t[i] ? i + 1 : i;}

// End of a token: alphanumerics with single underscores between them.
size_t token_end(const char * t, size_t i, bool after_underscore)
{
  // Stops before a second underscore in a row: "foo__bar" ends after "foo_", at index 4, and the
  // rest, "_bar", becomes a token of its own. The grammar allows no two adjacent tokens in a topic
  // name, so such a name is refused.
  while (true) {
    if (alnum(t[i])) {
      ++i;
      after_underscore = false;
    } else if (t[i] == '_' && !after_underscore) {
      ++i;
      after_underscore = true;
    } else {
      return i;
    }
  }
}

// Classifies the lexeme at the start of t and returns it with its length. Only the end of the text
// has length 0, so accepting any other lexeme moves the reader forward.
std::pair<Lexeme, size_t> analyze(const char * t)
{
  switch (t[0]) {
    case '\0': return {kEof, 0};
    case '/': return {kForwardSlash, 1};
    case '.': return {kDot, 1};
    case '\\':
      if (t[1] >= '1' && t[1] <= '9') {
        // A backslash and a digit form a backreference: for "\3" the offset is 2, giving 11, the
        // third of the kBr values.
        return {static_cast<Lexeme>(kBr1 + (t[1] - '1')), 2};
      }
      return {kNone, none_length(t, 1)};
    case '~':
      return t[1] == '/' ? std::pair<Lexeme, size_t>{kTildeSlash, 2} :
             std::pair<Lexeme, size_t>{kNone, none_length(t, 1)};
    case '*': return t[1] == '*' ? std::pair<Lexeme, size_t>{kWildMulti, 2} :
             std::pair<Lexeme, size_t>{kWildOne, 1};
    case ':': return t[1] == '=' ? std::pair<Lexeme, size_t>{kSeparator, 2} :
             std::pair<Lexeme, size_t>{kColon, 1};
    case '_':
      // A single leading underscore may start a token. It is passed on as already seen, so that a
      // second one cannot follow directly.
      if (t[1] != '_') {
        return {kToken, token_end(t, 1, true)};
      }
      // "__ns", "__node", "__name"
      if (t[2] != 'n') {
        return {kNone, none_length(t, 2)};
      }
      if (t[3] == 's') {
        return {kNs, 4};
      }
      if ((t[3] != 'o' && t[3] != 'a')) {
        return {kNone, none_length(t, 3)};
      }
      // After "__no" a 'd' is needed and after "__na" an 'm'; "__node" and "__name" both end up as
      // kNode.
      if (t[4] != (t[3] == 'o' ? 'd' : 'm')) {
        return {kNone, none_length(t, 4)};
      }
      return t[5] == 'e' ? std::pair<Lexeme, size_t>{kNode, 6} :
             std::pair<Lexeme, size_t>{kNone, none_length(t, 5)};
    default: break;
  }
  // The URL schemes have to be tested before tokens, or "rostopic" would be read as an ordinary
  // token followed by a colon.
  if (std::strncmp(t, "rostopic://", 11) == 0) {
    return {kUrlTopic, 11};
  }
  if (std::strncmp(t, "rosservice://", 13) == 0) {
    return {kUrlService, 13};
  }
  if (alpha(t[0])) {
    return {kToken, token_end(t, 1, false)};
  }
  // Whatever is left, such as a leading digit or a dash, fits no lexeme and is consumed as one
  // character.
  return {kNone, 1};
}

// ---- parser ----

enum Ret { kOk, kError, kWrongLexeme, kInvalidRemapRule, kInvalidParamRule, kInvalidLogLevelRule };

std::string format(const char * fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char * fmt, ...)
{
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts the text at 1023 characters plus the terminator, so a long message is shortened
  // and does not overflow.
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

// rcl's error state: the last message set, until reset.
class ErrorState
{
public:
  void set(std::string message) {message_ = std::move(message);}
  void reset() {message_.reset();}
  // Some refusals set no message, for example replacement_token() when the replacement is empty,
  // so this fallback text can reach the user.
  std::string str() const {return message_ ? *message_ : "error not set";}

private:
  std::optional<std::string> message_;
};

// Two lexemes of lookahead over one argument.
class Lookahead
{
public:
  // Keeps references to both arguments, so the text and the error state must outlive the object.
  Lookahead(const std::string & text, ErrorState & error)
  : text_(text), error_(error) {}

  const char * text() const {return text_.c_str() + idx_;}

  // Slot 0 caches the lexeme at idx_ and is analyzed again only once idx_ has reached its end. At
  // the end of the text the length is 0, so each call simply finds kEof again.
  Lexeme peek()
  {
    if (idx_ >= end_[0]) {
      auto [lexeme, length] = analyze(text());
      type_[0] = lexeme;
      start_[0] = idx_;
      end_[0] = idx_ + length;
    }
    return type_[0];
  }

  // Callers use this once, on a fresh Lookahead before any accept(); the second slot is refreshed
  // only when idx_ has reached its end.
  std::pair<Lexeme, Lexeme> peek2()
  {
    const Lexeme first = peek();
    // Nothing meaningful follows a lexeme that fits nothing or the end of the text, so the first
    // result is returned twice.
    if (first == kNone || first == kEof) {
      return {first, first};
    }
    if (idx_ >= end_[1]) {
      auto [lexeme, length] = analyze(text_.c_str() + end_[0]);
      type_[1] = lexeme;
      start_[1] = end_[0];
      end_[1] = start_[1] + length;
    }
    return {first, type_[1]};
  }

  // Consumes the lexeme that peek() found, so a peek() must come first. At the end of the text it
  // succeeds without moving, which lets kEof be expected more than once.
  Ret accept(std::string * lexeme_text = nullptr)
  {
    if (type_[0] == kEof) {
      if (lexeme_text) {
        lexeme_text->clear();
      }
      return kOk;
    }
    if (idx_ >= end_[0]) {
      error_.set("no lexeme to accept");
      return kError;
    }
    if (lexeme_text) {
      *lexeme_text = text_.substr(start_[0], end_[0] - start_[0]);
    }
    // Step past the lexeme and shift the second slot into the first. If the second was not filled,
    // its end is not beyond idx_, so the next peek() analyzes afresh.
    idx_ = end_[0];
    start_[0] = start_[1];
    end_[0] = end_[1];
    type_[0] = type_[1];
    return kOk;
  }

  // On a mismatch the position stays put and kWrongLexeme is returned, so a caller can try
  // something else or turn it into the error for its kind of rule.
  Ret expect(Lexeme type, std::string * lexeme_text = nullptr)
  {
    const Lexeme lexeme = peek();
    if (type != lexeme) {
      if (lexeme == kNone || lexeme == kEof) {
        error_.set(format(
            "Expected lexeme type (%d) not found, search ended at index %zu", type, idx_));
      } else {
        error_.set(format("Expected lexeme type %d, got %d at index %zu", type, lexeme, idx_));
      }
      return kWrongLexeme;
    }
    return accept(lexeme_text);
  }

  size_t index() const {return idx_;}
  std::string since(size_t start) const {return text_.substr(start, idx_ - start);}

private:
  const std::string & text_;
  ErrorState & error_;
  size_t idx_ = 0;
  size_t start_[2] = {0, 0};
  size_t end_[2] = {0, 0};
  Lexeme type_[2] = {kNone, kNone};
};

class Parser
{
public:
  ErrorState error;

  // Parses an optional node prefix, then one of three rule kinds, then requires the end of the
  // text. For "talker:chatter:=/news" the node is "talker", the match "chatter" and the
  // replacement "/news". On failure the rule may be half filled, and callers discard it.
  Ret remap_rule(const std::string & arg, RemapRule & rule)
  {
    rule = RemapRule{};
    Lookahead lex(arg, error);
    auto [l1, l2] = lex.peek2();
    // The second lexeme decides: in "talker:chatter:=x" it is a colon, while in "chatter:=x" it is
    // the whole ":=", so "chatter" is not mistaken for a node name.
    if (l1 == kToken && l2 == kColon) {
      Ret ret = nodename_prefix(lex, rule.node_name);
      if (ret != kOk) {
        return ret == kWrongLexeme ? kInvalidRemapRule : ret;
      }
    }
    const Lexeme kind = lex.peek();
    Ret ret;
    if (kind == kNode) {
      ret = nodename_replacement(lex, rule);
    } else if (kind == kNs) {
      ret = namespace_replacement(lex, rule);
    } else {
      ret = name_remap(lex, rule);
    }
    if (ret != kOk) {
      return ret;
    }
    // The namespace branch has already checked for the end; doing it again is harmless because
    // accepting kEof does not move.
    ret = lex.expect(kEof);
    return ret == kWrongLexeme ? kInvalidRemapRule : ret;
  }

  // Checks the rule without storing anything; parse_arguments() keeps the original text. For
  // "talker:gains.p:=2" the node is "talker", the name "gains.p" and the value "2".
  Ret param_rule(const std::string & arg)
  {
    Lookahead lex(arg, error);
    auto [l1, l2] = lex.peek2();
    // Without a prefix the rule is for every node; here the text only has to be non-empty to pass
    // the check below.
    std::optional<std::string> node = std::string("/**");
    if (l1 == kToken && l2 == kColon) {
      Ret ret = nodename_prefix(lex, node);
      if (ret != kOk) {
        return ret == kWrongLexeme ? kInvalidParamRule : ret;
      }
    }
    std::string name;
    Ret ret = param_name(lex, name);
    if (ret != kOk) {
      return ret == kWrongLexeme ? kInvalidParamRule : ret;
    }
    if (lex.expect(kSeparator) == kWrongLexeme) {
      return kInvalidParamRule;
    }
    // Everything after ":=" is the value. It goes to the parameter parser and not through the
    // lexer, so it may contain characters that fit no lexeme.
    const std::string value = lex.text();
    if (value.empty() || node->empty() || name.empty()) {
      return kInvalidParamRule;
    }
    try {
      // Called only to see whether it throws; the parsed value is dropped.
      parse_parameter_value(value);
    } catch (const std::exception & e) {
      error.set(e.what());
      return kInvalidParamRule;
    }
    return kOk;
  }

  // Accepts "rcl:=debug" for one logger or "debug" for the default level. Both forms first go
  // through log_level_name(), and its failure is what selects the second form.
  Ret log_level(const std::string & arg, Arguments & out)
  {
    Lookahead lex(arg, error);
    std::string logger;
    Ret ret = log_level_name(lex, logger);
    int level = 0;
    rcutils_ret_t severity_ret = RCUTILS_RET_OK;
    if (ret == kOk) {
      if (logger.empty()) {
        error.set("Argument has an invalid logger item that name is empty");
        return kInvalidLogLevelRule;
      }
      if (lex.expect(kSeparator) == kWrongLexeme) {
        return kInvalidLogLevelRule;
      }
      const size_t level_start = lex.index();
      if (lex.expect(kToken) == kWrongLexeme) {
        return kInvalidLogLevelRule;
      }
      // With the end confirmed here, the text from level_start on is exactly the level word, so it
      // can be passed on as a C string.
      if (lex.expect(kEof) != kOk) {
        return kInvalidLogLevelRule;
      }
      severity_ret = rcutils_logging_severity_level_from_string(
        arg.c_str() + level_start, rcutils_get_default_allocator(), &level);
      if (severity_ret == RCUTILS_RET_OK) {
        set_logger_level(out, logger, level);
      }
    } else {
      // No logger name was found, so the whole argument has to be a level. Success replaces the
      // failed result in ret with kOk.
      severity_ret = rcutils_logging_severity_level_from_string(
        arg.c_str(), rcutils_get_default_allocator(), &level);
      if (severity_ret == RCUTILS_RET_OK) {
        out.default_log_level = level;
        ret = kOk;
      }
    }
    if (severity_ret != RCUTILS_RET_OK) {
      error.set("Argument does not use a valid severity level");
      ret = kError;
    }
    return ret;
  }

private:
  static void set_logger_level(Arguments & out, const std::string & logger, int level)
  {
    // A logger named twice keeps its place in the list and takes the later level.
    for (auto & setting : out.logger_levels) {
      if (setting.first == logger) {
        setting.second = level;
        return;
      }
    }
    out.logger_levels.emplace_back(logger, level);
  }

  Ret nodename_prefix(Lookahead & lex, std::optional<std::string> & node_name)
  {
    std::string token;
    Ret ret = lex.expect(kToken, &token);
    if (ret != kOk) {
      return ret;
    }
    ret = lex.expect(kColon);
    if (ret != kOk) {
      return ret;
    }
    node_name = token;
    return kOk;
  }

  // Handles "__node:=name" and "__name:=name". The new name must be a single token, so one with a
  // slash is refused by the end check in remap_rule().
  Ret nodename_replacement(Lookahead & lex, RemapRule & rule)
  {
    if (lex.expect(kNode) == kWrongLexeme || lex.expect(kSeparator) == kWrongLexeme) {
      return kInvalidRemapRule;
    }
    std::string name;
    Ret ret = lex.expect(kToken, &name);
    if (ret == kWrongLexeme) {
      RCUTILS_LOG_WARN_NAMED("rcl", "Node name not remapped to invalid name: '%s'", lex.text());
      return kInvalidRemapRule;
    }
    if (ret != kOk) {
      return ret;
    }
    rule.replacement = name;
    rule.type = kNodeNameRemap;
    return kOk;
  }

  Ret namespace_replacement(Lookahead & lex, RemapRule & rule)
  {
    if (lex.expect(kNs) == kWrongLexeme || lex.expect(kSeparator) == kWrongLexeme) {
      return kInvalidRemapRule;
    }
    const size_t start = lex.index();
    // Copied before parsing, because the position moves on and the warnings should show the whole
    // text that was found.
    const std::string found = lex.text();
    Ret ret = fully_qualified_namespace(lex);
    if (ret != kOk) {
      if (ret == kInvalidRemapRule) {
        RCUTILS_LOG_WARN_NAMED(
          "rcl", "Namespace not remapped to a fully qualified name (found: %s)", found.c_str());
      }
      return ret;
    }
    // Checked here as well as in remap_rule() so that leftovers, as in "__ns:=/a//b", produce the
    // warning below.
    ret = lex.expect(kEof);
    if (ret != kOk) {
      RCUTILS_LOG_WARN_NAMED(
        "rcl", "Namespace not remapped to a fully qualified name (found: %s)", found.c_str());
      return ret;
    }
    rule.replacement = lex.since(start);
    rule.type = kNamespaceRemap;
    return kOk;
  }

  Ret fully_qualified_namespace(Lookahead & lex)
  {
    if (lex.expect(kForwardSlash) == kWrongLexeme) {
      return kInvalidRemapRule;
    }
    // tokens and slashes; a trailing slash is allowed
    while (true) {
      // A missing token or slash is the normal end of the loop, so the message that expect() set
      // is cleared. A lone "/" is accepted this way too.
      if (lex.expect(kToken) == kWrongLexeme) {
        error.reset();
        break;
      }
      if (lex.expect(kForwardSlash) == kWrongLexeme) {
        error.reset();
        break;
      }
    }
    return kOk;
  }

  Ret name_remap(Lookahead & lex, RemapRule & rule)
  {
    // rostopic:// or rosservice:// limit the rule to one kind of name
    const Lexeme url = lex.peek();
    // Without a scheme both type bits are set, and the rule can later match topics and services
    // alike.
    Ret ret = kOk;
    if (url == kUrlService) {
      rule.type = kServiceRemap;
      ret = lex.accept();
    } else if (url == kUrlTopic) {
      rule.type = kTopicRemap;
      ret = lex.accept();
    } else {
      rule.type = kTopicRemap | kServiceRemap;
    }
    if (ret != kOk) {
      return ret;
    }
    ret = resource_match(lex, rule.match);
    if (ret != kOk) {
      return ret == kWrongLexeme ? kInvalidRemapRule : ret;
    }
    if (lex.expect(kSeparator) == kWrongLexeme) {
      return kInvalidRemapRule;
    }
    return replacement_name(lex, rule.replacement);
  }

  // Wildcards are recognised only to be refused with their own message; kError, unlike
  // kWrongLexeme, is passed up unchanged.
  Ret match_token(Lookahead & lex)
  {
    const Lexeme lexeme = lex.peek();
    if (lexeme == kToken) {
      return lex.accept();
    }
    if (lexeme == kWildOne) {
      error.set("Wildcard '*' is not implemented");
      return kError;
    }
    if (lexeme == kWildMulti) {
      error.set("Wildcard '**' is not implemented");
      return kError;
    }
    error.set("Expecting token or wildcard");
    return kWrongLexeme;
  }

  // Reads tokens separated by slashes up to ":=", with an optional leading "/" or "~/". The text
  // is stored as written, because it can only be expanded once the node is known, in
  // first_match(). Reaching the end without ":=" fails at the expected slash.
  Ret resource_match(Lookahead & lex, std::string & match)
  {
    const size_t start = lex.index();
    Lexeme lexeme = lex.peek();
    if (lexeme == kTildeSlash || lexeme == kForwardSlash) {
      Ret ret = lex.accept();
      if (ret != kOk) {
        return ret;
      }
    }
    Ret ret = match_token(lex);
    if (ret != kOk) {
      return ret;
    }
    while (lex.peek() != kSeparator) {
      if (lex.expect(kForwardSlash) == kWrongLexeme) {
        return kInvalidRemapRule;
      }
      ret = match_token(lex);
      if (ret != kOk) {
        return ret;
      }
    }
    match = lex.since(start);
    return kOk;
  }

  Ret replacement_token(Lookahead & lex)
  {
    const Lexeme lexeme = lex.peek();
    if (lexeme >= kBr1 && lexeme <= kBr9) {
      error.set("Backreferences are not implemented");
      return kError;
    }
    if (lexeme == kToken) {
      return lex.accept();
    }
    return kInvalidRemapRule;
  }

  // Same shape as resource_match(), but it runs to the end of the text instead of to ":=".
  Ret replacement_name(Lookahead & lex, std::string & replacement)
  {
    const size_t start = lex.index();
    const Lexeme lexeme = lex.peek();
    if (lexeme == kTildeSlash || lexeme == kForwardSlash) {
      Ret ret = lex.accept();
      if (ret != kOk) {
        return ret;
      }
    }
    Ret ret = replacement_token(lex);
    if (ret != kOk) {
      return ret;
    }
    while (lex.peek() != kEof) {
      if (lex.expect(kForwardSlash) == kWrongLexeme) {
        return kInvalidRemapRule;
      }
      ret = replacement_token(lex);
      if (ret != kOk) {
        return ret;
      }
    }
    replacement = lex.since(start);
    return kOk;
  }

  Ret param_name_token(Lookahead & lex)
  {
    Lexeme lexeme = lex.peek();
    if (lexeme != kToken && lexeme != kForwardSlash) {
      return match_token(lex);  // the same refusals as a match token
    }
    // Takes tokens and slashes in any order as one piece, so "a/b.c" is the piece "a/b", a dot and
    // the piece "c".
    do {
      Ret ret = lex.accept();
      if (ret != kOk) {
        return ret;
      }
      lexeme = lex.peek();
    } while (lexeme == kToken || lexeme == kForwardSlash);
    return kOk;
  }

  // token ( '.' token )*
  Ret param_name(Lookahead & lex, std::string & name)
  {
    const size_t start = lex.index();
    Ret ret = param_name_token(lex);
    if (ret != kOk) {
      return ret;
    }
    while (lex.peek() != kSeparator) {
      if (lex.expect(kDot) == kWrongLexeme) {
        return kInvalidRemapRule;
      }
      ret = param_name_token(lex);
      if (ret != kOk) {
        return ret;
      }
    }
    name = lex.since(start);
    return kOk;
  }

  // Everything up to ":=" names the logger; no ":=" means there is no logger name.
  Ret log_level_name(Lookahead & lex, std::string & name)
  {
    const size_t start = lex.index();
    Lexeme lexeme = lex.peek();
    while (lexeme != kSeparator) {
      // Expecting the type just peeked accepts any lexeme, even one that fits nothing. That is how
      // "my-logger:=info" yields the name "my-logger" despite the dash.
      Ret ret = lex.expect(lexeme);
      if (ret != kOk) {
        return ret;
      }
      lexeme = lex.peek();
      // Needed to leave the loop: accepting kEof does not move, so ":=" could not turn up any
      // more.
      if (lexeme == kEof) {
        return kInvalidLogLevelRule;
      }
    }
    name = lex.since(start);
    return kOk;
  }
};

// --enable-<suffix> / --disable-<suffix>
bool disabling_flag(const std::string & arg, const char * suffix, bool & disabled)
{
  // The flag is written only on a match, so other arguments leave it alone and the last matching
  // flag on the command line wins.
  if (arg == std::string("--enable-") + suffix) {
    disabled = false;
    return true;
  }
  if (arg == std::string("--disable-") + suffix) {
    disabled = true;
    return true;
  }
  return false;
}

// The file must be readable YAML, as rcl reads it while parsing.
bool readable_params_file(const std::string & path, ErrorState & error)
{
  std::ifstream in(path);
  if (!in) {
    error.set("Error opening YAML file");
    return false;
  }
  try {
    // Read only to find errors early; the content is dropped and parse_arguments() stores just the
    // path.
    read_params_file(path);
  } catch (const std::exception & e) {
    error.set(e.what());
    return false;
  }
  return true;
}

}  // namespace

// Walks the arguments with one state, whether it is inside a "--ros-args" section. For "app
// --ros-args -r a:=b -- x" it collects one remap rule and leaves "app" and "x" in unparsed_args. A
// bad value or a missing one inside the section throws ArgumentsError, while an unknown flag is
// merely collected.
Arguments parse_arguments(const std::vector<std::string> & args)
{
  Arguments out;
  Parser parser;
  // Copies the parser's message before clearing it, then throws. The callers rely on it not
  // returning, as they go on to store the value.
  auto fail = [&parser](const std::string & what, const std::string & flag,
      const std::string & value) {
      const std::string prev = parser.error.str();
      parser.error.reset();
      throw ArgumentsError(
              "Couldn't parse " + what + ": '" + flag + " " + value + "'. Error: " + prev);
    };
  bool ros = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string & a = args[i];
    // Whatever comes next counts as the value, even if it looks like a flag itself.
    const bool has_value = i + 1 < args.size();
    if (!ros) {
      if (a == "--ros-args") {
        ros = true;
        continue;
      }
      RemapRule rule;
      // Outside the section every argument is tried as an old style remap rule. Failing is the
      // usual case there, so the error is cleared and the argument kept.
      if (parser.remap_rule(a, rule) == kOk) {
        RCUTILS_LOG_WARN_NAMED(
          "rcl", "Found remap rule '%s'. This syntax is deprecated. Use '%s %s %s' instead.",
          a.c_str(), "--ros-args", "--remap", a.c_str());
        out.remap_rules.push_back(rule);
        continue;
      }
      parser.error.reset();
      out.unparsed_args.push_back(a);
      continue;
    }
    if (a == "--ros-args") {
      continue;
    }
    if (a == "--") {
      ros = false;
      continue;
    }
    if (a == "--param" || a == "-p") {
      if (!has_value) {
        throw ArgumentsError(
                "Couldn't parse trailing " + a + " flag. No parameter override rule found.");
      }
      if (parser.param_rule(args[i + 1]) != kOk) {
        fail("parameter override rule", a, args[i + 1]);
      }
      // Overrides and parameter files share one list, which preserves their order on the command
      // line; the bool tells a file path from a rule. The ++i skips the value just used.
      out.parameter_sources.push_back({false, args[++i]});
      continue;
    }
    if (a == "--remap" || a == "-r") {
      if (!has_value) {
        throw ArgumentsError("Couldn't parse trailing " + a + " flag. No remap rule found.");
      }
      RemapRule rule;
      if (parser.remap_rule(args[i + 1], rule) != kOk) {
        fail("remap rule", a, args[i + 1]);
      }
      out.remap_rules.push_back(rule);
      ++i;
      continue;
    }
    if (a == "--params-file") {
      if (!has_value) {
        throw ArgumentsError("Couldn't parse trailing " + a + " flag. No file path provided.");
      }
      if (!readable_params_file(args[i + 1], parser.error)) {
        fail("params file", a, args[i + 1]);
      }
      out.parameter_sources.push_back({true, args[++i]});
      continue;
    }
    if (a == "--log-level") {
      if (!has_value) {
        throw ArgumentsError(
                "Couldn't parse trailing log level flag: '" + a + "'. No log level provided.");
      }
      if (parser.log_level(args[i + 1], out) != kOk) {
        fail("log level", a, args[i + 1]);
      }
      ++i;
      continue;
    }
    if (a == "--log-config-file") {
      if (!has_value) {
        throw ArgumentsError("Couldn't parse trailing " + a + " flag. No file path provided.");
      }
      out.log_config_file = args[++i];
      continue;
    }
    if (a == "--enclave" || a == "-e") {
      if (!has_value) {
        throw ArgumentsError(
                "Couldn't parse trailing " + a + " flag. No enclave path provided.");
      }
      out.enclave = args[++i];
      continue;
    }
    // Each call writes its own flag only when its suffix matches, and the || stops at the first
    // match.
    if (disabling_flag(a, "stdout-logs", out.log_stdout_disabled) ||
      disabling_flag(a, "rosout-logs", out.log_rosout_disabled) ||
      disabling_flag(a, "external-lib-logs", out.log_ext_lib_disabled))
    {
      continue;
    }
    out.unparsed_ros_args.push_back(a);
  }
  return out;
}

namespace
{

// Returns the first rule, in command line order, that fits the type, the node and the name. The
// name may be null for node name and namespace lookups, since it is read only for topic and
// service rules.
const RemapRule * first_match(
  const std::vector<RemapRule> & rules, unsigned type, const std::string * name,
  const std::string & node_name, const std::string & node_namespace)
{
  for (const auto & rule : rules) {
    if (!(rule.type & type)) {
      continue;
    }
    if (rule.node_name && *rule.node_name != node_name) {
      continue;
    }
    if (rule.type & (kTopicRemap | kServiceRemap)) {
      try {
        // The match is expanded for this node before comparing: in namespace "/a", the rule
        // "chatter" fits the name "/a/chatter". A match that cannot be expanded skips the rule
        // instead of failing the lookup.
        if (expand_topic_or_service_name(rule.match, node_name, node_namespace) != *name) {
          continue;
        }
      } catch (const std::exception &) {
        continue;
      }
    }
    return &rule;
  }
  return nullptr;
}

// Local rules come first: global ones are consulted only when no local rule fits, whatever their
// order. A null global means local rules only.
const RemapRule * find_rule(
  const Arguments & local, const Arguments * global, unsigned type, const std::string * name,
  const std::string & node_name, const std::string & node_namespace)
{
  const RemapRule * rule = first_match(local.remap_rules, type, name, node_name, node_namespace);
  if (!rule && global) {
    rule = first_match(global->remap_rules, type, name, node_name, node_namespace);
  }
  return rule;
}

}  // namespace

std::optional<std::string> remap_node_name(
  const Arguments & local, const Arguments * global, const std::string & node_name)
{
  // The "/" is a filler, as the namespace is used only when topic and service rules are expanded.
  if (auto rule = find_rule(local, global, kNodeNameRemap, nullptr, node_name, "/")) {
    return rule->replacement;
  }
  return std::nullopt;
}

std::optional<std::string> remap_namespace(
  const Arguments & local, const Arguments * global, const std::string & node_name)
{
  if (auto rule = find_rule(local, global, kNamespaceRemap, nullptr, node_name, "/")) {
    return rule->replacement;
  }
  return std::nullopt;
}

// Needs a name that is already expanded, because it is compared with expanded matches. The
// replacement is then expanded for the same node, and the result is not looked up again, so rules
// do not chain. No value means the name stays as it is.
std::optional<std::string> remap_name(
  const Arguments & local, const Arguments * global, bool is_service,
  const std::string & expanded_name, const std::string & node_name,
  const std::string & node_namespace)
{
  const unsigned type = is_service ? kServiceRemap : kTopicRemap;
  if (auto rule = find_rule(local, global, type, &expanded_name, node_name, node_namespace)) {
    return expand_topic_or_service_name(rule->replacement, node_name, node_namespace, is_service);
  }
  return std::nullopt;
}

namespace
{
std::atomic<bool> g_stdout_enabled{true};
// Atomic because logging_rosout_enabled() may be called on one thread while another configures
// logging.
std::atomic<bool> g_rosout_enabled{true};

// Does nothing with the message, and its address also lets configure_logging() recognise that it
// had switched the console off.
void discard_output(
  const rcutils_log_location_t *, int, const char *, rcutils_time_point_value_t, const char *,
  va_list *)
{
}
}  // namespace

void configure_logging(const Arguments & global)
{
  // Unset means no level was given, so the current default stays in force.
  if (global.default_log_level != RCUTILS_LOG_SEVERITY_UNSET) {
    rcutils_logging_set_default_logger_level(global.default_log_level);
  }
  for (const auto & setting : global.logger_levels) {
    if (rcutils_logging_set_logger_level(setting.first.c_str(), setting.second) !=
      RCUTILS_RET_OK)
    {
      throw std::runtime_error("failed to configure logging");
    }
  }
  g_stdout_enabled = !global.log_stdout_disabled;
  g_rosout_enabled = !global.log_rosout_disabled;
  const auto current = rcutils_logging_get_output_handler();
  // Only the console handler and discard_output are exchanged for each other; a handler the
  // program installed itself is left in place. A later call with stdout enabled brings the console
  // handler back.
  if (global.log_stdout_disabled && current == rcutils_logging_console_output_handler) {
    rcutils_logging_set_output_handler(discard_output);
  } else if (!global.log_stdout_disabled && current == discard_output) {
    rcutils_logging_set_output_handler(rcutils_logging_console_output_handler);
  }
}

bool logging_rosout_enabled() {return g_rosout_enabled;}

}  // namespace detail
}  // namespace rclcpp
