// Name rules of ROS 2 (rmw/rcl validation, rclcpp expansion), with their reason texts.
#include <cctype>
#include <string>

#include "rclcpp/detail/names.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"

namespace rclcpp
{
namespace exceptions
{

// The caret line starts with three spaces to match the indent and opening quote above it. For
// "ab-c" with index 2, five spaces put the caret under the '-'.
std::string NameValidationError::format_error(
  const char * name_type, const char * name, const char * error_msg, size_t invalid_index)
{
  std::string msg = std::string("Invalid ") + name_type + ": " + error_msg + ":\n";
  msg += std::string("  '") + name + "'\n";
  msg += std::string("   ") + std::string(invalid_index, ' ') + "^\n";
  return msg;
}

}  // namespace exceptions

namespace detail
{
namespace
{

constexpr size_t kNodeNameMax = 255;
constexpr size_t kNamespaceMax = 245;
// Comes to 247 characters.
constexpr size_t kTopicMax = 255 - 8;
// Fast DDS reads a topic name from discovery data only when its parameter (length word, text,
// terminating zero, padding) is at most 256 bytes.
constexpr size_t kDiscoveryTopicMax = 251;
// A service's request topic adds "rq" in front and "Request" behind, so 251 - 2 - 7 leaves 242
// characters for the service name itself.
constexpr size_t kServiceMax = kDiscoveryTopicMax - (sizeof("rq") - 1) - (sizeof("Request") - 1);

// The cast matters because the ctype functions are undefined for negative values other than EOF,
// which bytes above 127 become where char is signed.
bool alnum(char c) {return std::isalnum(static_cast<unsigned char>(c)) != 0;}
bool digit(char c) {return std::isdigit(static_cast<unsigned char>(c)) != 0;}

// The absolute-name rules shared by full topic names and namespaces; `what` prefixes reasons.
std::optional<NameError> validate_absolute(const std::string & name, const std::string & what)
{
  // Has to come first, since the checks below read name[0] and name.back().
  if (name.empty()) {
    return NameError{what + " must not be empty", 0};
  }
  if (name[0] != '/') {
    return NameError{what + " must be absolute, it must lead with a '/'", 0};
  }
  // The size test lets a lone "/" through, which is the root.
  if (name.size() > 1 && name.back() == '/') {
    return NameError{what + " must not end with a '/'", name.size() - 1};
  }
  for (size_t i = 0; i < name.size(); ++i) {
    if (!alnum(name[i]) && name[i] != '_' && name[i] != '/') {
      return NameError{
        what + " must not contain characters other than alphanumerics, '_', or '/'", i};
    }
  }
  // Reports the second slash of the pair: "/a//b" gives index 3.
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '/' && name[i - 1] == '/') {
      return NameError{what + " must not contain repeated '/'", i};
    }
  }
  // Writing the bound as i + 1 keeps name[i + 1] in range. "/a/1b" is reported at index 3, the
  // digit.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '/' && digit(name[i + 1])) {
      return NameError{what + " must not have a token that starts with a number", i + 1};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<NameError> validate_node_name(const std::string & name)
{
  if (name.empty()) {
    return NameError{"node name must not be empty", 0};
  }
  // Bad characters are looked for before the leading digit, so "1a-" is reported for the '-' at
  // index 2.
  for (size_t i = 0; i < name.size(); ++i) {
    if (!alnum(name[i]) && name[i] != '_') {
      return NameError{"node name must not contain characters other than alphanumerics or '_'", i};
    }
  }
  if (digit(name[0])) {
    return NameError{"node name must not start with a number", 0};
  }
  // The reported index, 254, is the last position a name may use.
  if (name.size() > kNodeNameMax) {
    return NameError{"node name length should not exceed '255'", kNodeNameMax - 1};
  }
  return std::nullopt;
}

std::optional<NameError> validate_namespace(const std::string & ns)
{
  if (ns == "/") {
    return std::nullopt;
  }
  if (auto e = validate_absolute(ns, "namespace")) {
    return e;
  }
  if (ns.size() > kNamespaceMax) {
    return NameError{"namespace should not exceed 'RMW_NAMESPACE_MAX_NAME_LENGTH'", kNamespaceMax - 1};
  }
  return std::nullopt;
}

std::optional<NameError> validate_enclave_name(const std::string & enclave)
{
  if (enclave == "/") {
    return std::nullopt;
  }
  if (auto e = validate_absolute(enclave, "context name")) {
    // Only the trailing slash error can match here, because "/" has already returned. For an empty
    // string size() - 1 wraps to a huge value, the comparison with index 0 fails and back() is not
    // called.
    if (e->index == enclave.size() - 1 && enclave.back() == '/') {
      e->reason = "context name must not end with a '/', unless only a '/'";
    }
    return e;
  }
  if (enclave.size() > kNamespaceMax) {
    return NameError{
      "context name should not exceed '" + std::to_string(kNamespaceMax) + "'",
      kNamespaceMax - 1};
  }
  return std::nullopt;
}

std::optional<NameError> validate_full_topic_name(const std::string & name)
{
  if (auto e = validate_absolute(name, "topic name")) {
    return e;
  }
  if (name.size() > kTopicMax) {
    return NameError{"topic length should not exceed '255U - 8U'", kTopicMax - 1};
  }
  return std::nullopt;
}

// The topic rules run first, so their "topic name" wording also appears for services. A valid name
// of 245 characters passes them and then fails the tighter limit of 242.
std::optional<NameError> validate_full_service_name(const std::string & name)
{
  if (auto e = validate_full_topic_name(name)) {
    return e;
  }
  if (name.size() > kServiceMax) {
    return NameError{
      "service name length should not exceed '" + std::to_string(kServiceMax) +
      "' (its DDS topics must fit discovery)", kServiceMax - 1};
  }
  return std::nullopt;
}

// Checks a name as the user wrote it, before expansion: it may be relative, start with '~' or hold
// {substitutions}. Repeated slashes and total length are left to the full-name checks that follow
// expansion.
std::optional<NameError> validate_topic_name(const std::string & name)
{
  if (name.empty()) {
    return NameError{"topic name must not be empty string", 0};
  }
  if (digit(name[0])) {
    return NameError{"topic name must not start with a number", 0};
  }
  if (name.back() == '/') {
    return NameError{"topic name must not end with a forward slash", name.size() - 1};
  }
  // One pass tracks whether the scan is inside braces; brace_start remembers the opening one for
  // the digit rule and for the unclosed-brace error.
  bool in_braces = false;
  size_t brace_start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (in_braces) {
      // Empty braces are accepted here; expansion then rejects them as an unknown substitution.
      if (c == '}') {
        in_braces = false;
        continue;
      }
      // This also catches a nested '{'.
      if (!alnum(c) && c != '_') {
        return NameError{
          "substitution name must not contain characters other than alphanumerics or '_'", i};
      }
      if (i == brace_start + 1 && digit(c)) {
        return NameError{"substitution name must not start with a number", i};
      }
      continue;
    }
    if (c == '{') {
      in_braces = true;
      brace_start = i;
      continue;
    }
    if (c == '}') {
      return NameError{"topic name must not have unmatched (unbalanced) curly braces '{}'", i};
    }
    if (c == '~') {
      if (i != 0) {
        return NameError{
          "topic name must not have tilde '~' unless it is the first character", i};
      }
      // "~" alone and "~/x" are valid, while "~x" fails at index 1.
      if (name.size() > 1 && name[1] != '/') {
        return NameError{
          "topic name must not have a tilde '~' that is not followed by a forward slash", 1};
      }
      continue;
    }
    if (!alnum(c) && c != '_' && c != '/') {
      return NameError{
        "topic name must not contain characters other than alphanumerics, '_', '~', '{', or '}'",
        i};
    }
  }
  // The error points at the brace left open, not at the end of the name.
  if (in_braces) {
    return NameError{
      "topic name must not have unmatched (unbalanced) curly braces '{}'", brace_start};
  }
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '/' && digit(name[i + 1])) {
      return NameError{"topic name must not have a token that starts with a number", i + 1};
    }
  }
  return std::nullopt;
}

}  // namespace detail

namespace
{

// Never returns, so callers can use it to end a branch; the exception type tells topic and service
// errors apart.
[[noreturn]] void throw_name_error(
  bool is_service, const std::string & name, const detail::NameError & e)
{
  if (is_service) {
    throw exceptions::InvalidServiceNameError(name.c_str(), e.reason.c_str(), e.index);
  }
  throw exceptions::InvalidTopicNameError(name.c_str(), e.reason.c_str(), e.index);
}

}  // namespace

// Turns a user's name into an absolute one in three steps: '~', then substitutions, then the
// namespace for names still relative. The input is checked before and the result after, and both
// checks throw.
std::string expand_topic_or_service_name(
  const std::string & name, const std::string & node_name, const std::string & namespace_,
  bool is_service)
{
  if (auto e = detail::validate_topic_name(name)) {
    throw_name_error(is_service, name, *e);
  }
  const std::string fqn = namespace_ == "/" ? "/" + node_name : namespace_ + "/" + node_name;

  std::string expanded;
  // With node "talker" in "/ns", "~/chatter" becomes "/ns/talker/chatter" and "~" becomes
  // "/ns/talker".
  if (name[0] == '~') {
    expanded = fqn + name.substr(1);
  } else {
    expanded = name;
  }
  // Substitutions.
  std::string out;
  // Replacement text goes straight into out and is not scanned again for braces.
  for (size_t i = 0; i < expanded.size(); ++i) {
    if (expanded[i] != '{') {
      out += expanded[i];
      continue;
    }
    // The first check has rejected unbalanced braces, so a '{' from the name has its '}'.
    const size_t close = expanded.find('}', i);
    const std::string key = expanded.substr(i + 1, close - i - 1);
    if (key == "node") {
      out += node_name;
    } else if (key == "ns" || key == "namespace") {
      // The root namespace followed by '/' must not leave "//".
      const bool slash_follows = close + 1 < expanded.size() && expanded[close + 1] == '/';
      // "{ns}/chatter" gives "/chatter" in the root and "/a/chatter" in "/a". Without a following
      // slash the root's own "/" is kept, so "{ns}chatter" also gives "/chatter".
      out += (namespace_ == "/" && slash_follows) ? std::string() : namespace_;
    } else {
      throw_name_error(
        is_service, name, detail::NameError{"unknown substitution: " + key, i});
    }
    // Jumps to the closing brace; the loop's increment then steps past it.
    i = close;
  }
  // Tested after substitution because "{ns}/x" is already absolute by now, while "{node}/x" is
  // still relative and gets the namespace.
  if (out.empty() || out[0] != '/') {
    out = (namespace_ == "/" ? std::string("/") : namespace_ + "/") + out;
  }
  // Catches what only the full name shows, such as excess length or the "//" in "a//b". The
  // exception therefore carries the expanded name, to which the index refers.
  if (auto e = is_service ? detail::validate_full_service_name(out) : detail::validate_full_topic_name(out)) {
    throw_name_error(is_service, out, *e);
  }
  return out;
}

}  // namespace rclcpp
