// What other programs rely on: loadable type support by package name, and the wire variant
// of the selected distribution.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include <korva_cdr/cdr.hpp>
#include <rmw_dds_common/msg/gid.hpp>
#include <rosidl_typesupport_introspection_cpp/message_type_support_decl.hpp>
#include <rosidl_typesupport_introspection_cpp/service_introspection.hpp>
#include <sensor_msgs/msg/range.hpp>

namespace {

using Getter = const rosidl_message_type_support_t* (*)();

// Checks two things by running them: that introspection libraries can be opened and queried by
// names built from package, kind and type, and that serialized sizes match the distribution chosen
// at compile time. The first test walks from table row to library path, symbol, getter and member
// description. The second goes through wire_size, which measures a default-constructed message.
TEST(RosInterfaces, TypeSupportLoadsByPackageName) {
  struct Case {
    const char* pkg;
    const char* kind;
    const char* type;
    const char* expected_name;
  };
  const Case cases[] = {
      {"std_msgs", "msg", "Float32", "Float32"},
      {"sensor_msgs", "msg", "JointState", "JointState"},
      {"rcl_interfaces", "msg", "ParameterEvent", "ParameterEvent"},
      {"std_srvs", "srv", "Trigger", "Trigger"},
      {"composition_interfaces", "srv", "LoadNode", "LoadNode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // By path: under ASan, dlopen by bare name does not see the program's RUNPATH.
    std::string lib =
        std::string(KORVA_LIB_DIR "/lib") + c.pkg + "__rosidl_typesupport_introspection_cpp.so";
    // RTLD_NOW resolves undefined functions during the load, so a missing dependency fails here
    // with dlerror text rather than at a later call.
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    std::string what = std::string(c.kind) == "msg" ? "message" : "service";
    // For the first row this gives
    // rosidl_typesupport_introspection_cpp__get_message_type_support_handle__std_msgs__msg__Float32.
    std::string sym = "rosidl_typesupport_introspection_cpp__get_" + what + "_type_support_handle__" +
                      c.pkg + "__" + c.kind + "__" + c.type;
    auto get = reinterpret_cast<Getter>(dlsym(handle, sym.c_str()));
    ASSERT_NE(get, nullptr) << sym;
    const void* data = get()->data;
    // data is untyped, so the row's kind must pick the matching cast.
    if (std::string(c.kind) == "msg") {
      auto* mm = static_cast<const korva_cdr::MessageMembers*>(data);
      EXPECT_STREQ(mm->message_name_, c.expected_name);
      EXPECT_EQ(mm->message_namespace_, std::string(c.pkg) + "::msg");
    } else {
      auto* sm = static_cast<const rosidl_typesupport_introspection_cpp::ServiceMembers*>(data);
      EXPECT_STREQ(sm->service_name_, c.expected_name);
      ASSERT_NE(sm->request_members_, nullptr);
      ASSERT_NE(sm->response_members_, nullptr);
    }
  }
}

// T's default values matter: empty strings keep the size fixed.
template <class T>
size_t wire_size() {
  T msg;
  return korva_cdr::serialized_size(
      static_cast<const korva_cdr::MessageMembers*>(
          rosidl_typesupport_introspection_cpp::get_message_type_support_handle<T>()->data),
      &msg);
}

TEST(RosInterfaces, DistributionWireVariant) {
#ifdef KORVA_ROS_JAZZY
  const size_t gid = 16, range_extra = 4;
#else
  const size_t gid = 24, range_extra = 0;
#endif
  // The leading 4 bytes are the CDR encapsulation header, and the octet array adds no length or
  // padding: 28 bytes, or 20 on Jazzy. Range gives 36, or 40 on Jazzy.
  EXPECT_EQ(wire_size<rmw_dds_common::msg::Gid>(), 4 + gid);
  // Header(8 + 5 for ""), radiation_type, pad to 4, four floats.
  EXPECT_EQ(wire_size<sensor_msgs::msg::Range>(), 4 + 16 + 16 + range_extra);
}

}  // namespace
