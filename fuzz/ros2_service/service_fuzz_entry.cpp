/*
 * Decodes a byte string as one of a fixed list of service messages and, for parameter requests,
 * answers it from a small parameter store and encodes the answer. run_one splits off the selector
 * byte and calls the matching entry of kinds(), which holds one decode function per message type.
 * seeds() builds inputs for the same path with literal selector numbers, so the order of kinds()
 * and those numbers must change together.
 */
#include "service_fuzz_entry.hpp"

#include <functional>
#include <memory>
#include <string>

#include <composition_interfaces/srv/load_node.hpp>
#include <korva_cdr/cdr.hpp>
#include <rclcpp/detail/parameter_service_handlers.hpp>
#include <rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp>
#include <rosidl_typesupport_introspection_cpp/service_type_support_decl.hpp>
#include <std_srvs/srv/set_bool.hpp>
#include <std_srvs/srv/trigger.hpp>

namespace korva_service_fuzz
{

namespace
{

namespace ti = rosidl_typesupport_introspection_cpp;
namespace srv = rcl_interfaces::srv;
using korva_cdr::MessageMembers;

template<class T>
const MessageMembers * members()
{
  // The handle's data is an untyped pointer; the cast holds because the handle comes from the
  // introspection type support, whose data is a MessageMembers.
  return static_cast<const MessageMembers *>(ti::get_message_type_support_handle<T>()->data);
}

// Built anew for each parameter request, so a value set by one input cannot change the outcome of
// the next. The four parameters differ in their constraints, giving the handlers a distinct case
// for each.
std::unique_ptr<rclcpp::node_interfaces::NodeParameters> store(bool allow_undeclared)
{
  auto p = std::make_unique<rclcpp::node_interfaces::NodeParameters>(
    "/fuzzed", std::map<std::string, rclcpp::ParameterValue>{}, allow_undeclared, false);
  rcl_interfaces::msg::ParameterDescriptor range;
  range.integer_range.resize(1);
  range.integer_range[0].from_value = -5;
  range.integer_range[0].to_value = 50;
  // Allowed values run -5, 0, 5 and so on to 50; the default 10 is three steps up, and the 15 in
  // seeds() is four.
  range.integer_range[0].step = 5;
  p->declare_parameter("rate", rclcpp::ParameterValue(10), range);
  rcl_interfaces::msg::ParameterDescriptor fp;
  fp.floating_point_range.resize(1);
  fp.floating_point_range[0].from_value = 0.0;
  fp.floating_point_range[0].to_value = 1.0;
  // Allowed values are 0, 0.25, 0.5, 0.75 and 1, so the 0.8 in seeds() falls between two steps.
  fp.floating_point_range[0].step = 0.25;
  p->declare_parameter("gain", rclcpp::ParameterValue(0.5), fp);
  rcl_interfaces::msg::ParameterDescriptor ro;
  ro.read_only = true;
  p->declare_parameter("id", rclcpp::ParameterValue("abc"), ro);
  rcl_interfaces::msg::ParameterDescriptor dyn;
  // Lets a set change the type, as seeds() does by sending strings to this integer array.
  dyn.dynamic_typing = true;
  p->declare_parameter("a.b.c", rclcpp::ParameterValue(std::vector<int64_t>{1, 2}), dyn);
  auto keep = p->add_on_set_parameters_callback([](const std::vector<rclcpp::Parameter> & ps) {
      rcl_interfaces::msg::SetParametersResult r;
      // Batches of 100 or more parameters are refused, which exercises the callback's rejection
      // path too.
      r.successful = ps.size() < 100;
      return r;
    });
  // rclcpp holds set callbacks weakly, so the handle has to outlive this function for the batch
  // limit to apply.
  static std::vector<decltype(keep)> handles;  // callbacks live as long as the process
  handles.push_back(keep);
  // The seventeenth handle pushes out the oldest, which bounds memory over a long run; the one for
  // the store just built is at the back and stays.
  if (handles.size() > 16) {
    handles.erase(handles.begin());
  }
  return p;
}

struct Kind
{
  const MessageMembers * members;
  // Takes the sample without its selector byte, its length, and whether the store accepts
  // undeclared parameters.
  std::function<void(const uint8_t *, size_t, bool)> run;
};

// Decodes into a typed message; answers it when it is a parameter request.
template<class Msg, class Response = void>
Kind kind()
{
  return Kind{members<Msg>(), [](const uint8_t * d, size_t n, bool undeclared) {
      Msg msg;
      // A rejected sample is a normal outcome and ends the input here, before any handler sees a
      // partly filled message.
      if (!korva_cdr::deserialize(members<Msg>(), d, n, &msg)) {
        return;
      }
      // With Response left void the type is only decoded: replies and requests of other services
      // need no store.
      if constexpr (!std::is_void_v<Response>) {
        auto p = store(undeclared);
        Response res;
        rclcpp::detail::handle(*p, msg, res);
        std::vector<uint8_t> out;
        korva_cdr::serialize(members<Response>(), &res, out);  // the answer must encode
      }
    }};
}

// An entry's position is its selector, 0 to 14. Adding or moving entries changes what existing
// corpus files decode as: even an append alters the modulo in run_one.
const std::vector<Kind> & kinds()
{
  static const std::vector<Kind> k = {
    kind<srv::GetParameters::Request, srv::GetParameters::Response>(),
    kind<srv::GetParameterTypes::Request, srv::GetParameterTypes::Response>(),
    kind<srv::SetParameters::Request, srv::SetParameters::Response>(),
    kind<srv::SetParametersAtomically::Request, srv::SetParametersAtomically::Response>(),
    kind<srv::DescribeParameters::Request, srv::DescribeParameters::Response>(),
    kind<srv::ListParameters::Request, srv::ListParameters::Response>(),
    kind<srv::GetParameters::Response>(),
    kind<srv::SetParameters::Response>(),
    kind<srv::DescribeParameters::Response>(),
    kind<srv::ListParameters::Response>(),
    kind<std_srvs::srv::Trigger::Request>(),
    kind<std_srvs::srv::Trigger::Response>(),
    kind<std_srvs::srv::SetBool::Request>(),
    kind<std_srvs::srv::SetBool::Response>(),
    kind<composition_interfaces::srv::LoadNode::Request>(),
  };
  return k;
}

// The index may carry the 0x80 flag as well as the position in kinds(); run_one separates the two.
template<class Msg>
std::vector<uint8_t> seed(uint8_t index, const Msg & msg)
{
  std::vector<uint8_t> out;
  korva_cdr::serialize(members<Msg>(), &msg, out);
  out.insert(out.begin(), index);
  return out;
}

}  // namespace

void run_one(const uint8_t * data, size_t size)
{
  // The selector must exist before data[0] is read. A lone selector is still run, as a sample of
  // length zero.
  if (size < 1) {
    return;
  }
  const auto & k = kinds();
  // The low seven bits pick the type and the top bit allows undeclared parameters. For example
  // 0x83 gives 3 % 15 = 3 with the flag set, and 0x7f gives 127 % 15 = 7 without it.
  k[(data[0] & 0x7f) % k.size()].run(data + 1, size - 1, data[0] & 0x80);
}

std::vector<std::vector<uint8_t>> seeds()
{
  std::vector<std::vector<uint8_t>> out;
  srv::GetParameters::Request get;
  get.names = {"rate", "gain", "missing"};
  out.push_back(seed(0, get));
  srv::GetParameterTypes::Request types;
  types.names = {"id", "a.b.c"};
  out.push_back(seed(1, types));
  srv::SetParameters::Request set;
  // One change per declared parameter: an integer on its step, a double off its step, a write to a
  // read-only string, and a change of type. Each type number must match the value field filled
  // beside it.
  set.parameters.resize(4);
  set.parameters[0].name = "rate";
  set.parameters[0].value.type = 2;
  set.parameters[0].value.integer_value = 15;
  set.parameters[1].name = "gain";
  set.parameters[1].value.type = 3;
  set.parameters[1].value.double_value = 0.8;
  set.parameters[2].name = "id";
  set.parameters[2].value.type = 4;
  set.parameters[2].value.string_value = "x";
  set.parameters[3].name = "a.b.c";
  set.parameters[3].value.type = 9;
  set.parameters[3].value.string_array_value = {"p", "q"};
  out.push_back(seed(2, set));
  srv::SetParametersAtomically::Request atomic;
  atomic.parameters = set.parameters;
  // Position 3 with the top bit set, the one seed that runs against a store allowing undeclared
  // parameters.
  out.push_back(seed(3 | 0x80, atomic));
  srv::DescribeParameters::Request describe;
  describe.names = {"rate", "nope"};
  out.push_back(seed(4, describe));
  srv::ListParameters::Request list;
  // The prefixes overlap: a.b.c lies under both.
  list.prefixes = {"a", "a.b"};
  list.depth = 2;
  out.push_back(seed(5, list));
  std_srvs::srv::SetBool::Request sb;
  sb.data = true;
  out.push_back(seed(12, sb));
  composition_interfaces::srv::LoadNode::Request load;
  load.package_name = "lib";
  load.plugin_name = "ns::Class";
  // Reuses the four parameters as nested data; this type is only decoded, so they reach no store.
  load.parameters = set.parameters;
  out.push_back(seed(14, load));
  return out;
}

}  // namespace korva_service_fuzz
