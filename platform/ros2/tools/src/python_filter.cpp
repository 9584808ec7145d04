#include <korva_ros2_tools/python_filter.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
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

struct Value
{
  enum Kind {None, Bool, Int, Float, Str, Bytes, Message, Array, Method, Builtin};
  Kind kind = None;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;  // Str, Bytes; the name of a Method or Builtin
  const MessageMembers * members = nullptr;  // Message
  const MessageMember * member = nullptr;  // Array
  const void * data = nullptr;
  std::shared_ptr<Value> self;  // a Method's string

  static Value boolean(bool v) {Value x; x.kind = Bool; x.b = v; return x;}
  static Value integer(int64_t v) {Value x; x.kind = Int; x.i = v; return x;}
  static Value real(double v) {Value x; x.kind = Float; x.f = v; return x;}
  static Value str(std::string v, Kind k = Str) {Value x; x.kind = k; x.s = std::move(v); return x;}
};

[[noreturn]] void raise(const std::string & what) {throw std::runtime_error(what);}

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
    case Value::Array: return v.member->resize_function ? "array" : "numpy.ndarray";
    case Value::Method: return "builtin_function_or_method";
    case Value::Builtin: return "builtin_function_or_method";
  }
  return "object";
}

const MessageMembers * nested(const MessageMember & m)
{
  return static_cast<const MessageMembers *>(m.members_->data);
}

size_t array_size(const MessageMember & m, const void * field)
{
  return m.size_function ? m.size_function(field) : m.array_size_;
}

// One value of a primitive or nested type at p, as the Python message holds it.
Value item_value(const MessageMember & m, const void * p)
{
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
    case its::ROS_TYPE_OCTET:
      return Value::str(std::string(1, *static_cast<const char *>(p)), Value::Bytes);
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

Value element(const Value & v, size_t k)
{
  const MessageMember & m = *v.member;
  if (m.type_id_ == its::ROS_TYPE_MESSAGE || m.type_id_ == its::ROS_TYPE_STRING ||
    m.type_id_ == its::ROS_TYPE_WSTRING)
  {
    return item_value(m, m.get_const_function(v.data, k));
  }
  alignas(16) unsigned char value[16] = {};
  m.fetch_function(v.data, k, value);
  if (m.type_id_ == its::ROS_TYPE_OCTET) {
    return Value::integer(value[0]);  // an item of a bytes-like array is an int
  }
  return item_value(m, value);
}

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

bool numeric(const Value & v) {return v.kind == Value::Bool || v.kind == Value::Int || v.kind == Value::Float;}
double as_double(const Value & v) {return v.kind == Value::Float ? v.f : v.kind == Value::Int ? v.i : v.b;}
int64_t as_int(const Value & v) {return v.kind == Value::Int ? v.i : v.b;}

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
  enum Kind {End, Number, String, Bytes, Name, Op} kind = End;
  std::string text;
};

class Evaluator
{
public:
  Evaluator(const std::string & expr, const Value & m)
  : expr_(expr), m_(m) {next();}

  // live false: only read, for its syntax.
  Value run(bool live = true)
  {
    Value v = test(live);
    if (tok_.kind != Token::End) {
      syntax();
    }
    return v;
  }

private:
  [[noreturn]] void syntax() {raise("SyntaxError: invalid syntax: " + expr_);}

  void next()
  {
    while (at_ < expr_.size() && std::isspace(static_cast<unsigned char>(expr_[at_]))) {
      ++at_;
    }
    tok_ = Token();
    if (at_ >= expr_.size()) {
      return;
    }
    const char c = expr_[at_];
    if (std::isdigit(static_cast<unsigned char>(c)) ||
      (c == '.' && at_ + 1 < expr_.size() && std::isdigit(static_cast<unsigned char>(expr_[at_ + 1]))))
    {
      size_t end = at_;
      while (end < expr_.size() && (std::isalnum(static_cast<unsigned char>(expr_[end])) ||
        expr_[end] == '.' || expr_[end] == '_' ||
        ((expr_[end] == '+' || expr_[end] == '-') && (expr_[end - 1] == 'e' || expr_[end - 1] == 'E'))))
      {
        ++end;
      }
      tok_ = {Token::Number, expr_.substr(at_, end - at_)};
      at_ = end;
      return;
    }
    const bool bytes = (c == 'b' || c == 'B') && at_ + 1 < expr_.size() &&
      (expr_[at_ + 1] == '\'' || expr_[at_ + 1] == '"');
    if (c == '\'' || c == '"' || bytes) {
      at_ += bytes;
      const char quote = expr_[at_++];
      std::string s;
      while (at_ < expr_.size() && expr_[at_] != quote) {
        char ch = expr_[at_++];
        if (ch == '\\' && at_ < expr_.size()) {
          const char e = expr_[at_++];
          switch (e) {
            case 'n': ch = '\n'; break;
            case 't': ch = '\t'; break;
            case 'r': ch = '\r'; break;
            case '0': ch = '\0'; break;
            case 'x':
              if (at_ + 2 > expr_.size()) {
                syntax();
              }
              ch = static_cast<char>(std::stoi(expr_.substr(at_, 2), nullptr, 16));
              at_ += 2;
              break;
            default: ch = e;
          }
        }
        s += ch;
      }
      if (at_ >= expr_.size()) {
        syntax();
      }
      ++at_;
      tok_ = {bytes ? Token::Bytes : Token::String, s};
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
    for (const char * op : {"**", "//", "==", "!=", "<=", ">=", "<", ">", "+", "-", "*", "/",
        "%", "(", ")", "[", "]", ".", ","})
    {
      if (expr_.compare(at_, std::strlen(op), op) == 0) {
        tok_ = {Token::Op, op};
        at_ += std::strlen(op);
        return;
      }
    }
    syntax();
  }

  bool is(Token::Kind k, const char * text) const {return tok_.kind == k && tok_.text == text;}
  bool op(const char * text) const {return is(Token::Op, text);}
  bool word(const char * text) const {return is(Token::Name, text);}
  void expect(const char * text)
  {
    if (!op(text)) {
      syntax();
    }
    next();
  }

  // `live` false: the operand is only read (and/or short-circuit), never evaluated.
  Value test(bool live)
  {
    Value v = conjunction(live);
    while (word("or")) {
      next();
      const bool take = live && !truth(v);
      Value r = conjunction(take);
      if (take) {
        v = r;
      }
    }
    return v;
  }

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

  Value negation(bool live)
  {
    if (word("not")) {
      next();
      Value v = negation(live);
      return live ? Value::boolean(!truth(v)) : Value();
    }
    return comparison(live);
  }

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
      Value right = sum(live && result);
      if (live && result) {
        result = compare(left, how, right);
      }
      chained = true;
      left = right;
    }
    return chained ? (live ? Value::boolean(result) : Value()) : left;
  }

  bool compare(const Value & a, const std::string & how, const Value & b)
  {
    if (how == "==") {return equal(a, b);}
    if (how == "!=") {return !equal(a, b);}
    if (how == "is") {return a.kind == Value::None ? b.kind == Value::None : equal(a, b) && a.kind == b.kind;}
    if (how == "is not") {return !compare(a, "is", b);}
    if (how == "in" || how == "not in") {
      bool found = false;
      if ((b.kind == Value::Str && a.kind == Value::Str) || (b.kind == Value::Bytes && a.kind == Value::Bytes)) {
        found = b.s.find(a.s) != std::string::npos;
      } else if (b.kind == Value::Array) {
        for (size_t k = 0, n = length(b); k < n && !found; ++k) {
          found = equal(a, element(b, k));
        }
      } else {
        raise("TypeError: argument of type '" + type_name(b) + "' is not iterable");
      }
      return how == "in" ? found : !found;
    }
    int order;
    if (numeric(a) && numeric(b)) {
      const double x = as_double(a), y = as_double(b);
      order = x < y ? -1 : x > y ? 1 : 0;
      if (std::isnan(x) || std::isnan(y)) {
        return false;
      }
    } else if (a.kind == b.kind && (a.kind == Value::Str || a.kind == Value::Bytes)) {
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

  Value sum(bool live)
  {
    Value v = product(live);
    while (op("+") || op("-")) {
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
    const bool ints = a.kind != Value::Float && b.kind != Value::Float;
    const double x = as_double(a), y = as_double(b);
    if ((how == "/" || how == "//" || how == "%") && y == 0) {
      raise(ints ? "ZeroDivisionError: integer division or modulo by zero" :
        "ZeroDivisionError: float division by zero");
    }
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
        if (q < 0) {
          return Value::real(std::pow(x, y));
        }
        r = 1;
        for (int64_t k = 0; k < q && !over; ++k) {
          over = __builtin_mul_overflow(r, p, &r);
        }
      } else if (p == INT64_MIN && q == -1) {
        over = true;
      } else {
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
      return how == "//" ? Value::real(-x) : Value::integer(0);
    }
    if (how == "+") {return Value::real(x + y);}
    if (how == "-") {return Value::real(x - y);}
    if (how == "*") {return Value::real(x * y);}
    if (how == "**") {return Value::real(std::pow(x, y));}
    const double d = std::floor(x / y);
    return how == "//" ? Value::real(d) : Value::real(x - d * y);
  }

  Value unary(bool live)
  {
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
        return v.kind == Value::Bool ? Value::integer(v.b) : v;
      }
      if (v.kind == Value::Float || as_int(v) == INT64_MIN) {
        return Value::real(-as_double(v));
      }
      return Value::integer(-as_int(v));
    }
    Value v = primary(live);
    if (op("**")) {
      next();
      Value e = unary(live);
      if (live) {
        v = arithmetic(v, "**", e);
      }
    }
    return v;
  }

  Value atom(bool live)
  {
    Value v;
    if (tok_.kind == Token::Number) {
      std::string t;
      for (char c : tok_.text) {
        if (c != '_') {
          t += c;
        }
      }
      char * end = nullptr;
      if (t.find_first_of(".eE") == std::string::npos) {
        v = Value::integer(std::strtoll(t.c_str(), &end, 10));
      } else {
        v = Value::real(std::strtod(t.c_str(), &end));
      }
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
      return v;
    } else if (tok_.kind == Token::Name) {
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
        v = Value::str(n, Value::Builtin);
      } else if (n == "and" || n == "or" || n == "not" || n == "in" || n == "is") {
        syntax();
      } else if (live) {
        raise("NameError: name '" + n + "' is not defined");
      }
    } else if (op("(")) {
      next();
      v = test(live);
      expect(")");
      return v;
    } else {
      syntax();
    }
    next();
    return v;
  }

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
        Value index = test(live);
        expect("]");
        if (live) {
          v = subscript(v, index);
        }
      } else if (op("(")) {
        next();
        std::vector<Value> args;
        while (!op(")")) {
          args.push_back(test(live));
          if (!op(",")) {
            break;
          }
          next();
        }
        expect(")");
        if (live) {
          v = call(v, args);
        }
      } else {
        return v;
      }
    }
  }

  Value attribute(const Value & v, const std::string & name)
  {
    if (v.kind == Value::Message) {
      for (uint32_t k = 0; k < v.members->member_count_; ++k) {
        const MessageMember & m = v.members->members_[k];
        // The C++ placeholder of a message without fields is no field in Python.
        if (name == m.name_ && std::strcmp(m.name_, "structure_needs_at_least_one_member") != 0) {
          return field_value(m, static_cast<const unsigned char *>(v.data) + m.offset_);
        }
      }
    }
    if (v.kind == Value::Str && (name == "startswith" || name == "endswith" || name == "lower" ||
      name == "upper" || name == "strip"))
    {
      Value method = Value::str(name, Value::Method);
      method.self = std::make_shared<Value>(v);
      return method;
    }
    raise("AttributeError: '" + type_name(v) + "' object has no attribute '" + name + "'");
  }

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
      return Value::integer(static_cast<unsigned char>(v.s[static_cast<size_t>(k)]));
    }
    // The k-th character of UTF-8 text.
    size_t at = 0;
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

  Value call(const Value & f, const std::vector<Value> & args)
  {
    if (f.kind == Value::Method) {
      const std::string & s = f.self->s;
      if (f.s == "lower" || f.s == "upper" || f.s == "strip") {
        std::string out = s;
        if (f.s == "strip") {
          const size_t a = out.find_first_not_of(" \t\n\r\f\v");
          out = a == std::string::npos ? "" : out.substr(a, out.find_last_not_of(" \t\n\r\f\v") - a + 1);
        } else {
          for (auto & c : out) {
            c = static_cast<char>(f.s == "lower" ? std::tolower(static_cast<unsigned char>(c)) :
              std::toupper(static_cast<unsigned char>(c)));
          }
        }
        return Value::str(out);
      }
      if (args.size() != 1 || args[0].kind != Value::Str) {
        raise("TypeError: " + f.s + " takes one str argument");
      }
      const std::string & a = args[0].s;
      return Value::boolean(f.s == "startswith" ? s.compare(0, a.size(), a) == 0 :
               s.size() >= a.size() && s.compare(s.size() - a.size(), a.size(), a) == 0);
    }
    if (f.kind != Value::Builtin) {
      raise("TypeError: '" + type_name(f) + "' object is not callable");
    }
    const std::string & n = f.s;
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
        if (compare(x, n == "min" ? "<" : ">", best)) {
          best = x;
        }
      }
      return best;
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
        default: raise("TypeError: str() of a " + type_name(a) + " is not read here");
      }
    }
    if (n == "abs") {
      if (!numeric(a)) {
        raise("TypeError: bad operand type for abs(): '" + type_name(a) + "'");
      }
      if (a.kind == Value::Float || as_int(a) == INT64_MIN) {
        return Value::real(std::fabs(as_double(a)));
      }
      return Value::integer(as_int(a) < 0 ? -as_int(a) : as_int(a));
    }
    if (a.kind == Value::Str) {
      char * end = nullptr;
      const std::string t = a.s;
      if (n == "int") {
        const long long r = std::strtoll(t.c_str(), &end, 10);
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
    if (std::isnan(a.f)) {
      raise("ValueError: cannot convert float NaN to integer");
    }
    if (std::isinf(a.f)) {
      raise("OverflowError: cannot convert float infinity to integer");
    }
    return std::fabs(a.f) < 9.2e18 ? Value::integer(static_cast<int64_t>(a.f)) :
           Value::real(std::trunc(a.f));
  }

  const std::string & expr_;
  const Value & m_;
  size_t at_ = 0;
  Token tok_;
};

}  // namespace

PythonFilter::PythonFilter(std::string expression)
: expression_(std::move(expression))
{
  // Read once without a message: a syntax error shows before anything is received.
  const Value none;
  Evaluator(expression_, none).run(false);
}

bool PythonFilter::matches(const MessageMembers * members, const void * message) const
{
  return matches(nullptr, members, message);
}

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
  return truth(Evaluator(expression_, m).run());
}

bool PythonFilter::matches_bytes(const std::string & bytes) const
{
  const Value m = Value::str(bytes, Value::Bytes);
  return truth(Evaluator(expression_, m).run());
}

}  // namespace korva_ros2_tools
