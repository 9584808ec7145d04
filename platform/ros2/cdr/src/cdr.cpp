/*
 * Walks a message's introspection table field by field, recursing into nested messages, and copies
 * values between the C++ struct and a flat byte buffer. One Writer class does both sizing and
 * writing, so serialized_size and serialize take the same path and agree on padding. Reader
 * mirrors that walk, checks lengths against the bytes that remain and gives up at the first
 * failure, which deserialize turns into false and one step of a shared atomic counter. Both
 * classes count positions from the byte after the encapsulation header, and alignment depends on
 * that origin.
 */
#include "korva_cdr/cdr.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include <rosidl_typesupport_introspection_cpp/field_types.hpp>
#include <rosidl_typesupport_introspection_cpp/identifier.hpp>

namespace korva_cdr {
namespace {

namespace ti = rosidl_typesupport_introspection_cpp;
using ti::MessageMember;

// Writer copies numbers straight out of the struct and write_header announces little endian, so a
// big-endian host would send mislabelled bytes. Reader's choice of when to swap rests on this too.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "host byte order is the wire order");

// Left out of alignment: a double as the first field sits at body offset 0, which is buffer offset
// 4, with no padding before it.
constexpr size_t kHeader = 4;
std::atomic<uint64_t> g_errors{0};

// Wire size of a primitive (also its alignment, except long double which aligns to 8), and
// its size in the C++ struct. wchar travels as Fast CDR's 4-byte wchar_t.
struct Prim {
  size_t wire;
  size_t mem;
};

Prim prim(uint8_t type) {
  switch (type) {
    case ti::ROS_TYPE_FLOAT: return {4, 4};
    case ti::ROS_TYPE_DOUBLE: return {8, 8};
    case ti::ROS_TYPE_LONG_DOUBLE: return {16, sizeof(long double)};
    // The struct holds a 2-byte char16_t but the wire takes 4 bytes, so wide characters cannot be
    // block-copied and have their own cases in Writer and Reader.
    case ti::ROS_TYPE_WCHAR: return {4, 2};
    case ti::ROS_TYPE_UINT16:
    case ti::ROS_TYPE_INT16: return {2, 2};
    case ti::ROS_TYPE_UINT32:
    case ti::ROS_TYPE_INT32: return {4, 4};
    case ti::ROS_TYPE_UINT64:
    case ti::ROS_TYPE_INT64: return {8, 8};
    default: return {1, 1};  // char, bool, octet, int8, uint8
  }
}

// Yields 1, 2, 4 or 8 for the sizes prim() returns; the masks in both align() methods work only
// for powers of two.
size_t align_of(size_t wire) { return wire > 8 ? 8 : wire; }

const MessageMembers* sub_members(const MessageMember& m) {
  const rosidl_message_type_support_t* ts = m.members_;
  // The handle may belong to another type support. Its func is then asked for the introspection
  // one, because only that handle's data can be cast to MessageMembers.
  if (std::strcmp(ts->typesupport_identifier, ti::typesupport_identifier) != 0) {
    ts = ts->func(ts, ti::typesupport_identifier);
  }
  return static_cast<const MessageMembers*>(ts->data);
}

// A std::vector<bool> packs its elements into bits, so there is no element address to hand out and
// no getter. Such fields go one by one through fetch_function and assign_function, while fixed
// bool arrays take the ordinary block path.
bool is_vector_bool(const MessageMember& m) {
  return m.type_id_ == ti::ROS_TYPE_BOOLEAN && m.is_array_ && m.get_const_function == nullptr;
}

// ---------------------------------------------------------------- writing and sizing
// With buf == nullptr it only counts; positions are relative to the body start.
class Writer {
 public:
  Writer(uint8_t* body, size_t cap) : body_(body), cap_(cap) {}

  size_t pos() const { return pos_; }
  // False once anything failed to fit. It says nothing useful when only counting, where cap_ is 0.
  bool ok() const { return pos_ <= cap_; }

  // Rounds pos_ up to a multiple of a: from 5 with a = 4, (5 + 3) & ~3 gives 8 and three zero
  // bytes are written. Zeroing keeps the output independent of what the buffer held before.
  void align(size_t a) {
    size_t p = (pos_ + a - 1) & ~(a - 1);
    if (body_ && p <= cap_) std::memset(body_ + pos_, 0, p - pos_);
    pos_ = p;
  }
  void bytes(const void* src, size_t n) {
    if (body_ && pos_ + n <= cap_ && n) std::memcpy(body_ + pos_, src, n);
    // Advances even when the copy was skipped, so pos_ ends as the size needed. As pos_ does not
    // go back, no later, smaller write can slip in after a skipped one.
    pos_ += n;
  }
  void u32(uint32_t v) {
    align(4);
    bytes(&v, 4);
  }

  // A nested message gets no prefix or alignment of its own; its fields continue from the current
  // pos_, so the same struct can be padded differently depending on where it starts.
  void message(const MessageMembers* mm, const uint8_t* msg) {
    for (uint32_t i = 0; i < mm->member_count_; ++i) {
      const MessageMember& m = mm->members_[i];
      const uint8_t* field = msg + m.offset_;
      if (!m.is_array_) {
        single(m, field);
      } else if (is_vector_bool(m)) {
        size_t n = m.size_function(field);
        u32(static_cast<uint32_t>(n));
        for (size_t k = 0; k < n; ++k) {
          bool b;
          m.fetch_function(field, k, &b);
          uint8_t v = b ? 1 : 0;
          bytes(&v, 1);
        }
      } else {
        // Fixed arrays carry no count; sequences (bounded or not) a uint32 one.
        bool fixed = m.array_size_ > 0 && !m.is_upper_bound_;
        // array_size_ is the length of a fixed array but the limit of a bounded sequence. With a
        // limit of 4 and 3 elements present, size_function supplies n = 3.
        size_t n = fixed ? m.array_size_ : m.size_function(field);
        if (!fixed) u32(static_cast<uint32_t>(n));
        // Leaves before element 0 is asked for and before any element alignment: an empty double
        // sequence is just its 4-byte count, with no padding up to 8.
        if (n == 0) continue;
        const uint8_t* first =
            fixed ? field : static_cast<const uint8_t*>(m.get_const_function(field, 0));
        elements(m, first, field, n);
      }
    }
  }

 private:
  void single(const MessageMember& m, const uint8_t* field) {
    switch (m.type_id_) {
      case ti::ROS_TYPE_MESSAGE:
        message(sub_members(m), field);
        return;
      case ti::ROS_TYPE_STRING:
        string(*reinterpret_cast<const std::string*>(field));
        return;
      case ti::ROS_TYPE_WSTRING:
        wstring(*reinterpret_cast<const std::u16string*>(field));
        return;
      case ti::ROS_TYPE_WCHAR: {
        char16_t c;
        std::memcpy(&c, field, 2);
        u32(c);
        return;
      }
      default: {
        Prim p = prim(m.type_id_);
        align(align_of(p.wire));
        bytes(field, p.wire);
      }
    }
  }

  // n elements of an array or a non-empty sequence; `first` points at element 0.
  void elements(const MessageMember& m, const uint8_t* first, const uint8_t* field, size_t n) {
    switch (m.type_id_) {
      case ti::ROS_TYPE_MESSAGE: {
        const MessageMembers* sub = sub_members(m);
        for (size_t k = 0; k < n; ++k) {
          // The getter locates each element, so the stride of the nested struct is not needed
          // here.
          message(sub, static_cast<const uint8_t*>(m.get_const_function(field, k)));
        }
        return;
      }
      case ti::ROS_TYPE_STRING:
        for (size_t k = 0; k < n; ++k) {
          string(reinterpret_cast<const std::string*>(first)[k]);
        }
        return;
      case ti::ROS_TYPE_WSTRING:
        for (size_t k = 0; k < n; ++k) {
          wstring(reinterpret_cast<const std::u16string*>(first)[k]);
        }
        return;
      case ti::ROS_TYPE_WCHAR:
        for (size_t k = 0; k < n; ++k) {
          char16_t c;
          std::memcpy(&c, first + 2 * k, 2);
          u32(c);
        }
        return;
      default: {
        // Host and wire agree on layout: one copy for the whole block.
        Prim p = prim(m.type_id_);
        align(align_of(p.wire));
        // Aligning once is enough, since each element's wire size is a multiple of its alignment.
        bytes(first, p.wire * n);
      }
    }
  }

  void string(const std::string& s) {
    // The length includes the NUL: "hi" becomes 3, 'h', 'i', 0, and an empty string is length 1
    // plus the NUL, 5 bytes in all.
    u32(static_cast<uint32_t>(s.size() + 1));
    bytes(s.data(), s.size());
    uint8_t nul = 0;
    bytes(&nul, 1);
  }

  void wstring(const std::u16string& s) {
    // Unlike string(), this counts characters only and writes no terminator: two characters take 4
    // + 8 = 12 bytes.
    u32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) u32(c);
  }

  uint8_t* body_;
  size_t cap_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------- reading
// Smallest number of body bytes one instance can take; bounds sequence counts before any
// allocation so a lying count cannot make us allocate more than the input could hold.
size_t min_wire_size(const MessageMembers* mm) {
  // Padding is ignored, so the sum can fall below the real size but not exceed it, and fits()
  // cannot refuse a valid count. A uint8 followed by a double counts as 9 although padding may
  // make it 16.
  size_t total = 0;
  for (uint32_t i = 0; i < mm->member_count_; ++i) {
    const MessageMember& m = mm->members_[i];
    size_t one;
    if (m.type_id_ == ti::ROS_TYPE_MESSAGE) {
      one = min_wire_size(sub_members(m));
    } else if (m.type_id_ == ti::ROS_TYPE_STRING || m.type_id_ == ti::ROS_TYPE_WSTRING) {
      // Just the length word, since a length of 0 is accepted.
      one = 4;
    } else {
      one = prim(m.type_id_).wire;
    }
    if (!m.is_array_) {
      total += one;
    } else if (m.array_size_ > 0 && !m.is_upper_bound_) {
      total += one * m.array_size_;
    } else {
      // A sequence may be empty, so only its count is certain.
      total += 4;
    }
  }
  return total;
}

// Reads either byte order: a big-endian peer's numbers are turned round as they are read.
class Reader {
 public:
  Reader(const uint8_t* body, size_t size, bool big_endian) : body_(body), size_(size), swap_(big_endian) {}

  // Must visit fields in the same order as Writer::message. A failure returns through all nesting
  // levels at once and leaves the fields read so far in msg.
  bool message(const MessageMembers* mm, uint8_t* msg) {
    for (uint32_t i = 0; i < mm->member_count_; ++i) {
      const MessageMember& m = mm->members_[i];
      uint8_t* field = msg + m.offset_;
      if (!m.is_array_) {
        if (!single(m, field)) return false;
        continue;
      }
      bool fixed = m.array_size_ > 0 && !m.is_upper_bound_;
      size_t n = m.array_size_;
      if (!fixed) {
        uint32_t count;
        if (!u32(count)) return false;
        if (m.is_upper_bound_ && count > m.array_size_) return false;
        // Has to come before resize_function, which allocates.
        if (!fits(m, count)) return false;
        n = count;
        m.resize_function(field, n);
      }
      if (n == 0) continue;
      if (is_vector_bool(m)) {
        for (size_t k = 0; k < n; ++k) {
          uint8_t v;
          if (!bytes(&v, 1) || v > 1) return false;
          bool b = v != 0;
          m.assign_function(field, k, &b);
        }
        continue;
      }
      // n is at least 1 here, so element 0 exists.
      uint8_t* first = fixed ? field : static_cast<uint8_t*>(m.get_function(field, 0));
      if (!elements(m, first, field, n)) return false;
    }
    return true;
  }

 private:
  bool align(size_t a) {
    size_t p = (pos_ + a - 1) & ~(a - 1);
    // Refusing to step past the end keeps pos_ <= size_. The unsigned size_ - pos_ used throughout
    // the class would wrap without that.
    if (p > size_) return false;
    pos_ = p;
    return true;
  }
  bool bytes(void* dst, size_t n) {
    // Compared by subtraction because pos_ + n could wrap for a huge n.
    if (n > size_ - pos_) return false;
    if (n) std::memcpy(dst, body_ + pos_, n);
    pos_ += n;
    return true;
  }
  // n numbers of `wire` bytes each, in host order.
  bool numbers(void* dst, size_t wire, size_t n) {
    if (!bytes(dst, wire * n)) return false;
    if (swap_ && wire > 1) {
      uint8_t* p = static_cast<uint8_t*>(dst);
      for (size_t k = 0; k < n; ++k, p += wire) {
        // Swaps from both ends inward: 12 34 56 78 becomes 78 56 34 12 after two swaps.
        for (size_t lo = 0, hi = wire - 1; lo < hi; ++lo, --hi) std::swap(p[lo], p[hi]);
      }
    }
    return true;
  }
  bool u32(uint32_t& v) { return align(4) && numbers(&v, 4, 1); }

  // Whether `count` elements could still follow; also catches counts that overflow.
  bool fits(const MessageMember& m, uint32_t count) {
    size_t one;
    if (m.type_id_ == ti::ROS_TYPE_MESSAGE) {
      one = min_wire_size(sub_members(m));
    } else if (m.type_id_ == ti::ROS_TYPE_STRING || m.type_id_ == ti::ROS_TYPE_WSTRING) {
      one = 4;
    } else {
      one = prim(m.type_id_).wire;
    }
    // Avoids dividing by zero for a nested type with no members.
    if (one == 0) one = 1;
    // With 20 bytes left, at most 2 doubles pass. This is only an upper limit; padding can still
    // make the read itself fail later.
    return count <= (size_ - pos_) / one;
  }

  bool single(const MessageMember& m, uint8_t* field) {
    switch (m.type_id_) {
      case ti::ROS_TYPE_MESSAGE:
        return message(sub_members(m), field);
      case ti::ROS_TYPE_STRING:
        return string(*reinterpret_cast<std::string*>(field), m.string_upper_bound_);
      case ti::ROS_TYPE_WSTRING:
        return wstring(*reinterpret_cast<std::u16string*>(field), m.string_upper_bound_);
      case ti::ROS_TYPE_WCHAR:
        return wchar(field);
      case ti::ROS_TYPE_BOOLEAN:
        return boolean(field, 1);
      default: {
        Prim p = prim(m.type_id_);
        return align(align_of(p.wire)) && numbers(field, p.wire, 1);
      }
    }
  }

  bool elements(const MessageMember& m, uint8_t* first, uint8_t* field, size_t n) {
    switch (m.type_id_) {
      case ti::ROS_TYPE_MESSAGE: {
        const MessageMembers* sub = sub_members(m);
        for (size_t k = 0; k < n; ++k) {
          if (!message(sub, static_cast<uint8_t*>(m.get_function(field, k)))) return false;
        }
        return true;
      }
      case ti::ROS_TYPE_STRING:
        for (size_t k = 0; k < n; ++k) {
          if (!string(reinterpret_cast<std::string*>(first)[k], m.string_upper_bound_)) {
            return false;
          }
        }
        return true;
      case ti::ROS_TYPE_WSTRING:
        for (size_t k = 0; k < n; ++k) {
          if (!wstring(reinterpret_cast<std::u16string*>(first)[k], m.string_upper_bound_)) {
            return false;
          }
        }
        return true;
      case ti::ROS_TYPE_WCHAR:
        for (size_t k = 0; k < n; ++k) {
          if (!wchar(first + 2 * k)) return false;
        }
        return true;
      case ti::ROS_TYPE_BOOLEAN:
        return boolean(first, n);
      default: {
        Prim p = prim(m.type_id_);
        return align(align_of(p.wire)) && numbers(first, p.wire, n);
      }
    }
  }

  // Only 0 and 1 are bools (Fast CDR rejects the rest too); never store other bit patterns.
  bool boolean(uint8_t* dst, size_t n) {
    // Needed before the loop, which looks at bytes ahead of pos_ without going through bytes().
    if (n > size_ - pos_) return false;
    for (size_t k = 0; k < n; ++k) {
      if (body_[pos_ + k] > 1) return false;
    }
    return bytes(dst, n);
  }

  bool wchar(uint8_t* dst) {
    uint32_t v;
    if (!u32(v) || v > 0xFFFF) return false;
    char16_t c = static_cast<char16_t>(v);
    std::memcpy(dst, &c, 2);
    return true;
  }

  // Length counts the terminating NUL; 0 is accepted as empty, as Fast CDR does.
  bool string(std::string& s, size_t bound) {
    uint32_t len;
    if (!u32(len)) return false;
    if (len == 0) {
      s.clear();
      return true;
    }
    // Guards the look at p[len - 1] below.
    if (len > size_ - pos_) return false;
    const char* p = reinterpret_cast<const char*>(body_ + pos_);
    if (p[len - 1] != '\0') return false;
    // A bound of 0 means unbounded, and the NUL does not count towards it.
    if (bound > 0 && len - 1 > bound) return false;
    s.assign(p, len - 1);
    pos_ += len;
    return true;
  }

  bool wstring(std::u16string& s, size_t bound) {
    uint32_t len;
    if (!u32(len)) return false;
    // Each character takes 4 bytes, and pos_ is already a multiple of 4 after the length, so no
    // padding comes in between. Checking first keeps resize() within what the input can hold.
    if (len > (size_ - pos_) / 4) return false;
    if (bound > 0 && len > bound) return false;
    s.resize(len);
    for (uint32_t k = 0; k < len; ++k) {
      uint32_t v;
      if (!u32(v) || v > 0xFFFF) return false;
      s[k] = static_cast<char16_t>(v);
    }
    return true;
  }

  // Borrowed from the caller and starting after the header; it must outlive the Reader.
  const uint8_t* body_;
  size_t size_;
  bool swap_;
  size_t pos_ = 0;
};

void write_header(uint8_t* buf) {
  buf[0] = 0x00;
  buf[1] = 0x01;  // CDR_LE
  buf[2] = 0x00;
  buf[3] = 0x00;
}

}  // namespace

size_t serialized_size(const MessageMembers* members, const void* msg) {
  Writer w(nullptr, 0);
  w.message(members, static_cast<const uint8_t*>(msg));
  return kHeader + w.pos();
}

size_t serialize(const MessageMembers* members, const void* msg, uint8_t* buf, size_t cap) {
  // Keeps cap - kHeader below from wrapping.
  if (cap < kHeader) return 0;
  Writer w(buf + kHeader, cap - kHeader);
  w.message(members, static_cast<const uint8_t*>(msg));
  if (!w.ok()) return 0;
  // Done last, so a call that returns 0 leaves the header bytes alone, though part of the body may
  // already have been written.
  write_header(buf);
  return kHeader + w.pos();
}

void serialize(const MessageMembers* members, const void* msg, std::vector<uint8_t>& out) {
  // Walks the message twice, first to size and then to write. msg must not change in between,
  // because the second pass gets exactly the room the first one measured.
  size_t n = serialized_size(members, msg);
  out.resize(n);
  serialize(members, msg, out.data(), n);
}

// The size test comes first so that a short input is not indexed. Bytes left over after the last
// field are not treated as an error.
bool deserialize(const MessageMembers* members, const uint8_t* data, size_t size, void* msg) {
  // Plain CDR in either byte order (CDR_BE 00 00, CDR_LE 00 01), as Fast CDR reads it; the two
  // option bytes carry padding info we do not need.
  bool ok = size >= kHeader && data[0] == 0x00 && data[1] <= 0x01 &&
            Reader(data + kHeader, size - kHeader, data[1] == 0x00).message(members, static_cast<uint8_t*>(msg));
  // Relaxed is enough for a plain tally that orders no other memory access.
  if (!ok) g_errors.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

uint64_t deserialize_error_count() { return g_errors.load(std::memory_order_relaxed); }

}  // namespace korva_cdr
