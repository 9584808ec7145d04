/*
 * Evaluates a Python-style boolean expression directly on ROS message memory described by
 * introspection data, with the value under test bound to the name m. Constructing a filter reads
 * the expression once without computing it, so syntax errors show early; each match then wraps the
 * data in a Value and runs a new Evaluator over the same text. The Evaluator has no syntax tree:
 * it computes while it parses, and a live flag handed down the grammar says whether an operand is
 * computed or only read. Message and array Values point into the caller's memory, which must stay
 * valid during the match. Errors are thrown as std::runtime_error.
 */
#include <korva_ros2_tools/python_filter.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <rosidl_typesupport_introspection_cpp/field_types.hpp>

#include "format.hpp"

namespace korva_ros2_tools
{

namespace
{

namespace its = rosidl_typesupport_introspection_cpp;

// A tagged value: kind decides which of the other fields carry meaning. Message and Array values
// borrow their data by pointer, so copying one copies no message content.
struct Value
{
  // Method is made only by attribute(), Builtin only by atom() and Items only by display().
  enum Kind {None, Bool, Int, Float, Str, Bytes, Message, Array, Method, Builtin, Items};
  Kind kind = None;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;  // Str, Bytes; the name of a Method or Builtin
  const MessageMembers * members = nullptr;  // Message
  // Describes the element type and holds the access functions that length() and element() call on
  // data.
  const MessageMember * member = nullptr;  // Array
  // The start of the message for Message, the array field itself for Array. It is not owned.
  const void * data = nullptr;
  // Held by pointer because a Value cannot contain another Value directly.
  std::shared_ptr<Value> self;  // a Method's string
  std::shared_ptr<std::vector<Value>> items;  // a list or tuple display, after `in`

  static Value boolean(bool v) {Value x; x.kind = Bool; x.b = v; return x;}
  static Value integer(int64_t v) {Value x; x.kind = Int; x.i = v; return x;}
  static Value real(double v) {Value x; x.kind = Float; x.f = v; return x;}
  // The kind argument lets Bytes, Method and Builtin values share this factory, as all of them
  // keep their text in s.
  static Value str(std::string v, Kind k = Str) {Value x; x.kind = k; x.s = std::move(v); return x;}
};

// Being noreturn, it can end a branch of a function that returns a value. The Python exception
// name is part of the text, since one C++ type serves for all errors.
[[noreturn]] void raise(const std::string & what) {throw std::runtime_error(what);}

// Valid Python the tool does not evaluate: said as such, never as the user's error.
[[noreturn]] void unsupported(const std::string & what)
{
  raise("--filter: this tool does not support " + what);
}

// ---- Unicode case, as Python's str methods change it ----

struct CaseEntry
{
  // Entries must be sorted by cp, because case_entry() does a binary search. An empty mapping
  // string means that the operation leaves the character as it is.
  uint32_t cp;
  const char * upper;
  const char * lower;
  const char * fold;
};
struct CodeRange
{
  // Both ends are inclusive. Ranges must be sorted and must not overlap, or the binary search in
  // in() misses some.
  uint32_t first, last;
};
#include "unicode_case.inc"

// Lies above every value that code_point() can decode, so it cannot be mistaken for a character.
constexpr uint32_t kNotUtf8 = 0xffffffff;

// The code point at s[at] (kNotUtf8 for a byte that starts none), and the bytes it takes.
uint32_t code_point(const std::string & s, size_t at, size_t & bytes)
{
  const auto c = static_cast<unsigned char>(s[at]);
  // Set before any early return: callers advance by this count, so a byte that starts no character
  // is stepped over alone and their loops still move on.
  bytes = 1;
  if (c < 0x80) {
    return c;
  }
  const size_t n = c >= 0xf0 && c < 0xf8 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  // n is 0 for a continuation byte met where a character should start; the other test catches a
  // sequence cut off by the end of the string.
  if (n == 0 || at + n > s.size()) {
    return kNotUtf8;
  }
  // The mask keeps the payload bits of the first byte. For 'ß' (c3 9f) n is 2, the mask is 0x1f
  // and cp starts as 3; the next byte makes it 3 << 6 | 0x1f, which is 0xdf.
  uint32_t cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xc0) != 0x80) {
      // bytes is still 1 here, so the byte that broke the sequence is looked at again as a
      // possible start.
      return kNotUtf8;
    }
    cp = cp << 6 | (b & 0x3f);
  }
  bytes = n;
  return cp;
}

// The reverse of code_point(): the size of cp picks one to four bytes, and each byte after the
// first carries six bits. 0x3c3 becomes 0xc0 | 0xf and 0x80 | 0x03, that is cf 83.
std::string utf8(uint32_t cp)
{
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// Returns null for a character without an entry, which change_case() takes as unchanged. The
// search stops at the first entry not below cp, so equality still has to be checked.
const CaseEntry * case_entry(uint32_t cp)
{
  const auto * end = kCaseEntries + sizeof(kCaseEntries) / sizeof(kCaseEntries[0]);
  const auto * it = std::lower_bound(kCaseEntries, end, cp,
      [](const CaseEntry & e, uint32_t c) {return e.cp < c;});
  return it != end && it->cp == cp ? it : nullptr;
}

// Finds the first range that does not end before cp, after which only its start needs checking.
// With ranges 10-20 and 30-40, 25 lands on the second and fails because 30 is above it.
template<size_t N>
bool in(const CodeRange (&ranges)[N], uint32_t cp)
{
  const auto * it = std::lower_bound(ranges, ranges + N, cp,
      [](const CodeRange & r, uint32_t c) {return r.last < c;});
  return it != ranges + N && it->first <= cp;
}

// Python's str.upper(), lower() and casefold(): full mappings ('ß'.upper() is 'SS'), and a
// final capital sigma lowered to 'ς'.
std::string change_case(const std::string & s, const std::string & how)
{
  // cps and raw run in parallel, one entry per character. raw keeps the original bytes, so
  // characters without a mapping and bytes that are not UTF-8 come out unchanged.
  std::vector<uint32_t> cps;
  std::vector<std::string> raw;
  for (size_t at = 0, n = 0; at < s.size(); at += n) {
    cps.push_back(code_point(s, at, n));
    raw.push_back(s.substr(at, n));
  }
  std::string out;
  for (size_t k = 0; k < cps.size(); ++k) {
    const uint32_t cp = cps[k];
    // Handled apart from the table because the result depends on the neighbouring characters, not
    // on the sigma alone.
    if (cp == 0x3a3 && how == "lower") {
      // Final when a cased letter comes before (case-ignorables between) and none after.
      size_t j = k;
      while (j > 0 && in(kCaseIgnorable, cps[j - 1])) {
        --j;
      }
      // j now stands just after the nearest character that is not case-ignorable, or at 0 if there
      // is none.
      bool final = j > 0 && in(kCased, cps[j - 1]);
      for (j = k + 1; final && j < cps.size() && in(kCaseIgnorable, cps[j]); ++j) {
      }
      final = final && !(j < cps.size() && in(kCased, cps[j]));
      // cf 82 is 'ς' and cf 83 is 'σ'. 'ΟΔΟΣ' ends in 'ς', while a lone 'Σ' has no cased letter
      // before it and gives 'σ'.
      out += final ? "\xcf\x82" : "\xcf\x83";
      continue;
    }
    const CaseEntry * e = cp == kNotUtf8 ? nullptr : case_entry(cp);
    const char * mapped = !e ? "" : how == "upper" ? e->upper : how == "lower" ? e->lower : e->fold;
    // A mapping may hold more than one character, so the result can be longer than the input.
    out += *mapped ? std::string(mapped) : raw[k];
  }
  return out;
}

// Python's builtins and str and bytes methods: a name among them that the tool does not
// evaluate is refused as such, not reported as missing.
const std::set<std::string> kPythonBuiltins{"abs", "aiter", "all", "anext", "any", "ascii", "bin",
  "bool", "breakpoint", "bytearray", "bytes", "callable", "chr", "classmethod", "compile",
  "complex", "delattr", "dict", "dir", "divmod", "enumerate", "eval", "exec", "filter", "float",
  "format", "frozenset", "getattr", "globals", "hasattr", "hash", "help", "hex", "id", "input",
  "int", "isinstance", "issubclass", "iter", "len", "list", "locals", "map", "max", "memoryview",
  "min", "next", "object", "oct", "open", "ord", "pow", "print", "property", "range", "repr",
  "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum", "super",
  "tuple", "type", "vars", "zip", "__import__", "Ellipsis", "NotImplemented"};
// Also lists the six methods that attribute() supports. Those are tested first, so a hit in this
// set means a method that is not evaluated.
const std::set<std::string> kStrMethods{"capitalize", "casefold", "center", "count", "encode",
  "endswith", "expandtabs", "find", "format", "format_map", "index", "isalnum", "isalpha",
  "isascii", "isdecimal", "isdigit", "isidentifier", "islower", "isnumeric", "isprintable",
  "isspace", "istitle", "isupper", "join", "ljust", "lower", "lstrip", "maketrans", "partition",
  "removeprefix", "removesuffix", "replace", "rfind", "rindex", "rjust", "rpartition", "rsplit",
  "rstrip", "split", "splitlines", "startswith", "strip", "swapcase", "title", "translate",
  "upper", "zfill"};
// No bytes method is evaluated, so attribute() refuses every name listed here.
const std::set<std::string> kBytesMethods{"capitalize", "center", "count", "decode", "endswith",
  "expandtabs", "find", "fromhex", "hex", "index", "isalnum", "isalpha", "isascii", "isdigit",
  "islower", "isspace", "istitle", "isupper", "join", "ljust", "lower", "lstrip", "maketrans",
  "partition", "removeprefix", "removesuffix", "replace", "rfind", "rindex", "rjust",
  "rpartition", "rsplit", "rstrip", "split", "splitlines", "startswith", "strip", "swapcase",
  "title", "translate", "upper", "zfill"};

// Gives the names that the error messages show, so that they read like Python's.
std::string type_name(const Value & v)
{
  switch (v.kind) {
    case Value::None: return "NoneType";
    case Value::Bool: return "bool";
    case Value::Int: return "int";
    case Value::Float: return "float";
    case Value::Str: return "str";
    case Value::Bytes: return "bytes";
    case Value::Message: return v.members->message_name_;
    // A resize function marks a sequence whose length can change; a fixed-size array has none.
    case Value::Array: return v.member->resize_function ? "array" : "numpy.ndarray";
    case Value::Method: return "builtin_function_or_method";
    case Value::Builtin: return "builtin_function_or_method";
    case Value::Items: return "list";
  }
  return "object";
}

// Valid only for a member of type ROS_TYPE_MESSAGE, whose type support handle carries the nested
// description in data.
const MessageMembers * nested(const MessageMember & m)
{
  return static_cast<const MessageMembers *>(m.members_->data);
}

// Without a size function the declared array size is the length.
size_t array_size(const MessageMember & m, const void * field)
{
  return m.size_function ? m.size_function(field) : m.array_size_;
}

// One value of a primitive or nested type at p, as the Python message holds it.
Value item_value(const MessageMember & m, const void * p)
{
  // The casts are unchecked: p must point to storage of exactly the type that type_id_ names.
  // Integers widen to int64_t and floating-point values to double.
  switch (m.type_id_) {
    case its::ROS_TYPE_MESSAGE: {
        Value v;
        v.kind = Value::Message;
        v.members = nested(m);
        v.data = p;
        return v;
      }
    case its::ROS_TYPE_STRING: return Value::str(*static_cast<const std::string *>(p));
    case its::ROS_TYPE_WSTRING: return Value::str("");
    case its::ROS_TYPE_BOOLEAN: return Value::boolean(*static_cast<const bool *>(p));
    // A single octet becomes a bytes value of length one, so it equals b'\x01' and not the number
    // 1.
    case its::ROS_TYPE_OCTET:
      return Value::str(std::string(1, *static_cast<const char *>(p)), Value::Bytes);
    // Widening keeps the float's rounding: a float32 field set to 0.1 reads as about 0.100000001,
    // so comparing it with the literal 0.1 gives False.
    case its::ROS_TYPE_FLOAT: return Value::real(*static_cast<const float *>(p));
    case its::ROS_TYPE_DOUBLE: return Value::real(*static_cast<const double *>(p));
    case its::ROS_TYPE_LONG_DOUBLE:
      return Value::real(static_cast<double>(*static_cast<const long double *>(p)));
    case its::ROS_TYPE_CHAR: case its::ROS_TYPE_UINT8:
      return Value::integer(*static_cast<const uint8_t *>(p));
    case its::ROS_TYPE_INT8: return Value::integer(*static_cast<const int8_t *>(p));
    case its::ROS_TYPE_UINT16: case its::ROS_TYPE_WCHAR:
      return Value::integer(*static_cast<const uint16_t *>(p));
    case its::ROS_TYPE_INT16: return Value::integer(*static_cast<const int16_t *>(p));
    case its::ROS_TYPE_UINT32: return Value::integer(*static_cast<const uint32_t *>(p));
    case its::ROS_TYPE_INT32: return Value::integer(*static_cast<const int32_t *>(p));
    case its::ROS_TYPE_UINT64:
      return Value::integer(static_cast<int64_t>(*static_cast<const uint64_t *>(p)));
    case its::ROS_TYPE_INT64: return Value::integer(*static_cast<const int64_t *>(p));
  }
  return Value();
}

// An array is not read here. The Value only remembers the field and its description, and element()
// fetches items when they are asked for.
Value field_value(const MessageMember & m, const void * field)
{
  if (!m.is_array_) {
    return item_value(m, field);
  }
  Value v;
  v.kind = Value::Array;
  v.member = &m;
  v.data = field;
  return v;
}

// Text counts characters, not bytes, by skipping UTF-8 continuation bytes: 'aß' is three bytes
// long and has length 2.
size_t length(const Value & v)
{
  switch (v.kind) {
    case Value::Str: {
        size_t n = 0;
        for (unsigned char c : v.s) {
          n += (c & 0xc0) != 0x80;
        }
        return n;
      }
    case Value::Bytes: return v.s.size();
    case Value::Array: return array_size(*v.member, v.data);
    default: raise("TypeError: object of type '" + type_name(v) + "' has no len()");
  }
}

// Reads item k of an Array value. k is not checked here, so callers must keep it below length().
Value element(const Value & v, size_t k)
{
  const MessageMember & m = *v.member;
  if (m.type_id_ == its::ROS_TYPE_MESSAGE || m.type_id_ == its::ROS_TYPE_STRING ||
    m.type_id_ == its::ROS_TYPE_WSTRING)
  {
    // Messages and strings are reached in place. A Message value keeps the pointer it is given, so
    // it must point into the array and not into a local buffer.
    return item_value(m, m.get_const_function(v.data, k));
  }
  // Other types are copied out one item at a time, which also works for std::vector<bool>, whose
  // items have no address of their own. item_value() reads the buffer before it goes away.
  alignas(16) unsigned char value[16] = {};
  m.fetch_function(v.data, k, value);
  if (m.type_id_ == its::ROS_TYPE_OCTET) {
    return Value::integer(value[0]);  // an item of a bytes-like array is an int
  }
  return item_value(m, value);
}

// Python's truth rules: zero, None and empty text or arrays are false. NaN is true, since it
// differs from 0.
bool truth(const Value & v)
{
  switch (v.kind) {
    case Value::None: return false;
    case Value::Bool: return v.b;
    case Value::Int: return v.i != 0;
    case Value::Float: return v.f != 0;
    case Value::Str: case Value::Bytes: return !v.s.empty();
    case Value::Array: return length(v) != 0;
    default: return true;
  }
}

// A bool counts as a number, as in Python, so True == 1 holds and True + True is 2.
bool numeric(const Value & v) {return v.kind == Value::Bool || v.kind == Value::Int || v.kind == Value::Float;}
double as_double(const Value & v) {return v.kind == Value::Float ? v.f : v.kind == Value::Int ? v.i : v.b;}
// For Int and Bool only. A Float would yield its unused b field, so callers rule Float out first.
int64_t as_int(const Value & v) {return v.kind == Value::Int ? v.i : v.b;}

// Numbers compare by value across kinds, so 1 == 1.0 is true. Other mixed kinds are unequal and
// raise no error.
bool equal(const Value & a, const Value & b)
{
  if (numeric(a) && numeric(b)) {
    return as_double(a) == as_double(b);
  }
  if (a.kind != b.kind) {
    return false;
  }
  switch (a.kind) {
    case Value::None: return true;
    case Value::Str: case Value::Bytes: return a.s == b.s;
    // Arrays compare item by item through the same rules, so an integer array can equal a
    // floating-point one.
    case Value::Array: {
        const size_t n = length(a);
        if (n != length(b)) {
          return false;
        }
        for (size_t k = 0; k < n; ++k) {
          if (!equal(element(a, k), element(b, k))) {
            return false;
          }
        }
        return true;
      }
    default: return a.data == b.data;
  }
}

// Tokens: numbers, strings, names and operators.
struct Token
{
  // End is the default, so a token left unset marks the end of the text. For String and Bytes,
  // text holds the decoded content without quotes or escapes.
  enum Kind {End, Number, String, Bytes, Name, Op} kind = End;
  std::string text;
};

// A recursive-descent parser that yields values as it goes. From loosest to tightest the levels
// are test, disjunction, conjunction, negation, comparison, sum, product, unary, primary and atom.
// Each is entered with tok_ on the first token of its operand and returns with tok_ on the first
// token after it; a new level must keep to that. Tokens are used up by reading, so one object
// serves one run().
class Evaluator
{
public:
  // Both arguments are kept by reference and must outlive the object. The first token is read
  // here, so the constructor can already throw.
  Evaluator(const std::string & expr, const Value & m)
  : expr_(expr), m_(m) {next();}

  // live false: only read, for its syntax.
  Value run(bool live = true)
  {
    Value v = test(live);
    // A complete expression must use up the whole text: in "m.a m.b" the second m is left over.
    if (tok_.kind != Token::End) {
      stray();
    }
    return v;
  }

private:
  [[noreturn]] void syntax() {raise("SyntaxError: invalid syntax: " + expr_);}

  // A token where the expression read so far ends: valid Python the tool does not take, or
  // else a syntax error.
  [[noreturn]] void stray()
  {
    if (word("if")) {
      unsupported("conditional expressions (x if c else y)");
    }
    if (word("for")) {
      unsupported("comprehensions and generator expressions");
    }
    if (op(":=")) {
      unsupported("assignment expressions (:=)");
    }
    // These operators are tokens only so that they can be named in this message.
    if (op("&") || op("|") || op("^") || op("<<") || op(">>") || op("@")) {
      unsupported("the operator '" + tok_.text + "'");
    }
    // Only inside a call does a single '=' mean a keyword argument; elsewhere it is a plain syntax
    // error.
    if (op("=") && in_call_) {
      unsupported("keyword arguments");
    }
    syntax();
  }

  // at_ already stands behind tok_, so going back needs both.
  struct State
  {
    size_t at;
    Token tok;
  };
  State state() const {return {at_, tok_};}
  void restore(const State & st) {at_ = st.at, tok_ = st.tok;}

  // Reads the token at at_ into tok_ and moves at_ past it. The order of the tests matters:
  // numbers come before operators so that .5 is not taken for a dot, and string prefixes come
  // before names so that b'x' is not the name b.
  void next()
  {
    while (at_ < expr_.size() && std::isspace(static_cast<unsigned char>(expr_[at_]))) {
      ++at_;
    }
    tok_ = Token();
    // At the end of the text this leaves End in place, and further calls do so again.
    if (at_ >= expr_.size()) {
      return;
    }
    const char c = expr_[at_];
    if (std::isdigit(static_cast<unsigned char>(c)) ||
      (c == '.' && at_ + 1 < expr_.size() && std::isdigit(static_cast<unsigned char>(expr_[at_ + 1]))))
    {
      size_t end = at_;
      // Takes every letter and digit that follows and leaves it to atom() to reject a bad number.
      // A sign belongs to the number only right after an e: 1e-3 is one token, 1-3 is three.
      while (end < expr_.size() && (std::isalnum(static_cast<unsigned char>(expr_[end])) ||
        expr_[end] == '.' || expr_[end] == '_' ||
        ((expr_[end] == '+' || expr_[end] == '-') && (expr_[end - 1] == 'e' || expr_[end - 1] == 'E'))))
      {
        ++end;
      }
      tok_ = {Token::Number, expr_.substr(at_, end - at_)};
      at_ = end;
      if (tok_.text.back() == 'j' || tok_.text.back() == 'J') {
        unsupported("complex numbers");
      }
      return;
    }
    // A string's prefix: b (bytes), r (raw), u, f (formatted), in either case.
    size_t quote_at = at_;
    // Only a guess so far: a name such as "fruit" also begins with prefix letters. The quote test
    // that follows decides.
    while (quote_at < expr_.size() && quote_at - at_ < 2 &&
      std::strchr("bBrRuUfF", expr_[quote_at]))
    {
      ++quote_at;
    }
    if (quote_at < expr_.size() && (expr_[quote_at] == '\'' || expr_[quote_at] == '"')) {
      const std::string prefix = expr_.substr(at_, quote_at - at_);
      std::string lower;
      for (char p : prefix) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(p)));
      }
      if (lower.find('f') != std::string::npos && (lower == "f" || lower == "rf" || lower == "fr")) {
        unsupported("f-strings");
      }
      // Other mixes, such as ub'x', are errors in Python too.
      if (!(lower.empty() || lower == "b" || lower == "r" || lower == "u" || lower == "br" ||
        lower == "rb"))
      {
        syntax();
      }
      // string_token() expects at_ to be on the opening quote.
      at_ = quote_at;
      string_token(lower.find('b') != std::string::npos, lower.find('r') != std::string::npos);
      return;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = at_;
      while (end < expr_.size() && (std::isalnum(static_cast<unsigned char>(expr_[end])) ||
        expr_[end] == '_'))
      {
        ++end;
      }
      tok_ = {Token::Name, expr_.substr(at_, end - at_)};
      at_ = end;
      return;
    }
    // The first match wins, so a longer operator must stand before its own beginning: with '<'
    // ahead of '<=', the text "<=" would be split into '<' and '='.
    for (const char * op : {"**", "//", "<<", ">>", ":=", "==", "!=", "<=", ">=", "<", ">", "+",
        "-", "*", "/", "%", "(", ")", "[", "]", "{", "}", ".", ",", ":", "&", "|", "^", "~", "@",
        "="})
    {
      if (expr_.compare(at_, std::strlen(op), op) == 0) {
        tok_ = {Token::Op, op};
        at_ += std::strlen(op);
        return;
      }
    }
    syntax();
  }

  // A quoted string from at_ (its quote), with Python's escapes unless raw.
  void string_token(bool bytes, bool raw)
  {
    const char quote = expr_[at_++];
    // The opening quote is already consumed, so two more of the same kind make three.
    if (expr_.compare(at_, 2, std::string(2, quote)) == 0) {
      unsupported("triple-quoted strings");
    }
    std::string s;
    while (at_ < expr_.size() && expr_[at_] != quote) {
      char ch = expr_[at_++];
      // A backslash that is the last character is kept as text; the missing closing quote is then
      // reported after the loop.
      if (ch != '\\' || at_ >= expr_.size()) {
        s += ch;
        continue;
      }
      const char e = expr_[at_++];
      // In a raw string the backslash stays, yet a quote after it does not end the string: r'\''
      // holds a backslash and a quote.
      if (raw) {
        s += ch;
        s += e;
        continue;
      }
      // Reads exactly n hex digits; fewer, or any other character, is a syntax error. For "4f" v
      // goes from 4 to 4 * 16 + 15 = 79.
      auto hex = [this](size_t n) {
          if (at_ + n > expr_.size()) {
            syntax();
          }
          uint32_t v = 0;
          for (size_t k = 0; k < n; ++k) {
            const char d = expr_[at_++];
            if (!std::isxdigit(static_cast<unsigned char>(d))) {
              syntax();
            }
            v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(d)) ?
              d - '0' : std::tolower(static_cast<unsigned char>(d)) - 'a' + 10);
          }
          return v;
        };
      switch (e) {
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        case 'a': s += '\a'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'v': s += '\v'; break;
        case '\\': case '\'': case '"': s += e; break;
        // A backslash before a line break joins the lines, so neither character is kept.
        case '\n': break;
        case 'x': {
            const uint32_t v = hex(2);
            // In bytes, \xe9 is the single byte e9. In text it names the code point, which is
            // stored as the two bytes c3 a9.
            s += bytes ? std::string(1, static_cast<char>(v)) : utf8(v);
            break;
          }
        case 'u': case 'U':
          if (bytes) {  // no escape in bytes
            s += ch;
            s += e;
          } else {
            s += utf8(hex(e == 'u' ? 4 : 8));
          }
          break;
        case 'N':
          if (!bytes) {
            unsupported("named escapes (\\N{...})");
          }
          s += ch;
          s += e;
          break;
        default:
          // For \101, v runs through 1, 8 and 65, which is 'A'. The loop adds at most two digits
          // to the one already read.
          if (e >= '0' && e <= '7') {  // up to three octal digits
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int k = 0; k < 2 && at_ < expr_.size() && expr_[at_] >= '0' && expr_[at_] <= '7'; ++k) {
              v = v * 8 + static_cast<uint32_t>(expr_[at_++] - '0');
            }
            s += bytes ? std::string(1, static_cast<char>(v)) : utf8(v);
          } else {  // not an escape: kept as written
            s += ch;
            s += e;
          }
      }
    }
    // The loop also stops at the end of the text, which here means that the closing quote never
    // came.
    if (at_ >= expr_.size()) {
      syntax();
    }
    ++at_;
    tok_ = {bytes ? Token::Bytes : Token::String, s};
  }

  // The kind is compared as well, so the string 'in' is never taken for the keyword.
  bool is(Token::Kind k, const char * text) const {return tok_.kind == k && tok_.text == text;}
  bool op(const char * text) const {return is(Token::Op, text);}
  bool word(const char * text) const {return is(Token::Name, text);}
  // A missing token goes through stray(), which can name an unsupported construct instead of a
  // bare syntax error.
  void expect(const char * text)
  {
    if (!op(text)) {
      stray();
    }
    next();
  }

  // `live` false: the operand is only read (and/or short-circuit), never evaluated.
  Value test(bool live)
  {
    if (word("lambda")) {
      unsupported("lambda expressions");
    }
    Value v = disjunction(live);
    if (word("if")) {
      stray();
    }
    return v;
  }

  // Returns one of the operands and not a bool, as Python does: 0 or 'a' gives 'a'.
  Value disjunction(bool live)
  {
    Value v = conjunction(live);
    while (word("or")) {
      next();
      // The right side must be parsed even when it is not needed, to move past its tokens. In 1 or
      // m.missing it is only read, so no AttributeError is raised.
      const bool take = live && !truth(v);
      Value r = conjunction(take);
      if (take) {
        v = r;
      }
    }
    return v;
  }

  // The mirror of disjunction(): after a false operand the rest is only read, so 0 and 1 / 0 gives
  // 0 without a division error.
  Value conjunction(bool live)
  {
    Value v = negation(live);
    while (word("and")) {
      next();
      const bool take = live && truth(v);
      Value r = negation(take);
      if (take) {
        v = r;
      }
    }
    return v;
  }

  // Binds more loosely than a comparison: not a == b negates the whole of a == b. The recursion
  // allows not not x.
  Value negation(bool live)
  {
    if (word("not")) {
      next();
      Value v = negation(live);
      return live ? Value::boolean(!truth(v)) : Value();
    }
    return comparison(live);
  }

  // Handles Python's chains: 1 < x < 5 means 1 < x and x < 5, with x evaluated once. When no
  // operator follows, the operand itself is returned and not a bool.
  Value comparison(bool live)
  {
    Value left = sum(live);
    bool result = true, chained = false;
    for (;;) {
      std::string how;
      if (op("==") || op("!=") || op("<") || op("<=") || op(">") || op(">=")) {
        how = tok_.text;
        next();
      } else if (word("in")) {
        how = "in";
        next();
      } else if (word("not")) {
        next();
        // After a complete operand, "not" can only begin "not in".
        if (!word("in")) {
          syntax();
        }
        how = "not in";
        next();
      } else if (word("is")) {
        next();
        how = "is";
        if (word("not")) {
          how = "is not";
          next();
        }
      } else {
        break;
      }
      // Only here may a list or tuple be written; sum() would reach atom(), which refuses one.
      // Once a link of the chain has failed, later operands are only read.
      Value right = (how == "in" || how == "not in") && display_ahead() ?
        display(live && result) : sum(live && result);
      if (live && result) {
        result = compare(left, how, right);
      }
      chained = true;
      // The right operand becomes the left one of the next link.
      left = right;
    }
    return chained ? (live ? Value::boolean(result) : Value()) : left;
  }

  // A list or tuple display next: "[...]", "()", or "(x, ...)" (not a parenthesised
  // expression).
  bool display_ahead()
  {
    if (op("[")) {
      return true;
    }
    if (!op("(")) {
      return false;
    }
    // A '(' is ambiguous until the first expression has been read: a comma after it means a tuple.
    // That expression is parsed without evaluation, then the position is put back so that the
    // caller reads it properly.
    const State st = state();
    next();
    bool tuple = op(")");
    if (!tuple) {
      test(false);
      tuple = op(",");
    }
    restore(st);
    return tuple;
  }

  // A list or tuple display, as the right side of `in` takes one.
  Value display(bool live)
  {
    // Chosen before next() discards the opening bracket.
    const char * close = op("[") ? "]" : ")";
    next();
    Value v;
    v.kind = Value::Items;
    v.items = std::make_shared<std::vector<Value>>();
    // The closing bracket is tested again after each comma, so a trailing comma is accepted: (1,)
    // holds one item.
    while (!op(close)) {
      v.items->push_back(test(live));
      if (word("for")) {
        stray();
      }
      if (!op(",")) {
        break;
      }
      next();
    }
    expect(close);
    if (op(".") || op("[") || op("(")) {
      unsupported("operations on a list or tuple display");
    }
    return v;
  }

  // Applies one comparison operator to evaluated operands. call() uses it too, for min and max.
  bool compare(const Value & a, const std::string & how, const Value & b)
  {
    if (how == "==") {return equal(a, b);}
    if (how == "!=") {return !equal(a, b);}
    // Values carry no identity here, so "is" asks for the same kind and an equal value: 1 is 1.0
    // gives False, although 1 == 1.0 is true.
    if (how == "is") {return a.kind == Value::None ? b.kind == Value::None : equal(a, b) && a.kind == b.kind;}
    if (how == "is not") {return !compare(a, "is", b);}
    if (how == "in" || how == "not in") {
      bool found = false;
      if ((b.kind == Value::Str && a.kind == Value::Str) || (b.kind == Value::Bytes && a.kind == Value::Bytes)) {
        // For two strings or two bytes values, "in" looks for a substring and not for a single
        // item.
        found = b.s.find(a.s) != std::string::npos;
      } else if (b.kind == Value::Array) {
        for (size_t k = 0, n = length(b); k < n && !found; ++k) {
          found = equal(a, element(b, k));
        }
      } else if (b.kind == Value::Items) {
        for (size_t k = 0; k < b.items->size() && !found; ++k) {
          // Membership uses the same equality as ==, so 1.0 in [1] is true.
          found = equal(a, (*b.items)[k]);
        }
      } else if (b.kind == Value::Bytes && (a.kind == Value::Int || a.kind == Value::Bool)) {
        // The range test must come before the cast to char, which would otherwise turn 353 into 97
        // and find an 'a'.
        found = as_int(a) >= 0 && as_int(a) < 256 &&
          b.s.find(static_cast<char>(as_int(a))) != std::string::npos;
      } else if (b.kind == Value::Str) {
        raise("TypeError: 'in <string>' requires string as left operand, not " + type_name(a));
      } else if (b.kind == Value::Bytes) {
        raise("TypeError: a bytes-like object is required, not '" + type_name(a) + "'");
      } else {
        raise("TypeError: argument of type '" + type_name(b) + "' is not iterable");
      }
      return how == "in" ? found : !found;
    }
    int order;
    if (numeric(a) && numeric(b)) {
      const double x = as_double(a), y = as_double(b);
      order = x < y ? -1 : x > y ? 1 : 0;
      // With a NaN both tests above are false and order is 0, which would make <= and >= true.
      // Every ordering with NaN has to be false.
      if (std::isnan(x) || std::isnan(y)) {
        return false;
      }
    } else if (a.kind == b.kind && (a.kind == Value::Str || a.kind == Value::Bytes)) {
      // std::string compares bytes as unsigned, and for UTF-8 that is the order of the code
      // points, the order Python uses for str.
      order = a.s.compare(b.s);
    } else {
      raise("TypeError: '" + how + "' not supported between instances of '" + type_name(a) +
        "' and '" + type_name(b) + "'");
    }
    if (how == "<") {return order < 0;}
    if (how == "<=") {return order <= 0;}
    if (how == ">") {return order > 0;}
    return order >= 0;
  }

  // The loop makes + and - group from the left: 10 - 3 - 2 becomes 7 and then 5.
  Value sum(bool live)
  {
    Value v = product(live);
    while (op("+") || op("-")) {
      // Copied, because next() replaces tok_ before the operator is applied.
      const std::string how = tok_.text;
      next();
      Value r = product(live);
      if (live) {
        v = arithmetic(v, how, r);
      }
    }
    return v;
  }

  Value product(bool live)
  {
    Value v = unary(live);
    while (op("*") || op("/") || op("//") || op("%")) {
      const std::string how = tok_.text;
      next();
      Value r = unary(live);
      if (live) {
        v = arithmetic(v, how, r);
      }
    }
    return v;
  }

  Value arithmetic(const Value & a, const std::string & how, const Value & b)
  {
    if (how == "+" && a.kind == b.kind && (a.kind == Value::Str || a.kind == Value::Bytes)) {
      return Value::str(a.s + b.s, a.kind);
    }
    if (!numeric(a) || !numeric(b)) {
      raise("TypeError: unsupported operand type(s) for " + how + ": '" + type_name(a) +
        "' and '" + type_name(b) + "'");
    }
    // Bool counts as an integer here, so only a Float operand leads to floating-point results.
    const bool ints = a.kind != Value::Float && b.kind != Value::Float;
    const double x = as_double(a), y = as_double(b);
    // Tested before the integer branch, where dividing by zero would be undefined behaviour.
    if ((how == "/" || how == "//" || how == "%") && y == 0) {
      raise(ints ? "ZeroDivisionError: integer division or modulo by zero" :
        "ZeroDivisionError: float division by zero");
    }
    // True division gives a float even for two integers: 7 / 2 is 3.5.
    if (how == "/") {return Value::real(x / y);}
    if (ints) {
      // Python's ints do not overflow; past 64 bits the nearest float stands in.
      const int64_t p = as_int(a), q = as_int(b);
      int64_t r = 0;
      bool over = false;
      if (how == "+") {
        over = __builtin_add_overflow(p, q, &r);
      } else if (how == "-") {
        over = __builtin_sub_overflow(p, q, &r);
      } else if (how == "*") {
        over = __builtin_mul_overflow(p, q, &r);
      } else if (how == "**") {
        // A negative exponent leaves the integers: 2 ** -1 is 0.5.
        if (q < 0) {
          return Value::real(std::pow(x, y));
        }
        r = 1;
        // Stops at the first product that does not fit. For 2 ** 63 the 63rd multiplication
        // overflows, and std::pow gives the result below.
        for (int64_t k = 0; k < q && !over; ++k) {
          over = __builtin_mul_overflow(r, p, &r);
        }
      } else if (p == INT64_MIN && q == -1) {
        over = true;
      } else {
        // C++ rounds towards zero, Python downwards. For -7 and 2, p / q is -3 with a remainder
        // and the signs differ, so d is -4 and the modulo is -7 + 8 = 1.
        const int64_t d = p / q - ((p % q != 0) && ((p < 0) != (q < 0)));  // floor division
        r = how == "//" ? d : p - d * q;
      }
      if (!over) {
        return Value::integer(r);
      }
      if (how == "**") {return Value::real(std::pow(x, y));}
      if (how == "+") {return Value::real(x + y);}
      if (how == "-") {return Value::real(x - y);}
      if (how == "*") {return Value::real(x * y);}
      // Only INT64_MIN with -1 gets here: the quotient is 2 to the 63rd as a float, and the
      // remainder is 0.
      return how == "//" ? Value::real(-x) : Value::integer(0);
    }
    if (how == "+") {return Value::real(x + y);}
    if (how == "-") {return Value::real(x - y);}
    if (how == "*") {return Value::real(x * y);}
    if (how == "**") {return Value::real(std::pow(x, y));}
    // The same downward rounding for floats: -7.5 // 2 gives -4, and -7.5 % 2 gives -7.5 + 8 =
    // 0.5.
    const double d = std::floor(x / y);
    return how == "//" ? Value::real(d) : Value::real(x - d * y);
  }

  // A sign binds more loosely than a power to its right, so -2 ** 2 is -4: the recursive call
  // reads 2 ** 2 before the minus is applied.
  Value unary(bool live)
  {
    if (op("~")) {
      unsupported("the operator '~'");
    }
    if (op("-") || op("+")) {
      const bool minus = op("-");
      next();
      Value v = unary(live);
      if (!live) {
        return v;
      }
      if (!numeric(v)) {
        raise(std::string("TypeError: bad operand type for unary ") + (minus ? "-" : "+") + ": '" +
          type_name(v) + "'");
      }
      if (!minus) {
        // A plus sign turns a bool into an int, so +True is 1.
        return v.kind == Value::Bool ? Value::integer(v.b) : v;
      }
      // The negation of INT64_MIN does not fit in 64 bits, so it becomes a float.
      if (v.kind == Value::Float || as_int(v) == INT64_MIN) {
        return Value::real(-as_double(v));
      }
      return Value::integer(-as_int(v));
    }
    Value v = primary(live);
    if (op("**")) {
      next();
      // Reading the exponent with unary() allows 2 ** -1 and groups powers from the right: 2 ** 3
      // ** 2 is 2 ** 9, or 512.
      Value e = unary(live);
      if (live) {
        v = arithmetic(v, "**", e);
      }
    }
    return v;
  }

  // Reads a literal, a name or a parenthesised expression. Unsupported constructs raise even when
  // live is false, but an undefined name raises only when live, so a misspelt name passes the
  // constructor and shows at the first match that evaluates it.
  Value atom(bool live)
  {
    Value v;
    if (tok_.kind == Token::Number) {
      std::string t;
      // Underscores between digits, as in 1_000, are dropped, since the C conversion functions
      // stop at them.
      for (char c : tok_.text) {
        if (c != '_') {
          t += c;
        }
      }
      char * end = nullptr;
      const bool prefixed = t.size() > 2 && t[0] == '0' && std::strchr("xXoObB", t[1]);
      if (prefixed) {  // 0x1f, 0o17, 0b101
        const int base = std::tolower(static_cast<unsigned char>(t[1])) == 'x' ? 16 :
          std::tolower(static_cast<unsigned char>(t[1])) == 'o' ? 8 : 2;
        v = Value::integer(std::strtoll(t.c_str() + 2, &end, base));
      } else if (t.find_first_of(".eE") == std::string::npos) {
        v = Value::integer(std::strtoll(t.c_str(), &end, 10));
      } else {
        v = Value::real(std::strtod(t.c_str(), &end));
      }
      // The conversion stops at the first character that it cannot use, so for 12ab end is on the
      // a and the token is refused.
      if (*end != '\0') {
        syntax();
      }
    } else if (tok_.kind == Token::String || tok_.kind == Token::Bytes) {
      v = Value::str(tok_.text, tok_.kind == Token::Bytes ? Value::Bytes : Value::Str);
      next();
      while (tok_.kind == Token::String || tok_.kind == Token::Bytes) {  // "a" "b"
        v.s += tok_.text;
        next();
      }
      // Returns here because the token after the string has already been read, while most other
      // branches rely on the next() at the end.
      return v;
    } else if (tok_.kind == Token::Name) {
      // A reference into tok_, valid only until next() is called.
      const std::string & n = tok_.text;
      if (n == "True" || n == "False") {
        v = Value::boolean(n == "True");
      } else if (n == "None") {
        v = Value();
      } else if (n == "m") {
        v = m_;
      } else if (n == "len" || n == "abs" || n == "min" || n == "max" || n == "int" ||
        n == "float" || n == "str" || n == "bool")
      {
        // The value is just the name; call() looks at it to choose what to do.
        v = Value::str(n, Value::Builtin);
      } else if (kPythonBuiltins.count(n)) {
        unsupported("the builtin '" + n + "'");
      } else if (n == "lambda" || n == "await" || n == "yield") {
        unsupported("'" + n + "' expressions");
      } else if (n == "and" || n == "or" || n == "not" || n == "in" || n == "is" || n == "if" ||
        n == "else" || n == "for")
      {
        syntax();
      } else if (live) {
        raise("NameError: name '" + n + "' is not defined");
      }
    } else if (op("(")) {
      next();
      if (op(")")) {
        unsupported("tuples (other than after 'in')");
      }
      v = test(live);
      if (word("for")) {
        unsupported("generator expressions");
      }
      if (op(",")) {
        unsupported("tuples (other than after 'in')");
      }
      expect(")");
      return v;
    } else if (op("[")) {
      next();
      if (!op("]")) {
        // The first item is read only to choose between the two messages, as a list and a
        // comprehension are both refused here.
        test(false);
        if (word("for")) {
          unsupported("list comprehensions");
        }
      }
      unsupported("lists (other than after 'in')");
    } else if (op("{")) {
      unsupported("dict and set displays");
    } else if (op("*") || op("**")) {
      unsupported("starred expressions");
    } else {
      stray();
    }
    next();
    return v;
  }

  // Applies attributes, indexes and calls in the order written, each to the result so far, so
  // m.a[0].b walks down into nested messages.
  Value primary(bool live)
  {
    Value v = atom(live);
    for (;;) {
      if (op(".")) {
        next();
        if (tok_.kind != Token::Name) {
          syntax();
        }
        const std::string name = tok_.text;
        next();
        if (live) {
          v = attribute(v, name);
        }
      } else if (op("[")) {
        next();
        // The colon is looked for both before and after the index, to catch [:2] as well as [1:].
        if (op(":")) {
          unsupported("slices");
        }
        Value index = test(live);
        if (op(":")) {
          unsupported("slices");
        }
        if (op(",")) {
          unsupported("tuple indices");
        }
        expect("]");
        if (live) {
          v = subscript(v, index);
        }
      } else if (op("(")) {
        next();
        std::vector<Value> args;
        // Calls nest, so the previous state is put back afterwards: once an inner call ends, the
        // parser may still be inside the arguments of the outer one.
        const bool outer = in_call_;
        in_call_ = true;
        while (!op(")")) {
          if (op("*") || op("**")) {
            unsupported("starred arguments");
          }
          args.push_back(test(live));
          if (word("for")) {
            unsupported("generator expressions");
          }
          if (op("=")) {
            unsupported("keyword arguments");
          }
          if (!op(",")) {
            break;
          }
          next();
        }
        expect(")");
        in_call_ = outer;
        if (live) {
          v = call(v, args);
        }
      } else {
        return v;
      }
    }
  }

  // Tries real fields first, then the supported string methods. What is left is sorted into things
  // Python has but the tool does not evaluate, and names that do not exist.
  Value attribute(const Value & v, const std::string & name)
  {
    if (v.kind == Value::Message) {
      for (uint32_t k = 0; k < v.members->member_count_; ++k) {
        const MessageMember & m = v.members->members_[k];
        // The C++ placeholder of a message without fields is no field in Python.
        if (name == m.name_ && std::strcmp(m.name_, "structure_needs_at_least_one_member") != 0) {
          // The offset is relative to the start of this message, which may itself be nested or an
          // item of an array.
          return field_value(m, static_cast<const unsigned char *>(v.data) + m.offset_);
        }
      }
    }
    if (v.kind == Value::Str && (name == "startswith" || name == "endswith" || name == "lower" ||
      name == "upper" || name == "casefold" || name == "strip"))
    {
      Value method = Value::str(name, Value::Method);
      // Keeps its own copy of the string, because primary() overwrites the value the method was
      // taken from.
      method.self = std::make_shared<Value>(v);
      return method;
    }
    if (v.kind == Value::Str && kStrMethods.count(name)) {
      unsupported("the str method '" + name + "'");
    }
    if (v.kind == Value::Bytes && kBytesMethods.count(name)) {
      unsupported("the bytes method '" + name + "'");
    }
    // What Python's values have besides: a message's own methods, arrays' and numbers'.
    if ((v.kind == Value::Message && (name[0] == '_' || name == "get_fields_and_field_types" ||
      name == "SLOT_TYPES")) || v.kind == Value::Array || v.kind == Value::Method ||
      v.kind == Value::Builtin || (numeric(v) && (name == "real" || name == "imag" ||
      name == "conjugate" || name == "numerator" || name == "denominator" ||
      name == "bit_length" || name == "bit_count" || name == "to_bytes" ||
      name == "as_integer_ratio" || name == "is_integer" || name == "hex")))
    {
      unsupported("the attribute '" + name + "' of a " + type_name(v) + " value");
    }
    raise("AttributeError: '" + type_name(v) + "' object has no attribute '" + name + "'");
  }

  // Works on arrays, text and bytes. A bool is a valid index, as in Python, where x[True] is x[1].
  Value subscript(const Value & v, const Value & index)
  {
    if (index.kind != Value::Int && index.kind != Value::Bool) {
      raise("TypeError: indices must be integers, not " + type_name(index));
    }
    if (v.kind != Value::Array && v.kind != Value::Str && v.kind != Value::Bytes) {
      raise("TypeError: '" + type_name(v) + "' object is not subscriptable");
    }
    const int64_t n = static_cast<int64_t>(length(v));
    int64_t k = as_int(index);
    // A negative index counts from the end: with 5 items, -1 becomes 4, while -6 becomes -1 and is
    // refused.
    if (k < 0) {
      k += n;
    }
    if (k < 0 || k >= n) {
      raise("IndexError: index out of range");
    }
    if (v.kind == Value::Array) {
      return element(v, static_cast<size_t>(k));
    }
    if (v.kind == Value::Bytes) {
      // An item of bytes is an int from 0 to 255, hence the cast to unsigned.
      return Value::integer(static_cast<unsigned char>(v.s[static_cast<size_t>(k)]));
    }
    // The k-th character of UTF-8 text.
    size_t at = 0;
    // c counts the bytes that start a character. The loop needs no end test, because k is below
    // length(), which counts the same bytes. For 'aßc'[1] it stops at byte 1, and end then moves
    // to 3.
    for (int64_t c = 0; ; ++at) {
      if ((static_cast<unsigned char>(v.s[at]) & 0xc0) != 0x80 && c++ == k) {
        break;
      }
    }
    size_t end = at + 1;
    while (end < v.s.size() && (static_cast<unsigned char>(v.s[end]) & 0xc0) == 0x80) {
      ++end;
    }
    return Value::str(v.s.substr(at, end - at));
  }

  // Python's str.strip(): whitespace, or any of the characters given.
  static std::string strip(const std::string & s, const std::string * chars)
  {
    // Works on whole characters and not on bytes, so that a character of several bytes is matched
    // or kept as one. A null chars means whitespace, while an empty string strips nothing.
    std::vector<std::string> strip_set;
    if (chars) {
      for (size_t at = 0, n = 0; at < chars->size(); at += n) {
        code_point(*chars, at, n);
        strip_set.push_back(chars->substr(at, n));
      }
    }
    std::vector<std::string> parts;
    for (size_t at = 0, n = 0; at < s.size(); at += n) {
      code_point(s, at, n);
      parts.push_back(s.substr(at, n));
    }
    auto stripped = [&](const std::string & c) {
        if (chars) {
          return std::find(strip_set.begin(), strip_set.end(), c) != strip_set.end();
        }
        size_t n = 0;
        const uint32_t cp = code_point(c, 0, n);
        return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 ||
               cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
               cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
      };
    size_t a = 0, b = parts.size();
    // The a < b test ends the scan when everything is stripped, which gives an empty string.
    while (a < b && stripped(parts[a])) {
      ++a;
    }
    while (b > a && stripped(parts[b - 1])) {
      --b;
    }
    std::string out;
    for (size_t k = a; k < b; ++k) {
      out += parts[k];
    }
    return out;
  }

  // Runs a bound string method or one of the supported builtins on arguments that are already
  // evaluated.
  Value call(const Value & f, const std::vector<Value> & args)
  {
    if (f.kind == Value::Method) {
      const std::string & s = f.self->s;
      if (f.s == "lower" || f.s == "upper" || f.s == "casefold") {
        if (!args.empty()) {
          raise("TypeError: str." + f.s + "() takes no arguments (" +
            std::to_string(args.size()) + " given)");
        }
        return Value::str(change_case(s, f.s));
      }
      if (f.s == "strip") {
        if (args.size() > 1 || (args.size() == 1 && args[0].kind != Value::Str &&
          args[0].kind != Value::None))
        {
          unsupported("strip() with other than one str argument");
        }
        // strip(None) means the same as strip(), as in Python.
        return Value::str(strip(s, args.empty() || args[0].kind == Value::None ? nullptr : &args[0].s));
      }
      if (args.size() != 1 || args[0].kind != Value::Str) {
        unsupported(f.s + "() with other than one str argument");
      }
      const std::string & a = args[0].s;
      // compare() cuts its range at the end of s, so a string that is too short simply differs.
      // For endswith the sizes are tested first, as the unsigned subtraction would wrap round.
      return Value::boolean(f.s == "startswith" ? s.compare(0, a.size(), a) == 0 :
               s.size() >= a.size() && s.compare(s.size() - a.size(), a.size(), a) == 0);
    }
    if (f.kind != Value::Builtin) {
      raise("TypeError: '" + type_name(f) + "' object is not callable");
    }
    const std::string & n = f.s;
    // Handled before the argument count check, since min and max take several arguments. A single
    // array stands for its items.
    if (n == "min" || n == "max") {
      std::vector<Value> items = args;
      if (args.size() == 1 && args[0].kind == Value::Array) {
        items.clear();
        for (size_t k = 0, len = length(args[0]); k < len; ++k) {
          items.push_back(element(args[0], k));
        }
      }
      if (items.empty()) {
        raise("ValueError: " + n + "() arg is an empty sequence");
      }
      Value best = items[0];
      for (const auto & x : items) {
        // The comparison is strict, so the first of several equal items is kept: min(1, 1.0) is 1.
        if (compare(x, n == "min" ? "<" : ">", best)) {
          best = x;
        }
      }
      return best;
    }
    // Without an argument these give the zero value of their type, as in Python.
    if (args.empty() && (n == "int" || n == "float" || n == "str" || n == "bool")) {
      return n == "int" ? Value::integer(0) : n == "float" ? Value::real(0) :
             n == "str" ? Value::str("") : Value::boolean(false);
    }
    if (n == "int" && args.size() == 2) {
      unsupported("int() with a base");
    }
    if (args.size() != 1) {
      raise("TypeError: " + n + "() takes exactly one argument (" + std::to_string(args.size()) +
        " given)");
    }
    const Value & a = args[0];
    if (n == "len") {return Value::integer(static_cast<int64_t>(length(a)));}
    if (n == "bool") {return Value::boolean(truth(a));}
    if (n == "str") {
      switch (a.kind) {
        case Value::Str: return a;
        case Value::None: return Value::str("None");
        case Value::Bool: return Value::str(a.b ? "True" : "False");
        case Value::Int: return Value::str(std::to_string(a.i));
        case Value::Float: return Value::str(python_float(a.f));
        case Value::Bytes: return Value::str(python_bytes(a.s));
        default: unsupported("str() of a " + type_name(a) + " value");
      }
    }
    if (n == "abs") {
      if (!numeric(a)) {
        raise("TypeError: bad operand type for abs(): '" + type_name(a) + "'");
      }
      // The absolute value of INT64_MIN does not fit in 64 bits, so it becomes a float.
      if (a.kind == Value::Float || as_int(a) == INT64_MIN) {
        return Value::real(std::fabs(as_double(a)));
      }
      return Value::integer(as_int(a) < 0 ? -as_int(a) : as_int(a));
    }
    // Only int and float get this far; the other builtins have returned by now.
    if (a.kind == Value::Str) {
      char * end = nullptr;
      const std::string t = strip(a.s, nullptr);  // as Python's int() and float() take it
      if (n == "int") {
        const long long r = std::strtoll(t.c_str(), &end, 10);
        // The whole text must be used: '12.5' stops int() at the dot. Empty text needs its own
        // test, because end would then stand on the terminating zero and look like success.
        if (t.empty() || *end != '\0') {
          raise("ValueError: invalid literal for int() with base 10: " + python_string(t));
        }
        return Value::integer(r);
      }
      const double r = std::strtod(t.c_str(), &end);
      if (t.empty() || *end != '\0') {
        raise("ValueError: could not convert string to float: " + python_string(t));
      }
      return Value::real(r);
    }
    if (!numeric(a)) {
      raise("TypeError: " + n + "() argument must be a string or a number, not '" +
        type_name(a) + "'");
    }
    if (n == "float") {
      return Value::real(as_double(a));
    }
    if (a.kind != Value::Float) {
      return Value::integer(as_int(a));
    }
    // Converting NaN or infinity to an integer is undefined in C++, so both must be caught before
    // the cast.
    if (std::isnan(a.f)) {
      raise("ValueError: cannot convert float NaN to integer");
    }
    if (std::isinf(a.f)) {
      raise("OverflowError: cannot convert float infinity to integer");
    }
    // 9.2e18 lies just below 2 to the 63rd, so the cast always fits. It drops the fraction towards
    // zero, -2.7 giving -2; larger values stay whole-numbered floats.
    return std::fabs(a.f) < 9.2e18 ? Value::integer(static_cast<int64_t>(a.f)) :
           Value::real(std::trunc(a.f));
  }

  const std::string & expr_;
  const Value & m_;
  // Index of the first character after tok_.
  size_t at_ = 0;
  Token tok_;
  bool in_call_ = false;  // reading a call's arguments
};

}  // namespace

// Throws when the expression cannot be read, so a PythonFilter that exists holds text that parsed
// once. The check uses expression_, as the parameter has been moved from.
PythonFilter::PythonFilter(std::string expression)
: expression_(std::move(expression))
{
  // Read once without a message: a syntax error shows before anything is received.
  const Value none;
  Evaluator(expression_, none).run(false);
}

// With no member given, m stands for the whole message.
bool PythonFilter::matches(const MessageMembers * members, const void * message) const
{
  return matches(nullptr, members, message);
}

// With a member, data is the address of that field itself, m becomes the field's value and members
// is not used. Without one, data is a message described by members.
bool PythonFilter::matches(const MessageMember * member, const MessageMembers * members,
  const void * data) const
{
  Value m;
  if (member) {
    m = field_value(*member, data);
  } else {
    m.kind = Value::Message;
    m.members = members;
    m.data = data;
  }
  // A new Evaluator is needed for each match, as parsing uses one up. Run-time errors, such as a
  // missing field, pass on to the caller.
  return truth(Evaluator(expression_, m).run());
}

// Here m is a bytes value and not a message, so expressions such as len(m) > 4 or b'ab' in m apply
// and field names do not.
bool PythonFilter::matches_bytes(const std::string & bytes) const
{
  const Value m = Value::str(bytes, Value::Bytes);
  return truth(Evaluator(expression_, m).run());
}

}  // namespace korva_ros2_tools
