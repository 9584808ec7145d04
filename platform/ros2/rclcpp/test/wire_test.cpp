// What ROS 2 peers see: a plain Fast DDS participant with its own Fast CDR type reads what our
// layer publishes and writes what our layer receives, on "rt/<name>" with the type name
// "std_msgs::msg::dds_::Header_", with the bytes rmw_fastrtps uses.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>

#include <korva_ros2_testing/raw_participant.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/header.hpp>

using namespace std::chrono_literals;
namespace fdds = eprosima::fastdds::dds;

namespace
{

// What a hand-written application would use for std_msgs/Header.
struct RawHeader
{
  int32_t sec = 0;
  uint32_t nanosec = 0;
  std::string frame_id;
};

// A frame id the raw writer sends as a string that runs past the end of the sample.
const std::string kMalformed = "(malformed)";

std::vector<uint8_t> g_last_bytes;  // payload of the last sample the raw reader decoded
bool g_write_big_endian = false;  // the raw writer's byte order, as a big-endian host writes

class RawHeaderType : public fdds::TopicDataType
{
public:
  RawHeaderType()
  {
    setName("std_msgs::msg::dds_::Header_");
    m_typeSize = 4 + 4 + 4 + 4 + 256;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void * data, eprosima::fastrtps::rtps::SerializedPayload_t * payload) override
  {
    auto * h = static_cast<RawHeader *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr ser(
      fb, g_write_big_endian ? eprosima::fastcdr::Cdr::BIG_ENDIANNESS :
      eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS, eprosima::fastcdr::Cdr::DDS_CDR);
    payload->encapsulation = g_write_big_endian ? CDR_BE : CDR_LE;
    ser.serialize_encapsulation();
    ser << h->sec << h->nanosec;
    if (h->frame_id == kMalformed) {
      ser << uint32_t{1000};  // a string length running past the end of the sample
    } else {
      ser << h->frame_id;
    }
    payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
    return true;
  }
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t * payload, void * data) override
  {
    g_last_bytes.assign(payload->data, payload->data + payload->length);
    auto * h = static_cast<RawHeader *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->length);
    eprosima::fastcdr::Cdr des(
      fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    des.read_encapsulation();
    des >> h->sec >> h->nanosec >> h->frame_id;
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void * data) override
  {
    return [data] {
             return static_cast<uint32_t>(
               4 + 4 + 4 + 4 + static_cast<RawHeader *>(data)->frame_id.size() + 1);
           };
  }
  void * createData() override {return new RawHeader();}
  void deleteData(void * data) override {delete static_cast<RawHeader *>(data);}
  bool getKey(void *, eprosima::fastrtps::rtps::InstanceHandle_t *, bool) override {return false;}
};

// A raw participant on loopback, in the same domain, with the Header topic.
class RawPeer
{
public:
  RawPeer()
  {
    fdds::TypeSupport type(new RawHeaderType());
    raw_.register_type(type);
    topic_ = raw_.topic("rt/wire/header", type.get_type_name());
  }

  fdds::DataReader * reader()
  {
    fdds::DataReaderQos q = fdds::DATAREADER_QOS_DEFAULT;
    q.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    return raw_.subscriber()->create_datareader(topic_, q);
  }
  fdds::DataWriter * writer()
  {
    fdds::DataWriterQos q = fdds::DATAWRITER_QOS_DEFAULT;
    q.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    return raw_.publisher()->create_datawriter(topic_, q);
  }

private:
  korva_ros2_testing::RawParticipant raw_;
  fdds::Topic * topic_;
};

class RclcppWire : public ::testing::Test
{
protected:
  void SetUp() override
  {
    rclcpp::init(0, nullptr);
    node_ = std::make_shared<rclcpp::Node>("wire_test");
  }
  void TearDown() override
  {
    node_.reset();
    rclcpp::shutdown();
  }
  rclcpp::Node::SharedPtr node_;
};

TEST_F(RclcppWire, RawFastDdsReaderGetsOurMessageAndBytes)
{
  RawPeer raw;
  auto reader = raw.reader();
  auto pub = node_->create_publisher<std_msgs::msg::Header>("/wire/header", 10);
  for (int i = 0; i < 500 && pub->get_subscription_count() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(pub->get_subscription_count(), 1u) << "type or topic name differs";

  std_msgs::msg::Header h;
  h.stamp.sec = 1;
  h.stamp.nanosec = 2;
  h.frame_id = "ab";
  pub->publish(h);
  ASSERT_TRUE(reader->wait_for_unread_message(eprosima::fastrtps::Duration_t(5, 0)));
  RawHeader got;
  fdds::SampleInfo info;
  ASSERT_EQ(reader->take_next_sample(&got, &info), ReturnCode_t::RETCODE_OK);
  EXPECT_EQ(got.sec, 1);
  EXPECT_EQ(got.nanosec, 2u);
  EXPECT_EQ(got.frame_id, "ab");
  const std::vector<uint8_t> expect = {
    0x00, 0x01, 0x00, 0x00,  // CDR_LE, options 0
    0x01, 0x00, 0x00, 0x00,  // sec
    0x02, 0x00, 0x00, 0x00,  // nanosec
    0x03, 0x00, 0x00, 0x00, 'a', 'b', 0x00,  // frame_id with its NUL
  };
  EXPECT_EQ(g_last_bytes, expect);
}

TEST_F(RclcppWire, OurSubscriptionGetsRawFastDdsMessageButNoMalformedOne)
{
  RawPeer raw;
  auto writer = raw.writer();
  std::vector<std_msgs::msg::Header> got;
  auto sub = node_->create_subscription<std_msgs::msg::Header>(
    "wire/header", 10, [&](const std_msgs::msg::Header & m) {got.push_back(m);});
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node_);
  // Both sides must know each other: a volatile writer skips readers it has not matched yet.
  auto writer_matched = [&] {
      fdds::PublicationMatchedStatus st;
      writer->get_publication_matched_status(st);
      return st.current_count == 1;
    };
  for (int i = 0; i < 500 && (sub->get_publisher_count() == 0 || !writer_matched()); ++i) {
    exec.spin_once(10ms);
  }
  ASSERT_EQ(sub->get_publisher_count(), 1u);
  ASSERT_TRUE(writer_matched());
  RawHeader h;
  h.sec = 1700000000;
  h.nanosec = 999999999;
  h.frame_id = "base_link";
  ASSERT_TRUE(writer->write(&h));
  for (int i = 0; i < 500 && got.empty(); ++i) {
    exec.spin_once(10ms);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].stamp.sec, 1700000000);
  EXPECT_EQ(got[0].stamp.nanosec, 999999999u);
  EXPECT_EQ(got[0].frame_id, "base_link");

  // A sample that cannot be decoded never reaches the callback; the next one does.
  h.sec = 7;
  h.frame_id = kMalformed;
  ASSERT_TRUE(writer->write(&h));
  h.sec = 8;
  h.frame_id = "after";
  ASSERT_TRUE(writer->write(&h));
  for (int i = 0; i < 500 && (got.empty() || got.back().stamp.sec != 8); ++i) {
    exec.spin_once(10ms);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].stamp.sec, 8);
  EXPECT_EQ(got[1].frame_id, "after");

  // As a peer on a big-endian host writes it.
  g_write_big_endian = true;
  h.sec = 0x01020304;
  h.nanosec = 5;
  h.frame_id = "big";
  ASSERT_TRUE(writer->write(&h));
  g_write_big_endian = false;
  for (int i = 0; i < 500 && got.size() < 3; ++i) {
    exec.spin_once(10ms);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].stamp.sec, 0x01020304);
  EXPECT_EQ(got[2].stamp.nanosec, 5u);
  EXPECT_EQ(got[2].frame_id, "big");
}

}  // namespace
