// Seed messages for the CDR fuzz target: a selector byte and a valid encoding each.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <diagnostic_msgs/msg/diagnostic_array.hpp>
#include <rcl_interfaces/msg/parameter_event.hpp>
#include <rmw_dds_common/msg/participant_entities_info.hpp>
#include <sensor_msgs/msg/camera_info.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <tf2_msgs/msg/tf_message.hpp>

#include "../../platform/ros2/cdr/test/cdr_test_util.hpp"
#include "cdr_fuzz_entry.hpp"

namespace korva_cdr_fuzz {

using Bytes = std::vector<uint8_t>;

// Selector byte + encoding, for a message of one of the fuzzed types.
template <class T>
Bytes seed(const T& msg) {
  const auto* mm = members_of<T>();
  // The search has no bound: T must be one of the types type_at lists, and its description must be
  // the very same pointer. The position found has to fit in the one selector byte.
  size_t index = 0;
  while (korva_cdr_fuzz::type_at(index) != mm) ++index;
  Bytes b;
  korva_cdr::serialize(mm, &msg, b);
  // Goes in front only after encoding, so serialize starts from an empty buffer and run_one gets
  // the same encoding back by skipping one byte.
  b.insert(b.begin(), static_cast<uint8_t>(index));
  return b;
}

// Each name becomes a file name in the corpus. Nested sequences get at least one element, so that
// mutations reach the element fields and not just a zero count.
inline std::vector<std::pair<std::string, Bytes>> samples() {
  sensor_msgs::msg::JointState js;
  js.name = {"a", "b"};
  // Velocity and effort stay empty, so this seed mixes filled and empty sequences.
  js.position = {1.0, 2.0};
  sensor_msgs::msg::Image img;
  img.encoding = "mono8";
  img.width = 4;
  img.height = 2;
  img.data.assign(8, 0x55);
  sensor_msgs::msg::CameraInfo ci;
  ci.distortion_model = "plumb_bob";
  ci.d = {0.1, 0.2, 0.0, 0.0, 0.0};
  diagnostic_msgs::msg::DiagnosticArray da;
  da.status.resize(1);
  da.status[0].name = "x";
  da.status[0].values.resize(1);
  tf2_msgs::msg::TFMessage tf;
  tf.transforms.resize(1);
  tf.transforms[0].child_frame_id = "c";
  rcl_interfaces::msg::ParameterEvent ev;
  ev.new_parameters.resize(1);
  // The type field stays 0, yet the array is still encoded, since CDR writes every field. A bool
  // sequence is a std::vector<bool>, which has no plain element storage to copy from.
  ev.new_parameters[0].value.bool_array_value = {true};
  rmw_dds_common::msg::ParticipantEntitiesInfo pi;
  pi.node_entities_info_seq.resize(1);
  pi.node_entities_info_seq[0].node_name = "n";
  pi.node_entities_info_seq[0].writer_gid_seq.resize(1);
  return {
      {"joint_state", seed(js)},          {"image", seed(img)},
      {"camera_info", seed(ci)},          {"diagnostic_array", seed(da)},
      {"tf_message", seed(tf)},           {"parameter_event", seed(ev)},
      {"participant_info", seed(pi)},     {"kitchen_sink_full", seed(kitchen_sink(true))},
      {"kitchen_sink_empty", seed(kitchen_sink(false))},
  };
}

}  // namespace korva_cdr_fuzz
