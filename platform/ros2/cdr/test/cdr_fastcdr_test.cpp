// Our bytes against Fast CDR's, the encoder rmw_fastrtps uses, driven field by field; and
// Fast CDR's big-endian bytes, as a peer on a big-endian host sends them, read back.
#include <gtest/gtest.h>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>

#include <std_msgs/msg/header.hpp>

#include "cdr_test_util.hpp"

namespace {

using eprosima::fastcdr::Cdr;

// Reference encoder: callers stream fields into cdr(), then bytes() copies out what was written,
// header included.
class FastCdr {
 public:
  // Fast CDR leaves padding untouched: start from zeros, as ours writes them.
  explicit FastCdr(Cdr::Endianness order = Cdr::LITTLE_ENDIANNESS)
      : storage_(65536, 0),
        buffer_(storage_.data(), storage_.size()),
        cdr_(buffer_, order, Cdr::DDS_CDR) {
    cdr_.serialize_encapsulation();
  }
  Cdr& cdr() { return cdr_; }
  std::vector<uint8_t> bytes() {
    auto* p = reinterpret_cast<const uint8_t*>(buffer_.getBuffer());
    return {p, p + cdr_.getSerializedDataLength()};
  }

 private:
  // Declaration order matters: buffer_ wraps storage_ and cdr_ writes through buffer_, so each
  // must be constructed after the one before it.
  std::vector<char> storage_;
  eprosima::fastcdr::FastBuffer buffer_;
  Cdr cdr_;
};

// The put overloads name the fields by hand in message order, without using introspection, so a
// mistake in the table walk cannot hide in both outputs. A field added to a message must be added
// here at the same place.
void put(Cdr& c, const std_msgs::msg::Header& h) { c << h.stamp.sec << h.stamp.nanosec << h.frame_id; }

void put(Cdr& c, const korva_test_msgs::msg::Nested& n) {
  c << n.flag << n.value << n.name << n.ids;
}

template <class Seq>
void put_nested_seq(Cdr& c, const Seq& seq) {
  c << static_cast<uint32_t>(seq.size());
  for (const auto& n : seq) put(c, n);
}

void put(Cdr& c, const korva_test_msgs::msg::KitchenSink& k) {
  c << k.b << k.o << k.c << k.i8 << k.u8 << k.i16 << k.u16 << k.i32 << k.u32 << k.i64 << k.u64
    << k.f32 << k.f64 << k.s << k.bounded_s;
  // Fast CDR takes wide strings as std::wstring, so the char16_t units are widened first.
  c << std::wstring(k.ws.begin(), k.ws.end());
  c << k.i32_array << k.bool_array << k.string_array;
  // A fixed array has no count, unlike put_nested_seq.
  for (const auto& n : k.nested_array) put(c, n);
  c << k.f64_seq << k.bool_seq << k.u8_seq << k.string_seq;
  put_nested_seq(c, k.nested_seq);
  // Copied into plain vectors because the bound does not show on the wire.
  c << std::vector<int16_t>(k.bounded_seq.begin(), k.bounded_seq.end());
  c << std::vector<bool>(k.bounded_bool_seq.begin(), k.bounded_bool_seq.end());
  put_nested_seq(c, k.bounded_nested_seq);
  c << k.tail;
  put(c, k.header);
  c << k.last;
}

template <class T>
void expect_same_as_fastcdr(const T& msg) {
  FastCdr ref;
  put(ref.cdr(), msg);
  std::vector<uint8_t> ours;
  korva_cdr::serialize(members_of<T>(), &msg, ours);
  EXPECT_EQ(ours, ref.bytes());
  EXPECT_EQ(korva_cdr::serialized_size(members_of<T>(), &msg), ref.bytes().size());
}

TEST(CdrFastCdr, HeaderBytesMatch) {
  std_msgs::msg::Header h;
  expect_same_as_fastcdr(h);
  h.stamp.sec = -3;
  // For the filled header the body is 4 + 4 + 4 + 21 = 33 bytes, the 20-character name plus its
  // NUL, so 37 with encapsulation.
  h.stamp.nanosec = 999999999;
  h.frame_id = "camera_optical_frame";
  expect_same_as_fastcdr(h);
}

// Empty sequences matter: Fast CDR aligns an array only when it has elements.
TEST(CdrFastCdr, KitchenSinkBytesMatch) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "empty sequences");
    expect_same_as_fastcdr(kitchen_sink(full));
  }
}

TEST(CdrFastCdr, BigEndianBytesReadBack) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "empty sequences");
    const auto sent = kitchen_sink(full);
    FastCdr big(Cdr::BIG_ENDIANNESS);
    put(big.cdr(), sent);
    const std::vector<uint8_t> bytes = big.bytes();
    // Makes sure the reference really is big endian; otherwise the read below would pass without
    // any byte swapping.
    ASSERT_EQ(bytes[1], 0x00) << "CDR_BE";
    korva_test_msgs::msg::KitchenSink got;
    ASSERT_TRUE(korva_cdr::deserialize(members_of<korva_test_msgs::msg::KitchenSink>(), bytes.data(),
                                       bytes.size(), &got));
    EXPECT_EQ(got, sent);
  }
}

}  // namespace
