// Round trips of real types, and input that is cut short or lies.
#include <gtest/gtest.h>

#include <algorithm>

#include <diagnostic_msgs/msg/diagnostic_status.hpp>
#include <rcl_interfaces/msg/log.hpp>
#include <rcl_interfaces/msg/parameter_event.hpp>
#include <rcl_interfaces/msg/parameter_type.hpp>
#include <rcl_interfaces/srv/set_parameters.hpp>
#include <rosidl_typesupport_introspection_cpp/service_introspection.hpp>
#include <rosidl_typesupport_introspection_cpp/service_type_support_decl.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <sensor_msgs/msg/imu.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/empty.hpp>
#include <std_msgs/msg/string.hpp>
#include <tf2_msgs/msg/tf_message.hpp>

#include "cdr_test_util.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// The table defaults to the one for T; the service tests pass a request or response table instead.
template <class T>
Bytes encode(const T& msg, const korva_cdr::MessageMembers* mm = members_of<T>()) {
  Bytes out;
  korva_cdr::serialize(mm, &msg, out);
  return out;
}

template <class T>
bool decode(const Bytes& b, T& out, const korva_cdr::MessageMembers* mm = members_of<T>()) {
  return korva_cdr::deserialize(mm, b.data(), b.size(), &out);
}

// Encode, decode equal; a buffer one byte short is refused; every truncation is refused.
template <class T>
void check_round_trip(const T& msg, const korva_cdr::MessageMembers* mm = members_of<T>()) {
  Bytes b = encode(msg, mm);
  ASSERT_EQ(b.size(), korva_cdr::serialized_size(mm, &msg));
  T back;
  ASSERT_TRUE(decode(b, back, mm));
  EXPECT_EQ(back, msg);

  // The header alone makes b at least 4 bytes long, so the subtraction cannot wrap.
  Bytes small(b.size() - 1);
  EXPECT_EQ(korva_cdr::serialize(mm, &msg, small.data(), small.size()), 0u);

  // The loop below decodes every prefix, so its cost grows with the square of the size.
  if (b.size() > 65536) return;
  // Starts at 0 to cover missing and partial headers as well. Each prefix must fail because Writer
  // adds no padding after the last field, so the final byte is one the reader needs.
  for (size_t len = 0; len < b.size(); ++len) {
    // A copy of exactly len bytes so the sanitizer sees any over-read.
    Bytes cut(b.begin(), b.begin() + len);
    // Starts from a filled message rather than an empty one, so failed reads also run over
    // existing strings and sequences.
    T out = msg;
    ASSERT_FALSE(decode(cut, out, mm)) << "accepted " << len << " of " << b.size() << " bytes";
  }
}

sensor_msgs::msg::Image image(uint32_t w, uint32_t h) {
  sensor_msgs::msg::Image img;
  img.header.frame_id = "camera";
  img.width = w;
  img.height = h;
  img.encoding = "rgb8";
  img.step = w * 3;
  // Widening w first makes the whole product a size_t computation.
  img.data.resize(size_t{w} * h * 3);
  // Steps of 7 wrap through all 256 byte values before repeating (index 37 gives 259, stored as
  // 3), so shifted or dropped data would show up in the comparison.
  for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<uint8_t>(i * 7);
  return img;
}

TEST(CdrRoundTrip, RealTypes) {
  {
    SCOPED_TRACE("JointState");
    sensor_msgs::msg::JointState js;
    js.header.frame_id = "arm";
    js.name = {"shoulder", "elbow", "wrist"};
    js.position = {0.1, -0.2, 0.3};
    // velocity stays empty, which puts an empty sequence between two filled double sequences.
    js.effort = {1.0};
    check_round_trip(js);
  }
  {
    SCOPED_TRACE("Image");
    check_round_trip(image(4, 3));
    // 640 * 480 * 3 = 921600 data bytes exceeds the cutoff in check_round_trip, so this one skips
    // the truncation loop; the 36-byte image above runs it.
    check_round_trip(image(640, 480));
  }
  {
    SCOPED_TRACE("Imu");
    sensor_msgs::msg::Imu imu;
    imu.orientation.w = 0.5;
    // The last of nine elements, so a block copy that stopped early would be noticed.
    imu.orientation_covariance[8] = 0.01;
    imu.angular_velocity.z = -1.0;
    imu.linear_acceleration_covariance[0] = -1.0;
    check_round_trip(imu);
  }
  {
    SCOPED_TRACE("DiagnosticStatus");
    diagnostic_msgs::msg::DiagnosticStatus st;
    st.level = diagnostic_msgs::msg::DiagnosticStatus::WARN;
    st.name = "battery";
    st.message = "low";
    st.hardware_id = "bms0";
    st.values.resize(2);
    st.values[0].key = "voltage";
    st.values[0].value = "11.1";
    // Its value stays empty, to cover an empty string inside a sequence of messages.
    st.values[1].key = "cells";
    check_round_trip(st);
  }
  {
    SCOPED_TRACE("TFMessage");
    tf2_msgs::msg::TFMessage tf;
    tf.transforms.resize(2);
    tf.transforms[0].header.frame_id = "odom";
    tf.transforms[0].child_frame_id = "base_link";
    tf.transforms[0].transform.translation.x = 1.25;
    tf.transforms[1].child_frame_id = "imu";
    tf.transforms[1].transform.rotation.z = 0.7;
    check_round_trip(tf);
  }
  {
    SCOPED_TRACE("ParameterEvent");
    rcl_interfaces::msg::ParameterEvent ev;
    ev.node = "/ns/node";
    ev.new_parameters.resize(2);
    ev.new_parameters[0].name = "rate";
    ev.new_parameters[0].value.type = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE;
    ev.new_parameters[0].value.double_value = 50.0;
    ev.new_parameters[1].name = "flags";
    // A std::vector<bool> inside a nested message, so it takes the element-by-element path.
    ev.new_parameters[1].value.bool_array_value = {true, false, true};
    ev.new_parameters[1].value.byte_array_value = {0x00, 0xFF};
    ev.changed_parameters.resize(1);
    ev.changed_parameters[0].value.string_array_value = {"x", "yz"};
    // A default-constructed element: present in the count, with its own strings and sequences
    // empty.
    ev.deleted_parameters.resize(1);
    check_round_trip(ev);
  }
  {
    SCOPED_TRACE("Log");
    rcl_interfaces::msg::Log log;
    log.level = rcl_interfaces::msg::Log::ERROR;
    log.name = "imu";
    log.msg = "sensor timeout";
    log.file = "imu.cpp";
    log.function = "read";
    log.line = 120;
    check_round_trip(log);
  }
  {
    SCOPED_TRACE("KitchenSink");
    check_round_trip(kitchen_sink(true));
    check_round_trip(kitchen_sink(false));
  }
}

TEST(CdrRoundTrip, EmptyMessageIsOneZeroByte) {
  std_msgs::msg::Empty e;
  // rosidl gives an empty message a one-byte placeholder member, so a single zero follows the
  // 4-byte header.
  EXPECT_EQ(encode(e), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00}));
  check_round_trip(e);
}

// Service halves go through the same calls once the service handle has filled them in.
TEST(CdrRoundTrip, ServiceRequestAndResponse) {
  using Srv = rcl_interfaces::srv::SetParameters;
  // The service handle leads to two ordinary MessageMembers tables, one for each half.
  auto* ts = rosidl_typesupport_introspection_cpp::get_service_type_support_handle<Srv>();
  auto* sm = static_cast<const rosidl_typesupport_introspection_cpp::ServiceMembers*>(ts->data);
  ASSERT_NE(sm->request_members_, nullptr);
  ASSERT_NE(sm->response_members_, nullptr);

  Srv::Request req;
  req.parameters.resize(1);
  req.parameters[0].name = "gain";
  req.parameters[0].value.integer_value = -7;
  check_round_trip(req, sm->request_members_);

  Srv::Response resp;
  resp.results.resize(2);
  resp.results[0].successful = true;
  resp.results[1].reason = "parameter 'gain' cannot be set because it is read-only";
  check_round_trip(resp, sm->response_members_);
}

// Replaces the first occurrence of `from` in b with `to`.
void patch(Bytes& b, const Bytes& from, const Bytes& to) {
  auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
  ASSERT_NE(it, b.end());
  size_t at = static_cast<size_t>(it - b.begin());
  b.erase(b.begin() + at, b.begin() + at + from.size());
  b.insert(b.begin() + at, to.begin(), to.end());
}

TEST(CdrDeserialize, RejectsLyingInput) {
  // The count and three int16 values take 10 bytes; two padding bytes bring the next sequence's
  // count to a multiple of 4.
  const Bytes seq3 = {3, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0};  // bounded_seq {1, 2, 3}, padding
  // The count is part of the pattern, which ties the match to the sequence rather than to a stray
  // run of small bytes.
  const Bytes u8seq = {7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* what;
    Bytes from, to;
    bool accepted;
  };
  // The first case turns the padding into a fourth element: 4 + 8 is still 12 bytes, so later
  // fields stay put and decoding must succeed. That shows patching alone does not cause the
  // refusals below. The third case claims 0xFFFFFFF0 elements, which fits() must refuse before
  // resizing.
  const Case cases[] = {
      {"bounded sequence at its bound", seq3, {4, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0}, true},
      {"bounded sequence over its bound", seq3, {5, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 0}, false},
      {"count larger than the input", u8seq, {0xF0, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7}, false},
      {"bool sequence holding a 2", {5, 0, 0, 0, 1, 1, 0, 1, 0}, {5, 0, 0, 0, 1, 2, 0, 1, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = encode(kitchen_sink(true));
    patch(b, c.from, c.to);
    korva_test_msgs::msg::KitchenSink out;
    // The counter is shared by the whole process, so the check compares against its value just
    // before the call.
    uint64_t errors = korva_cdr::deserialize_error_count();
    EXPECT_EQ(decode(b, out), c.accepted);
    EXPECT_EQ(korva_cdr::deserialize_error_count(), errors + (c.accepted ? 0 : 1));
  }

  std_msgs::msg::Bool flag;
  EXPECT_FALSE(decode(Bytes{0, 1, 0, 0, 2}, flag)) << "bool 2";
  EXPECT_TRUE(decode(Bytes{0, 1, 0, 0, 1}, flag));
  // One byte has no order to swap, so the same body is valid under either encapsulation.
  EXPECT_TRUE(decode(Bytes{0, 0, 0, 0, 1}, flag)) << "big-endian encapsulation";
  EXPECT_FALSE(decode(Bytes{0, 2, 0, 0, 1}, flag)) << "parameter-list encapsulation";
  EXPECT_FALSE(decode(Bytes{1, 0, 0, 0, 1}, flag)) << "unknown encapsulation";
  EXPECT_FALSE(decode(Bytes{0, 1, 0}, flag)) << "short header";

  std_msgs::msg::String str;
  // The length of 3 covers 'c', which stands where the terminator belongs.
  EXPECT_FALSE(decode(Bytes{0, 1, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}, str)) << "no NUL";
  EXPECT_TRUE(decode(Bytes{0, 1, 0, 0, 3, 0, 0, 0, 'a', 'b', 0}, str));
  EXPECT_EQ(str.data, "ab");
  EXPECT_TRUE(decode(Bytes{0, 1, 0, 0, 0, 0, 0, 0}, str)) << "length 0 is the empty string";
  EXPECT_EQ(str.data, "");

  // A bounded string travels as-is from us; the reader enforces the bound.
  auto k = kitchen_sink(false);
  // Eight characters travel as length 9, and 9 - 1 = 8 is within the bound; the nine-character
  // string below arrives as length 10 and is refused.
  k.bounded_s = "12345678";
  korva_test_msgs::msg::KitchenSink out;
  EXPECT_TRUE(decode(encode(k), out));
  k.bounded_s = "123456789";
  EXPECT_FALSE(decode(encode(k), out));
}

}  // namespace
