// Publish -> receive latency (half the ping-pong round trip; median, p99) and reliable
// throughput for a small message and a 640x480x3 image, through our rclcpp layer and through
// plain Fast DDS with the same QoS, in one run. For the small message also plain Fast DDS with
// the samples taken on a thread of its own woken by a bare futex: the least any executor that
// keeps callbacks off the DDS thread must pay. A child process (this program with --echo)
// answers all. Loopback only.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <korva_ros2_testing/domain.hpp>
#include <rclcpp/detail/handoff_probe.hpp>
#include <rclcpp/detail/qos.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <std_msgs/msg/header.hpp>

using namespace std::chrono_literals;
namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr int kPing = 0;
constexpr int kFlood = 1;
constexpr int kDone = 2;

// ---------------------------------------------------------------- hand-off stamps

int64_t now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
         .count();
}

namespace probe = rclcpp::detail::probe;

#ifdef KORVA_HANDOFF_PROBE
constexpr bool kProbe = true;
#else
constexpr bool kProbe = false;
#endif

// With KORVA_HANDOFF_PROBE: when each ping (by sequence number) passed each point of its round
// trip, in both processes (one clock), to tell where the time goes. Each side has a block of
// slots: the library's marks for our layer (the futex path stamps arrived and woken itself), the
// callback, and the end of what follows it (the echo's publish, the parent's wait).
enum Slot
{
  kCallback = probe::kStages,
  kAfter,
  kSent,
  kSlots
};

struct Trace
{
  std::mutex m;
  std::map<int, std::array<int64_t, 2 * kSlots>> rows;  // parent's block, then the echo's
  void set(int seq, int slot, int64_t t, bool echo = false)
  {
    std::lock_guard<std::mutex> lock(m);
    rows[seq][slot + (echo ? kSlots : 0)] = t;
  }
  // In one of our callbacks: the library's marks for the sample it was called with.
  void callback(int seq, bool echo)
  {
    if constexpr (kProbe) {
      const auto marks = probe::marks();
      const auto t = now_ns();
      std::lock_guard<std::mutex> lock(m);
      auto & row = rows[seq];
      std::copy(marks.begin(), marks.end(), row.begin() + (echo ? kSlots : 0));
      row[kCallback + (echo ? kSlots : 0)] = t;
    }
  }
  void dump(FILE * f, const char * name)
  {
    std::lock_guard<std::mutex> lock(m);
    for (auto & [seq, row] : rows) {
      for (int k = 0; k < kSlots; ++k) {
        if (row[k]) {
          std::fprintf(f, "%s %d %d %lld\n", name, seq, k, static_cast<long long>(row[k]));
        }
      }
    }
  }
  void load(FILE * f, const char * name)
  {
    char path[64];
    int seq, slot;
    long long t;
    while (std::fscanf(f, "%63s %d %d %lld", path, &seq, &slot, &t) == 4) {
      if (std::strcmp(path, name) == 0) {
        set(seq, slot, t, true);
      }
    }
  }
  // Median time from one point to the next over the pings that passed both (a stage a sample
  // did not pass holds an older stamp or none).
  void print(const char * what, bool ours)
  {
    struct Step
    {
      const char * name;
      int from, to;
    };
    const int e = kSlots;
    std::vector<Step> steps = {{"sent -> echo listener", kSent, e + probe::kArrived}};
    auto hand_off = [&](const char * side, int b) {
        if (ours) {
          const char * names[] = {"queued", "notified", "left", "woken", "active", "popped",
            "checked", "execute"};
          int prev = b + probe::kArrived;
          for (int k = probe::kQueued; k < probe::kStages; ++k) {
            steps.push_back({names[k - 1], prev, b + k});
            if (k != probe::kNotified && k != probe::kLeft) {
              prev = b + k;  // the listener's own steps run beside the executor's
            }
          }
          steps.push_back({"callback", prev, b + kCallback});
        } else {
          steps.push_back({"woken", b + probe::kArrived, b + probe::kWoken});
          steps.push_back({"callback", b + probe::kWoken, b + kCallback});
        }
        steps.push_back({side, b + probe::kArrived, b + kCallback});
      };
    hand_off("= echo hand-off", e);
    steps.push_back({"echo callback -> here", e + kCallback, probe::kArrived});
    hand_off("= hand-off here", 0);
    steps.push_back({"callback -> sender", kCallback, kAfter});
    steps.push_back({"= round trip", kSent, kAfter});
    std::lock_guard<std::mutex> lock(m);
    std::printf("round trip, %s (%zu pings): median us per step\n", what, rows.size());
    for (auto & st : steps) {
      std::vector<double> v;
      for (auto & [seq, row] : rows) {
        if (row[st.from] && row[st.to] >= row[st.from] && row[kSent] &&
          row[st.from] >= row[kSent] && row[kAfter] >= row[st.to])
        {
          v.push_back((row[st.to] - row[st.from]) / 1e3);
        }
      }
      std::sort(v.begin(), v.end());
      std::printf("  %-22s %8.1f  (%zu)\n", st.name, v.empty() ? 0.0 : v[v.size() / 2], v.size());
    }
  }
};

// ---------------------------------------------------------------- plain Fast DDS side

// The same two types, written by hand with Fast CDR as a plain DDS application would.
struct RawImage
{
  int32_t sec = 0;
  uint32_t nanosec = 0;
  std::string frame_id;
  uint32_t height = 0, width = 0;
  std::string encoding;
  uint8_t is_bigendian = 0;
  uint32_t step = 0;
  std::vector<uint8_t> data;
};

class RawType : public fdds::TopicDataType
{
public:
  RawType(const char * name, bool image)
  : image_(image)
  {
    setName(name);
    m_typeSize = 256;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void * data, eprosima::fastrtps::rtps::SerializedPayload_t * payload) override
  {
    auto * m = static_cast<RawImage *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr ser(
      fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    payload->encapsulation = CDR_LE;
    ser.serialize_encapsulation();
    ser << m->sec << m->nanosec << m->frame_id;
    if (image_) {
      ser << m->height << m->width << m->encoding << m->is_bigendian << m->step << m->data;
    }
    payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
    return true;
  }
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t * payload, void * data) override
  {
    auto * m = static_cast<RawImage *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->length);
    eprosima::fastcdr::Cdr des(
      fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    try {
      des.read_encapsulation();
      des >> m->sec >> m->nanosec >> m->frame_id;
      if (image_) {
        des >> m->height >> m->width >> m->encoding >> m->is_bigendian >> m->step >> m->data;
      }
    } catch (...) {
      return false;
    }
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void * data) override
  {
    const bool image = image_;
    return [data, image] {
             auto * m = static_cast<RawImage *>(data);
             size_t n = 4 + 8 + 4 + m->frame_id.size() + 1 + 8;
             if (image) {
               n += 8 + 4 + m->encoding.size() + 1 + 1 + 8 + 4 + m->data.size() + 8;
             }
             return static_cast<uint32_t>(n);
           };
  }
  void * createData() override {return new RawImage();}
  void deleteData(void * data) override {delete static_cast<RawImage *>(data);}
  bool getKey(void *, eprosima::fastrtps::rtps::InstanceHandle_t *, bool) override {return false;}

private:
  bool image_;
};

class RawParticipant
{
public:
  RawParticipant()
  {
    fdds::DomainParticipantQos pqos;
    pqos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.emplace_back("127.0.0.1");
    udp->maxInitialPeersRange = 32;
    pqos.transport().user_transports.push_back(udp);
    eprosima::fastrtps::rtps::Locator_t lo;
    eprosima::fastrtps::rtps::IPLocator::setIPv4(lo, 127, 0, 0, 1);
    pqos.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(lo);
    pqos.wire_protocol().builtin.initialPeersList.push_back(lo);
    pqos.wire_protocol().default_unicast_locator_list.push_back(lo);
    participant_ = fdds::DomainParticipantFactory::get_instance()->create_participant(
      static_cast<fdds::DomainId_t>(std::atoi(std::getenv("ROS_DOMAIN_ID"))), pqos);
    publisher_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    fdds::TypeSupport header(new RawType("std_msgs::msg::dds_::Header_", false));
    header.register_type(participant_);
    fdds::TypeSupport image(new RawType("sensor_msgs::msg::dds_::Image_", true));
    image.register_type(participant_);
  }
  ~RawParticipant()
  {
    participant_->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }
  fdds::Topic * topic(const std::string & name, bool image)
  {
    return participant_->create_topic(
      name, image ? "sensor_msgs::msg::dds_::Image_" : "std_msgs::msg::dds_::Header_",
      fdds::TOPIC_QOS_DEFAULT);
  }
  fdds::Publisher * publisher() {return publisher_;}
  fdds::Subscriber * subscriber() {return subscriber_;}

private:
  fdds::DomainParticipant * participant_;
  fdds::Publisher * publisher_;
  fdds::Subscriber * subscriber_;
};

class RawListener : public fdds::DataReaderListener
{
public:
  explicit RawListener(std::function<void(RawImage &)> cb)
  : cb_(std::move(cb)) {}
  void on_data_available(fdds::DataReader * reader) override
  {
    fdds::SampleInfo info;
    while (reader->take_next_sample(&msg_, &info) == ReturnCode_t::RETCODE_OK) {
      if (info.valid_data) {
        cb_(msg_);
      }
    }
  }

private:
  std::function<void(RawImage &)> cb_;
  RawImage msg_;
};

// The same, but the listener only wakes a thread of ours that takes the samples: one futex
// word, no queue, no lock.
class FutexListener : public fdds::DataReaderListener
{
public:
  explicit FutexListener(std::function<void(RawImage &)> cb)
  : cb_(std::move(cb)), thread_([this] {run();}) {}
  ~FutexListener() override
  {
    stop_ = true;
    on_data_available(nullptr);
    thread_.join();
  }
  void attach(fdds::DataReader * reader) {reader_ = reader; on_data_available(nullptr);}
  void on_data_available(fdds::DataReader *) override
  {
    if constexpr (kProbe) {
      arrived_.store(now_ns());
    }
    word_.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

private:
  void run()
  {
    while (!stop_) {
      // Read the word before taking: a wake during the take changes it, and the wait returns.
      const uint32_t seen = word_.load();
      if (fdds::DataReader * reader = reader_.load()) {
        fdds::SampleInfo info;
        while (reader->take_next_sample(&msg_, &info) == ReturnCode_t::RETCODE_OK) {
          if (info.valid_data) {
            cb_(msg_);
          }
        }
      }
      syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
      if constexpr (kProbe) {
        woken_.store(now_ns());
      }
    }
  }

public:
  std::atomic<int64_t> arrived_{0}, woken_{0};

private:

  std::function<void(RawImage &)> cb_;
  RawImage msg_;
  std::atomic<uint32_t> word_{0};
  std::atomic<fdds::DataReader *> reader_{nullptr};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------- one measured path

rclcpp::QoS bench_qos(size_t depth) {return rclcpp::QoS(depth).reliable();}

// What the parent does with either layer: send one message, get told about each reply.
struct Path
{
  std::function<void(int kind, int seq)> send;
  std::function<size_t()> matched;
  std::mutex m;
  std::condition_variable cv;
  int last_pong = -1;
  int done_count = -1;
  int next_seq = 1000000;  // pings of later rounds do not reuse numbers
  Trace * trace = nullptr;

  void on_reply(int kind, int seq)
  {
    std::lock_guard<std::mutex> lock(m);
    if (kind == kDone) {
      done_count = seq;
    } else {
      last_pong = seq;
    }
    cv.notify_all();
  }
};

struct Result
{
  double median_us = 0, p99_us = 0, msgs_per_s = 0;
};

void wait_matched(Path & path)
{
  const auto end = Clock::now() + 10s;
  while (path.matched() < 2 && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
}

// Half round trips of `pings` ping-pongs, after a few unmeasured ones that warm the path again.
void ping(Path & path, int pings, std::vector<double> & half_rtt)
{
  wait_matched(path);
  for (int i = -5; i < pings; ++i) {
    const int seq = path.next_seq++;
    if constexpr (kProbe) {
      if (path.trace) {
        path.trace->set(seq, kSent, now_ns());
      }
    }
    const auto t0 = Clock::now();
    path.send(kPing, seq);
    std::unique_lock<std::mutex> lock(path.m);
    if (!path.cv.wait_for(lock, 1s, [&] {return path.last_pong == seq;})) {
      continue;  // lost; counted by its absence
    }
    if constexpr (kProbe) {
      if (path.trace) {
        path.trace->set(seq, kAfter, now_ns());
      }
    }
    if (i >= 0) {
      half_rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2);
    }
  }
}

void latency_of(std::vector<double> half_rtt, Result & r)
{
  std::sort(half_rtt.begin(), half_rtt.end());
  if (!half_rtt.empty()) {
    r.median_us = half_rtt[half_rtt.size() / 2];
    r.p99_us = half_rtt[std::min(half_rtt.size() - 1, half_rtt.size() * 99 / 100)];
  }
}

// Messages a second of a burst of `flood`, the last of which the echo answers.
void flood(Path & path, int flood, Result & r)
{
  wait_matched(path);
  {
    std::lock_guard<std::mutex> lock(path.m);
    path.done_count = -1;
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < flood; ++i) {
    path.send(i + 1 == flood ? kDone : kFlood, i);
  }
  std::unique_lock<std::mutex> lock(path.m);
  if (path.cv.wait_for(lock, 30s, [&] {return path.done_count >= 0;})) {
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.msgs_per_s = path.done_count / s;
  }
}

Result measure(Path & path, int pings, int floods)
{
  Result r;
  std::vector<double> half_rtt;
  ping(path, pings, half_rtt);
  latency_of(std::move(half_rtt), r);
  flood(path, floods, r);
  return r;
}

// The header stamp carries the sequence number (sec) and the message kind (nanosec).
template<typename T>
std_msgs::msg::Header & header_of(T & m)
{
  if constexpr (std::is_same_v<T, std_msgs::msg::Header>) {
    return m;
  } else {
    return m.header;
  }
}

sensor_msgs::msg::Image make_image()
{
  sensor_msgs::msg::Image img;
  img.header.frame_id = "camera";
  img.height = 480;
  img.width = 640;
  img.encoding = "rgb8";
  img.step = 640 * 3;
  img.data.assign(640 * 480 * 3, 0x5a);
  return img;
}

RawImage make_raw_image()
{
  RawImage img;
  img.frame_id = "camera";
  img.height = 480;
  img.width = 640;
  img.encoding = "rgb8";
  img.step = 640 * 3;
  img.data.assign(640 * 480 * 3, 0x5a);
  return img;
}

// ---------------------------------------------------------------- child: echo both layers

template<typename T>
void ours_echo(rclcpp::Node & node, const std::string & name, size_t depth,
  std::vector<std::shared_ptr<void>> & keep, bool direct = false, Trace * trace = nullptr)
{
  rclcpp::SubscriptionOptions options;
  options.deliver_on_middleware_thread = direct;
  auto pub = node.create_publisher<T>("/bench/" + name + "/pong", bench_qos(depth));
  auto count = std::make_shared<int>(0);
  auto sub = node.create_subscription<T>(
    "/bench/" + name + "/ping", bench_qos(depth), [pub, count, trace](const T & m) {
      auto & h = header_of(const_cast<T &>(m));
      const int kind = static_cast<int>(h.stamp.nanosec);
      if (kind == kPing) {
        if (kProbe && trace) {
          trace->callback(h.stamp.sec, false);
        }
        pub->publish(m);
        if (kProbe && trace) {
          trace->set(h.stamp.sec, kAfter, now_ns());
        }
      } else if (kind == kFlood) {
        ++*count;
      } else {
        T reply;
        header_of(reply).stamp.sec = ++*count;
        header_of(reply).stamp.nanosec = kDone;
        *count = 0;
        pub->publish(reply);
      }
    }, options);
  keep.push_back(pub);
  keep.push_back(sub);
}

// The listener of a raw path: taking on the DDS thread, or on our own behind a futex.
std::unique_ptr<fdds::DataReaderListener> raw_listener(bool futex, std::function<void(RawImage &)> cb)
{
  if (futex) {
    return std::make_unique<FutexListener>(std::move(cb));
  }
  return std::make_unique<RawListener>(std::move(cb));
}

void attach(fdds::DataReaderListener & listener, fdds::DataReader * reader)
{
  if (auto * f = dynamic_cast<FutexListener *>(&listener)) {
    f->attach(reader);
  }
}

struct RawEcho
{
  fdds::DataWriter * writer = nullptr;
  std::unique_ptr<fdds::DataReaderListener> listener;
  int count = 0;
  Trace * trace = nullptr;
};

// What the futex path stamped for the sample its callback was called with.
void trace_futex(Trace & trace, fdds::DataReaderListener & listener, int seq)
{
  auto & f = static_cast<FutexListener &>(listener);
  const auto t = now_ns();
  trace.set(seq, probe::kArrived, f.arrived_.load());
  trace.set(seq, probe::kWoken, f.woken_.load());
  trace.set(seq, kCallback, t);
}

std::unique_ptr<RawEcho> raw_echo(
  RawParticipant & p, const std::string & name, bool image, size_t depth, bool futex = false,
  Trace * trace = nullptr)
{
  auto e = std::make_unique<RawEcho>();
  const auto profile = bench_qos(depth).get_rmw_qos_profile();
  e->writer = p.publisher()->create_datawriter(
    p.topic("rt/bench/" + name + "/pong", image), rclcpp::detail::writer_qos(profile));
  auto * raw = e.get();
  e->trace = trace;
  e->listener = raw_listener(futex, [raw](RawImage & m) {
        if (static_cast<int>(m.nanosec) == kPing) {
          if (kProbe && raw->trace) {
            trace_futex(*raw->trace, *raw->listener, m.sec);
          }
          raw->writer->write(&m);
          if (kProbe && raw->trace) {
            raw->trace->set(m.sec, kAfter, now_ns());
          }
        } else if (static_cast<int>(m.nanosec) == kFlood) {
          ++raw->count;
        } else {
          RawImage reply;
          reply.sec = ++raw->count;
          reply.nanosec = kDone;
          raw->count = 0;
          raw->writer->write(&reply);
        }
      });
  attach(*e->listener, p.subscriber()->create_datareader(
    p.topic("rt/bench/" + name + "/ping", image), rclcpp::detail::reader_qos(profile),
    e->listener.get()));
  return e;
}

constexpr size_t kSmallDepth = 2000;
constexpr size_t kImageDepth = 50;

int run_echo()
{
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_echo");
  std::vector<std::shared_ptr<void>> keep;
  Trace ours_trace, futex_trace;
  ours_echo<std_msgs::msg::Header>(*node, "ours_small", kSmallDepth, keep, false, &ours_trace);
  ours_echo<sensor_msgs::msg::Image>(*node, "ours_image", kImageDepth, keep);
  ours_echo<std_msgs::msg::Header>(*node, "direct_small", kSmallDepth, keep, true);
  RawParticipant raw;
  auto raw_small = raw_echo(raw, "raw_small", false, kSmallDepth);
  auto raw_image = raw_echo(raw, "raw_image", true, kImageDepth);
  auto futex_small = raw_echo(raw, "futex_small", false, kSmallDepth, true, &futex_trace);
  rclcpp::spin(node);  // until the parent's SIGTERM
  keep.clear();
  if (const char * file = std::getenv("KORVA_BENCH_TRACE"); kProbe && file) {
    if (FILE * f = std::fopen(file, "w")) {
      ours_trace.dump(f, "ours");
      futex_trace.dump(f, "futex");
      std::fclose(f);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- parent

template<typename T>
struct OursPath
{
  Path path;
  typename rclcpp::Publisher<T>::SharedPtr pub;
  typename rclcpp::Subscription<T>::SharedPtr sub;
  T msg;
};

template<typename T>
std::unique_ptr<OursPath<T>> ours_path(
  rclcpp::Node & node, const std::string & name, size_t depth, T msg, bool direct = false,
  Trace * trace = nullptr)
{
  rclcpp::SubscriptionOptions options;
  options.deliver_on_middleware_thread = direct;
  auto p = std::make_unique<OursPath<T>>();
  p->msg = std::move(msg);
  p->path.trace = trace;
  p->pub = node.create_publisher<T>("/bench/" + name + "/ping", bench_qos(depth));
  auto * raw = p.get();
  p->sub = node.create_subscription<T>(
    "/bench/" + name + "/pong", bench_qos(depth), [raw](const T & m) {
      if (kProbe && raw->path.trace && header_of(const_cast<T &>(m)).stamp.nanosec == kPing) {
        raw->path.trace->callback(header_of(const_cast<T &>(m)).stamp.sec, false);
      }
      raw->path.on_reply(static_cast<int>(header_of(const_cast<T &>(m)).stamp.nanosec),
      header_of(const_cast<T &>(m)).stamp.sec);
    }, options);
  p->path.send = [raw](int kind, int seq) {
      header_of(raw->msg).stamp.sec = seq;
      header_of(raw->msg).stamp.nanosec = static_cast<uint32_t>(kind);
      raw->pub->publish(raw->msg);
    };
  p->path.matched = [raw] {return raw->pub->get_subscription_count() + raw->sub->get_publisher_count();};
  return p;
}

struct RawPath
{
  Path path;
  fdds::DataWriter * writer;
  fdds::DataReader * reader;
  std::unique_ptr<fdds::DataReaderListener> listener;
  RawImage msg;
};

std::unique_ptr<RawPath> raw_path(
  RawParticipant & p, const std::string & name, bool image, size_t depth, RawImage msg,
  bool futex = false, Trace * trace = nullptr)
{
  auto r = std::make_unique<RawPath>();
  r->msg = std::move(msg);
  r->path.trace = trace;
  const auto profile = bench_qos(depth).get_rmw_qos_profile();
  r->writer = p.publisher()->create_datawriter(
    p.topic("rt/bench/" + name + "/ping", image), rclcpp::detail::writer_qos(profile));
  auto * raw = r.get();
  r->listener = raw_listener(futex, [raw](RawImage & m) {
        if (kProbe && raw->path.trace && static_cast<int>(m.nanosec) == kPing) {
          trace_futex(*raw->path.trace, *raw->listener, m.sec);
        }
        raw->path.on_reply(static_cast<int>(m.nanosec), m.sec);
      });
  r->reader = p.subscriber()->create_datareader(
    p.topic("rt/bench/" + name + "/pong", image), rclcpp::detail::reader_qos(profile),
    r->listener.get());
  attach(*r->listener, r->reader);
  r->path.send = [raw](int kind, int seq) {
      raw->msg.sec = seq;
      raw->msg.nanosec = static_cast<uint32_t>(kind);
      raw->writer->write(&raw->msg);
    };
  r->path.matched = [raw] {
      fdds::PublicationMatchedStatus ps;
      raw->writer->get_publication_matched_status(ps);
      fdds::SubscriptionMatchedStatus ss;
      raw->reader->get_subscription_matched_status(ss);
      return static_cast<size_t>(ps.current_count + ss.current_count);
    };
  return r;
}

Result median_of(std::vector<Result> rs)
{
  auto med = [&](double Result::* field) {
      std::vector<double> v;
      for (auto & r : rs) {
        v.push_back(r.*field);
      }
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
  Result out;
  out.median_us = med(&Result::median_us);
  out.p99_us = med(&Result::p99_us);
  out.msgs_per_s = med(&Result::msgs_per_s);
  return out;
}

void report(const char * what, const Result & ours, const Result & raw, double bytes)
{
  std::printf(
    "%-6s latency median  ours %8.1f us  raw %8.1f us  ratio %.3f\n", what, ours.median_us,
    raw.median_us, ours.median_us / raw.median_us);
  std::printf(
    "%-6s latency p99     ours %8.1f us  raw %8.1f us  ratio %.3f\n", what, ours.p99_us,
    raw.p99_us, ours.p99_us / raw.p99_us);
  std::printf(
    "%-6s throughput      ours %8.0f/s (%.1f MB/s)  raw %8.0f/s (%.1f MB/s)  ratio %.3f\n", what,
    ours.msgs_per_s, ours.msgs_per_s * bytes / 1e6, raw.msgs_per_s, raw.msgs_per_s * bytes / 1e6,
    ours.msgs_per_s / raw.msgs_per_s);
}

int run_parent(const char * self)
{
  char trace_file[] = "/tmp/ros2_bench_trace_XXXXXX";
  if (kProbe) {
    const int fd = mkstemp(trace_file);
    close(fd);
    setenv("KORVA_BENCH_TRACE", trace_file, 1);
  } else {
    trace_file[0] = 0;
  }
  const pid_t child = fork();
  if (child == 0) {
    execl(self, self, "--echo", static_cast<char *>(nullptr));
    _exit(127);
  }
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench");
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  RawParticipant raw;

  std_msgs::msg::Header small;
  small.frame_id = "base_link";
  RawImage raw_small;
  raw_small.frame_id = "base_link";
  Trace ours_trace, futex_trace;
  auto ours_s = ours_path(*node, "ours_small", kSmallDepth, small, false, &ours_trace);
  auto direct_s = ours_path(*node, "direct_small", kSmallDepth, small, true);
  auto ours_i = ours_path(*node, "ours_image", kImageDepth, make_image());
  auto raw_s = raw_path(raw, "raw_small", false, kSmallDepth, raw_small);
  auto raw_i = raw_path(raw, "raw_image", true, kImageDepth, make_raw_image());
  auto futex_s = raw_path(raw, "futex_small", false, kSmallDepth, raw_small, true, &futex_trace);
  std::thread spinner([&] {exec.spin();});

  const int pings_small = 1000, flood_small = 2000;
  const int pings_image = 100, flood_image = 50;
  // Rounds interleave the layers so all see the same machine load; each figure is the median
  // over the rounds. Within a round the small paths take turns in chunks of pings, so a change
  // of load in the round meets each of them alike, and the hand-off ratio is taken per round.
  const int rounds = 10, chunks = 10;
  std::vector<Result> s_ours, s_direct, s_raw, s_futex, i_ours, i_raw;
  std::vector<double> handoff_ratio;
  struct Small
  {
    Path & path;
    std::vector<Result> & results;
  };
  const Small small_paths[] = {
    {ours_s->path, s_ours}, {direct_s->path, s_direct}, {raw_s->path, s_raw},
    {futex_s->path, s_futex}};
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> half_rtt[4];
    for (int c = 0; c < chunks; ++c) {
      for (int k = 0; k < 4; ++k) {
        const int at = (r + c + k) % 4;  // none always follows the same one
        ping(small_paths[at].path, pings_small / chunks, half_rtt[at]);
      }
    }
    for (int k = 0; k < 4; ++k) {
      const int at = (r + k) % 4;
      Result res;
      latency_of(std::move(half_rtt[at]), res);
      flood(small_paths[at].path, flood_small, res);
      small_paths[at].results.push_back(res);
    }
    handoff_ratio.push_back(s_ours.back().median_us / s_futex.back().median_us);
    i_ours.push_back(measure(ours_i->path, pings_image, flood_image));
    i_raw.push_back(measure(raw_i->path, pings_image, flood_image));
    std::this_thread::sleep_for(300ms);  // let the images' acknowledgements and frees settle
  }
  Result rs_ours = median_of(s_ours), rs_raw = median_of(s_raw);
  Result ri_ours = median_of(i_ours), ri_raw = median_of(i_raw);

  std::printf(
    "ROS 2 layer vs plain Fast DDS 2.9 (reliable, UDPv4 loopback, same QoS, median of %d "
    "rounds)\n", rounds);
  report("small", rs_ours, rs_raw, 4 + 8 + 4 + 10);
  report("image", ri_ours, ri_raw, 640 * 480 * 3);
  std::printf("with SubscriptionOptions::deliver_on_middleware_thread on both sides:\n");
  report("small", median_of(s_direct), rs_raw, 4 + 8 + 4 + 10);
  const Result rs_futex = median_of(s_futex), rs_direct = median_of(s_direct);
  std::sort(handoff_ratio.begin(), handoff_ratio.end());
  std::printf(
    "small latency median side by side: raw %.1f us  raw + futex hand-off %.1f us  ours "
    "default %.1f us  ours opt-in %.1f us\n"
    "ours default / raw + futex hand-off, taken in each round: median %.3f (%.3f to %.3f)\n",
    rs_raw.median_us, rs_futex.median_us, rs_ours.median_us, rs_direct.median_us,
    handoff_ratio[handoff_ratio.size() / 2], handoff_ratio.front(), handoff_ratio.back());

  exec.cancel();
  spinner.join();
  std::fflush(stdout);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  if (trace_file[0]) {
    if (FILE * f = std::fopen(trace_file, "r")) {
      ours_trace.load(f, "ours");
      std::rewind(f);
      futex_trace.load(f, "futex");
      std::fclose(f);
    }
    unlink(trace_file);
    ours_trace.print("ours default", true);
    futex_trace.print("raw + futex hand-off", false);
  }
  ours_s.reset();
  direct_s.reset();
  ours_i.reset();
  rclcpp::shutdown();
  return 0;
}

}  // namespace

int main(int argc, char ** argv)
{
  if (korva_ros2_testing::claim_domain() < 0) {
    std::fprintf(stderr, "no free ROS domain id\n");
    return 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) {
    return run_echo();
  }
  return run_parent("/proc/self/exe");
}
