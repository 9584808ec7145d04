/*
 * Gives the codec tests a way from a C++ message type to its introspection table, and a sample
 * message covering the field kinds the codec handles differently.
 */
#pragma once

#include <korva_cdr/cdr.hpp>
#include <korva_test_msgs/msg/kitchen_sink.hpp>
#include <rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp>

template <class T>
const korva_cdr::MessageMembers* members_of() {
  // The cast holds because the handle is requested from the introspection type support, whose data
  // is a MessageMembers.
  return static_cast<const korva_cdr::MessageMembers*>(
      rosidl_typesupport_introspection_cpp::get_message_type_support_handle<T>()->data);
}

// Every field set to something distinct; `full` also fills every sequence.
inline korva_test_msgs::msg::KitchenSink kitchen_sink(bool full) {
  korva_test_msgs::msg::KitchenSink k;
  k.b = true;
  k.o = 0xAB;
  k.c = 'x';
  k.i8 = -5;
  k.u8 = 250;
  k.i16 = -1234;
  k.u16 = 54321;
  k.i32 = -123456789;
  // Above the int32 maximum, as u64 below is above the int64 maximum, so a signedness mix-up would
  // change the value.
  k.u32 = 4000000000u;
  k.i64 = -1234567890123LL;
  k.u64 = 18000000000000000000ULL;
  k.f32 = 1.5f;
  k.f64 = -2.25;
  k.s = "hello";
  k.bounded_s = "bound";
  // Two char16_t units, one outside ASCII.
  k.ws = u"w\u00e9";
  k.i32_array = {1, -2, 3};
  k.bool_array = {true, false, true};
  k.string_array = {"", "ab"};
  k.nested_array[0].flag = 1;
  k.nested_array[0].value = 3.5;
  k.nested_array[0].name = "n0";
  k.nested_array[1].ids = {7, 8};
  k.tail = 9;
  k.header.stamp.sec = 17;
  k.header.stamp.nanosec = 42;
  k.header.frame_id = "base_link";
  k.last = 6.0;
  // Without this block the top-level sequences stay empty, which exercises the rule that an empty
  // sequence adds no element padding.
  if (full) {
    k.f64_seq = {0.5, 1.5, 2.5};
    k.bool_seq = {true, true, false, true, false};
    k.u8_seq = {1, 2, 3, 4, 5, 6, 7};
    k.string_seq = {"a", "bc", ""};
    k.nested_seq.resize(2);
    k.nested_seq[1].name = "deep";
    k.nested_seq[1].ids = {-1};
    k.bounded_seq = {1, 2, 3};
    k.bounded_bool_seq = {false, true};
    k.bounded_nested_seq.resize(1);
    k.bounded_nested_seq[0].value = 9.75;
  }
  return k;
}
