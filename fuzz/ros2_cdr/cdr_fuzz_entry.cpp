/*
 * Turns arbitrary bytes into a round-trip check of the CDR encoder and decoder, working through
 * introspection members alone. The first byte picks an entry from one fixed type table and the
 * rest is decoded into a fresh instance. What decodes is encoded, decoded and encoded again, and
 * any disagreement aborts the process, which a fuzzer records as a crash.
 */
#include "cdr_fuzz_entry.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include <diagnostic_msgs/msg/diagnostic_array.hpp>
#include <korva_test_msgs/msg/kitchen_sink.hpp>
#include <rcl_interfaces/msg/log.hpp>
#include <rcl_interfaces/msg/parameter_descriptor.hpp>
#include <rcl_interfaces/msg/parameter_event.hpp>
#include <rcl_interfaces/srv/set_parameters.hpp>
#include <rmw_dds_common/msg/participant_entities_info.hpp>
#include <rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp>
#include <rosidl_typesupport_introspection_cpp/service_introspection.hpp>
#include <rosidl_typesupport_introspection_cpp/service_type_support_decl.hpp>
#include <sensor_msgs/msg/camera_info.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/empty.hpp>
#include <std_msgs/msg/string.hpp>
#include <tf2_msgs/msg/tf_message.hpp>

namespace korva_cdr_fuzz {
namespace {

using korva_cdr::MessageMembers;
namespace ti = rosidl_typesupport_introspection_cpp;

template <class T>
const MessageMembers* members() {
  return static_cast<const MessageMembers*>(ti::get_message_type_support_handle<T>()->data);
}

template <class S>
const MessageMembers* request() {
  auto* sm = static_cast<const ti::ServiceMembers*>(ti::get_service_type_support_handle<S>()->data);
  // Only the request half of a service is exercised.
  return sm->request_members_;
}

const std::vector<const MessageMembers*>& types() {
  // Order and length decide which type a saved input selects: with 13 entries, first byte 14 gives
  // index 1, the String message. Adding or moving an entry remaps existing inputs.
  static const std::vector<const MessageMembers*> t = {
      members<std_msgs::msg::Empty>(),
      members<std_msgs::msg::String>(),
      members<sensor_msgs::msg::JointState>(),
      members<sensor_msgs::msg::Image>(),
      members<sensor_msgs::msg::CameraInfo>(),
      members<diagnostic_msgs::msg::DiagnosticArray>(),
      members<tf2_msgs::msg::TFMessage>(),
      members<rcl_interfaces::msg::ParameterEvent>(),
      members<rcl_interfaces::msg::ParameterDescriptor>(),
      members<rcl_interfaces::msg::Log>(),
      members<rmw_dds_common::msg::ParticipantEntitiesInfo>(),
      members<korva_test_msgs::msg::KitchenSink>(),
      request<rcl_interfaces::srv::SetParameters>(),
  };
  return t;
}

// A message instance built and destroyed through its introspection functions only.
class Instance {
 public:
  // Allocating in max_align_t units gives alignment for ordinary members. The extra unit covers
  // the division's remainder: with 16-byte units, a size of 40 gives 2 + 1 units, 48 bytes.
  explicit Instance(const MessageMembers* mm) : mm_(mm), mem_(new max_align_t[mm->size_of_ / sizeof(max_align_t) + 1]) {
    mm_->init_function(mem_.get(), rosidl_runtime_cpp::MessageInitialization::ALL);
  }
  // Runs before mem_ frees the storage, so the message's own members are released first.
  ~Instance() { mm_->fini_function(mem_.get()); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  void* get() { return mem_.get(); }

 private:
  const MessageMembers* mm_;
  std::unique_ptr<max_align_t[]> mem_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

size_t type_count() { return types().size(); }
const MessageMembers* type_at(size_t index) { return types().at(index); }

bool run_one(const uint8_t* data, size_t size) {
  if (size < 1) return false;
  const MessageMembers* mm = types()[data[0] % types().size()];
  Instance first(mm);
  // Rejected input is a normal outcome, not a failure; the destructor still finalizes a partly
  // filled instance.
  if (!korva_cdr::deserialize(mm, data + 1, size - 1, first.get())) return false;

  // Input may differ in padding, trailing bytes or empty-string form; our own encoding
  // of what was read must be stable from then on.
  std::vector<uint8_t> once;
  korva_cdr::serialize(mm, first.get(), once);
  check(once.size() == korva_cdr::serialized_size(mm, first.get()));
  Instance second(mm);
  check(korva_cdr::deserialize(mm, once.data(), once.size(), second.get()));
  std::vector<uint8_t> twice;
  korva_cdr::serialize(mm, second.get(), twice);
  // Comparing bytes instead of messages keeps NaN fields, which never equal themselves, from
  // failing the check.
  check(once == twice);
  return true;
}

}  // namespace korva_cdr_fuzz
