// Browser messages: shape of the schema and its wire encoding as the browser sees it.
#include "Main.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pb = google::protobuf;

namespace {

const pb::FileDescriptor* schema() { return DeviceServoStatus::descriptor()->file(); }

std::string encode(const pb::Message& m) {
  std::string out(m.ByteSizeLong(), '\0');
  EXPECT_TRUE(m.SerializeToArray(out.data(), static_cast<int>(out.size())));
  return out;
}

// Gives every field (or every other one) a value derived from its number, so a field that
// lands in the wrong slot shows up as a difference.
void fill(pb::Message& m, bool every_other, int depth = 0) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (every_other && f->number() % 2 == 0) continue;
    const int n = f->number();
    const std::string text = std::string(f->name()) + "=" + std::to_string(n);
    switch (f->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        if (f->is_repeated()) {
          for (int k = 0; k < 9; ++k) r->AddFloat(&m, f, n + k * 0.25f);
        } else {
          r->SetFloat(&m, f, n + 0.5f);
        }
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(&m, f, (uint64_t{1} << 40) + n);
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        if (f->is_repeated()) {
          r->AddString(&m, f, text);
          r->AddString(&m, f, "");
          r->AddString(&m, f, text + "\n" + text);
        } else {
          r->SetString(&m, f, text);
        }
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth == 0) fill(*r->MutableMessage(&m, f), every_other, depth + 1);
        break;
      default:
        ADD_FAILURE() << "unexpected field type in " << f->full_name();
    }
  }
}

TEST(WebSchema, FileShape) {
  const auto* file = schema();
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  const std::vector<std::pair<std::string, int>> expected = {
      {"RVector3", 3},           {"RVector4", 4},
      {"RVector6", 6},           {"DeviceManagerStatus", 31},
      {"DeviceManagerCommand", 5}, {"DeviceSystemStatus", 19},
      {"DeviceSystemCommand", 5}, {"DeviceImuStatus", 19},
      {"DeviceImuCommand", 2},   {"DeviceCameraStatus", 9},
      {"DeviceCameraCommand", 2}, {"DeviceCameraStream", 3},
      {"DeviceServoStatus", 32}, {"DeviceSonarStatus", 7},
      {"DeviceZRWStatus", 14},   {"DeviceServoCommand", 3},
      {"DeviceZRWCommand", 3},   {"DeviceRadarStatus", 20},
      {"DeviceRadarCommand", 3}, {"DeviceW4KStatus", 2},
      {"DeviceW4KCommand", 3},   {"DeviceK8Status", 2},
      {"DeviceK8Command", 3}};
  ASSERT_EQ(file->message_type_count(), static_cast<int>(expected.size()));
  int fields = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), expected[i].first);
    EXPECT_EQ(d->field_count(), expected[i].second);
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->oneof_decl_count(), 0);
    const bool vector = d->name().rfind("RVector", 0) == 0;
    for (int k = 0; k < d->field_count(); ++k) {
      const auto* f = d->field(k);
      ++fields;
      EXPECT_EQ(f->number(), k + 1) << f->name();  // numbered 1..n in file order
      EXPECT_NE(f->label(), pb::FieldDescriptor::LABEL_REQUIRED);
      EXPECT_EQ(f->has_default_value(), vector) << f->name();
      if (f->is_repeated()) {
        EXPECT_FALSE(f->is_packed()) << f->name();
      }
    }
    // Commands: the command word, then the status of the same device type.
    if (d->name().size() > 7 && d->name().compare(d->name().size() - 7, 7, "Command") == 0) {
      EXPECT_EQ(d->field(0)->name(), "command");
      EXPECT_EQ(d->field(1)->name(), "new_status");
      EXPECT_EQ(d->field(1)->message_type()->name(), d->name().substr(0, d->name().size() - 7) + "Status");
    }
  }
  EXPECT_EQ(fields, 200);

  // Spot checks of names and types the programs and browsers rely on.
  const auto* servo = DeviceServoStatus::descriptor();
  EXPECT_EQ(servo->FindFieldByNumber(6)->name(), "joint_adc_0");
  EXPECT_EQ(servo->FindFieldByNumber(25)->name(), "joint_adc_19");
  EXPECT_EQ(servo->FindFieldByNumber(26)->name(), "mode");
  EXPECT_EQ(servo->FindFieldByNumber(32)->type(), pb::FieldDescriptor::TYPE_UINT64);
  EXPECT_EQ(DeviceManagerStatus::descriptor()->FindFieldByNumber(12)->name(), "system_linux_disto");
  EXPECT_TRUE(DeviceManagerStatus::descriptor()->FindFieldByName("device_log")->is_repeated());
  EXPECT_EQ(DeviceImuStatus::descriptor()->FindFieldByNumber(5)->message_type(), RVector4::descriptor());
  EXPECT_EQ(DeviceCameraStream::descriptor()->FindFieldByNumber(2)->type(), pb::FieldDescriptor::TYPE_BYTES);
  EXPECT_EQ(DeviceServoCommand::descriptor()->FindFieldByNumber(3)->name(), "command_value");
  EXPECT_EQ(DeviceManagerCommand::descriptor()->FindFieldByNumber(5)->name(), "command_arg3");
}

// Every message, fully set and half set: the decoded copy equals the original and fields that
// were never set stay absent.
TEST(WebSchema, EveryMessageRoundTrips) {
  const auto* file = schema();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    const auto* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
    for (bool every_other : {false, true}) {
      SCOPED_TRACE(d->name() + (every_other ? " (half set)" : " (all set)"));
      std::unique_ptr<pb::Message> original(prototype->New());
      fill(*original, every_other);
      const std::string wire = encode(*original);
      EXPECT_FALSE(wire.empty());

      std::unique_ptr<pb::Message> decoded(prototype->New());
      ASSERT_TRUE(decoded->ParseFromArray(wire.data(), static_cast<int>(wire.size())));
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *decoded));
      const auto* r = decoded->GetReflection();
      for (int k = 0; k < d->field_count(); ++k) {
        const auto* f = d->field(k);
        const bool set = !every_other || f->number() % 2 == 1;
        if (f->is_repeated()) {
          EXPECT_EQ(r->FieldSize(*decoded, f) > 0, set) << f->name();
        } else {
          EXPECT_EQ(r->HasField(*decoded, f), set) << f->name();
        }
      }
      // Encoding is deterministic: the copy encodes to the same bytes.
      EXPECT_EQ(encode(*decoded), wire);
    }
  }
}

TEST(WebSchema, EmptyMessagesAndPresence) {
  // The K8 status carries nothing: zero bytes, and zero bytes decode to nothing set.
  DeviceK8Status k8;
  EXPECT_EQ(k8.ByteSizeLong(), 0u);
  EXPECT_EQ(encode(k8), "");
  DeviceK8Status back;
  back.set_name_space("x");
  ASSERT_TRUE(back.ParseFromArray("", 0));
  EXPECT_FALSE(back.has_name_space());

  // A field set to its default is still sent; one never set is not.
  DeviceServoStatus s;
  s.set_name_space("");
  EXPECT_EQ(encode(s), std::string("\x0a\x00", 2));
  s.clear_name_space();
  s.set_mode(0);
  EXPECT_EQ(encode(s), std::string("\xd0\x01\x00", 3));

  // Vector defaults are 0 and absent until set.
  RVector4 q;
  EXPECT_FALSE(q.has_w());
  EXPECT_EQ(q.w(), 0.0f);
}

TEST(WebSchema, WireDetailsBrowsersDependOn) {
  // Repeated floats go out unpacked, one key 0x35 per value; the packed form decodes the same.
  DeviceImuStatus imu;
  for (int i = 0; i < 9; ++i) imu.add_orientation_covariance(static_cast<float>(i));
  const std::string unpacked = encode(imu);
  ASSERT_EQ(unpacked.size(), 45u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(static_cast<unsigned char>(unpacked[i * 5]), 0x35);
  std::string packed("\x32\x24", 2);
  for (int i = 0; i < 9; ++i) packed += unpacked.substr(i * 5 + 1, 4);
  DeviceImuStatus fromPacked;
  ASSERT_TRUE(fromPacked.ParseFromArray(packed.data(), static_cast<int>(packed.size())));
  ASSERT_EQ(fromPacked.orientation_covariance_size(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fromPacked.orientation_covariance(i), static_cast<float>(i));

  // Fields in ascending number order whatever order they were set in; floats little-endian.
  DeviceServoStatus s;
  s.set_mode(3);
  s.set_joint_position(1.0f);
  EXPECT_EQ(encode(s), std::string("\x1d\x00\x00\x80\x3f\xd0\x01\x03", 8));

  // -1 as a browser sends it, as a 64-bit and as a 32-bit varint: low 32 bits all set.
  const std::string minus_one_64 = std::string("\x18") + std::string(9, '\xff') + "\x01";
  const std::string minus_one_32("\x18\xff\xff\xff\xff\x0f", 6);
  for (const auto& wire : {minus_one_64, minus_one_32}) {
    DeviceServoCommand c;
    ASSERT_TRUE(c.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(c.command_value())), -1);
  }

  // An unknown field survives decode and re-encode.
  const std::string with_unknown = std::string("\x0a\x04ping", 6) + std::string("\xf8\x06\x2a", 3);  // field 111 = 42
  DeviceServoCommand c;
  ASSERT_TRUE(c.ParseFromArray(with_unknown.data(), static_cast<int>(with_unknown.size())));
  EXPECT_EQ(c.command(), "ping");
  EXPECT_EQ(encode(c), with_unknown);

  // Text that is not UTF-8 is kept unchanged, with a line naming the field each way.
  const std::string latin1 = std::string("\x0a\x03\xe9t\xe9", 5);
  DeviceServoCommand l;
  testing::internal::CaptureStderr();
  const bool parsed = l.ParseFromArray(latin1.data(), static_cast<int>(latin1.size()));
  const std::string reencoded = encode(l);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(l.command(), std::string("\xe9t\xe9", 3));
  EXPECT_EQ(reencoded, latin1);
  EXPECT_NE(log.find("DeviceServoCommand.command"), std::string::npos) << log;
  EXPECT_NE(log.find("parsing"), std::string::npos) << log;
  EXPECT_NE(log.find("serializing"), std::string::npos) << log;
}

TEST(WebSchema, MalformedInputIsReported) {
  const std::vector<std::string> bad = {
      std::string("\x0a\x05pi", 4),        // length past the end
      std::string("\x18\xff\xff", 3),      // varint cut off
      std::string("\x00", 1),              // field number 0
      std::string("\x0f", 1),              // wire type 7
      std::string("\x12\x03\x1d\x00", 4),  // sub-message cut inside a float
  };
  for (const auto& wire : bad) {
    DeviceServoCommand c;
    EXPECT_FALSE(c.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) << testing::PrintToString(wire);
  }
}

TEST(WebSchema, SubMessageOwnership) {
  DeviceImuStatus imu;
  auto* v = new RVector3;
  v->set_x(1.5f);
  imu.set_allocated_angular_velocity(v);
  EXPECT_EQ(imu.angular_velocity().x(), 1.5f);
  std::unique_ptr<RVector3> released(imu.release_angular_velocity());
  EXPECT_EQ(released.get(), v);
  EXPECT_FALSE(imu.has_angular_velocity());

  // The manager hands a decoded command on by value.
  DeviceManagerCommand cmd;
  cmd.set_command("getLog");
  cmd.mutable_new_status()->add_device_log("a");
  DeviceManagerCommand copy(cmd);
  cmd.mutable_new_status()->clear_device_log();
  EXPECT_EQ(copy.new_status().device_log_size(), 1);
}

}  // namespace
