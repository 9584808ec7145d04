// Publish -> receive latency (half the ping-pong round trip; p50, p99) and reliable throughput
// for a small message and a 640x480x3 image, through our rclcpp layer and through plain Fast DDS
// with the same QoS and socket buffers (4 MiB), in one run. Then a 1 MiB image with keep last 10:
// ours, plain Fast DDS with the same buffers (also with the futex hand-off), with the kernel's
// default buffers, and with a shared-memory transport beside UDP. For the small message also plain Fast DDS whose listener takes
// each sample and wakes a thread of ours through a bare futex to run the callback: the least any
// executor that keeps callbacks off the DDS thread must pay. Each ping's next ping is sent from
// the callback that received its pong, and the paths run in turn in small blocks. A child process
// (this program with --echo) answers all. Loopback only.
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
#include <korva_ros2_testing/raw_participant.hpp>
#include <rclcpp/detail/handoff_probe.hpp>
#include <rclcpp/detail/qos.hpp>
#include <rclcpp/rclcpp.hpp>
#include <round_trips.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <std_msgs/msg/header.hpp>

using namespace std::chrono_literals;
namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

namespace
{

// Message kinds, carried in the stamp's nanosec field. The echo sends a ping back as it is, just
// counts a flood message, and answers the done message that closes a window with its count.
constexpr int kPing = 0;
constexpr int kFlood = 1;
constexpr int kDone = 2;

// ---------------------------------------------------------------- hand-off stamps

int64_t now_ns()
{
  // On Linux the steady clock is the system-wide monotonic clock, so stamps taken in the parent
  // and in the echo can be subtracted from each other.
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
  // The stages of the library's probe come first, so the slots added here start right after them.
  // kSlots is the width of one side's block: slot k of the echo is stored at k + kSlots.
  kCallback = probe::kStages,
  kAfter,
  kSent,
  kSlots
};

// One row of stamps per ping sequence number. Each process fills the first block of its own rows;
// the parent later loads the echo's rows into the second block. The mutex is needed because the
// sending side and the delivering side can stamp from different threads.
struct Trace
{
  std::mutex m;
  std::map<int, std::array<int64_t, 2 * kSlots>> rows;  // parent's block, then the echo's
  void set(int seq, int slot, int64_t t, bool echo = false)
  {
    std::lock_guard<std::mutex> lock(m);
    // A new row starts with zeros, and zero is read everywhere as "this point was not passed".
    rows[seq][slot + (echo ? kSlots : 0)] = t;
  }
  // In one of our callbacks: the library's marks for the sample it was called with.
  void callback(int seq, bool echo)
  {
    if constexpr (kProbe) {
      // The marks are fetched and the time is taken before the lock, so waiting for the mutex does
      // not count as hand-off time.
      const auto marks = probe::marks();
      const auto t = now_ns();
      std::lock_guard<std::mutex> lock(m);
      auto & row = rows[seq];
      std::copy(marks.begin(), marks.end(), row.begin() + (echo ? kSlots : 0));
      row[kCallback + (echo ? kSlots : 0)] = t;
    }
  }
  // Writes one line per stamp: path name, sequence number, slot, nanoseconds. Just the first block
  // goes out, because the echo process records its own points there; load() adds the offset of the
  // second block.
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
  // Reads lines until one does not fit the format and keeps those of the given path. One file
  // holds several paths, so it is read once for each name. The width 63 leaves room for the
  // terminating null in path.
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
    // Adding e to a slot selects the echo's block; a plain slot is the parent's.
    const int e = kSlots;
    std::vector<Step> steps = {{"sent -> echo listener", kSent, e + probe::kArrived}};
    // Appends the steps of one side's hand-off, from the sample's arrival to the callback. b is
    // the start of that side's block, and the last step, named by side, is the total of the
    // others.
    auto hand_off = [&](const char * side, int b) {
        if (ours) {
          const char * names[] = {"queued", "notified", "left", "woken", "active", "popped",
            "checked", "execute"};
          int prev = b + probe::kArrived;
          for (int k = probe::kQueued; k < probe::kStages; ++k) {
            // names[k - 1] is the label of stage k, so the labels have to follow the order of the
            // probe's stages. As the notified and left stages do not move prev, "woken" is
            // measured from "queued" and not from "left".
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
        // A pair counts when both stamps are set, are in order, and lie between this ping's
        // sending and the end of its round trip. That drops stamps left over from an earlier
        // sample. For example, a row sent at 1000 with an arrival mark of 900 is skipped for that
        // step.
        if (row[st.from] && row[st.to] >= row[st.from] && row[kSent] &&
          row[st.from] >= row[kSent] && row[kAfter] >= row[st.to])
        {
          // Nanoseconds to microseconds: 4500 becomes 4.5.
          v.push_back((row[st.to] - row[st.from]) / 1e3);
        }
      }
      std::sort(v.begin(), v.end());
      // The number in parentheses is how many pings the median rests on; a step that no ping
      // passed prints 0.0 with (0).
      std::printf("  %-22s %8.1f  (%zu)\n", st.name, v.empty() ? 0.0 : v[v.size() / 2], v.size());
    }
  }
};

// ---------------------------------------------------------------- plain Fast DDS side

// The same two types, written by hand with Fast CDR as a plain DDS application would.
struct RawImage
{
  // Serves both types: a Header uses the first three fields and leaves the others at their
  // defaults. The wire order is set by RawType, not by this struct.
  int32_t sec = 0;
  uint32_t nanosec = 0;
  std::string frame_id;
  uint32_t height = 0, width = 0;
  std::string encoding;
  uint8_t is_bigendian = 0;
  uint32_t step = 0;
  std::vector<uint8_t> data;
};

// One class for both messages: image_ decides whether the fields after frame_id are on the wire.
// Writing, reading and the size estimate all have to follow the same choice and the same field
// order.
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
    // The serializer writes straight into the payload that Fast DDS provides, so max_size is the
    // limit and no copy follows.
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr ser(
      fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    // The payload is labelled little endian while the serializer uses the host's order, so the two
    // agree on a little-endian host.
    payload->encapsulation = CDR_LE;
    ser.serialize_encapsulation();
    ser << m->sec << m->nanosec << m->frame_id;
    if (image_) {
      ser << m->height << m->width << m->encoding << m->is_bigendian << m->step << m->data;
    }
    // The length is what was really written, including the 4-byte encapsulation header, and not
    // the estimate from getSerializedSizeProvider.
    payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
    return true;
  }
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t * payload, void * data) override
  {
    auto * m = static_cast<RawImage *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->length);
    eprosima::fastcdr::Cdr des(
      fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    // Fast CDR throws when the payload ends too early. The exception is turned into false here, so
    // it does not travel up into the DDS thread.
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
  // Returns an upper bound, with spare bytes for alignment. A Header with "base_link" gives 4 + 8
  // + 4 + 9 + 1 + 8 = 34, while 26 bytes are written. The function keeps the pointer and reads the
  // message when it is called, so the message has to live until then.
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

// Runs the callback directly on the thread that reports the data, so there is no hand-off at all,
// but a slow callback also holds up that thread.
class RawListener : public fdds::DataReaderListener
{
public:
  explicit RawListener(std::function<void(RawImage &)> cb)
  : cb_(std::move(cb)) {}
  void on_data_available(fdds::DataReader * reader) override
  {
    fdds::SampleInfo info;
    // One notification can stand for several samples, so the reader is emptied each time.
    while (reader->take_next_sample(&msg_, &info) == ReturnCode_t::RETCODE_OK) {
      // A sample without valid data just reports a change of state, such as a writer that went
      // away; msg_ then holds nothing new.
      if (info.valid_data) {
        cb_(msg_);
      }
    }
  }

private:
  std::function<void(RawImage &)> cb_;
  // Reused for each sample, so that its strings and its pixel vector can keep their memory.
  RawImage msg_;
};

// The listener takes the samples on the DDS thread, as our layer's does while its executor
// sleeps, and wakes a thread of ours through one futex word to run the callback on them.
class FutexListener : public fdds::DataReaderListener
{
public:
  explicit FutexListener(std::function<void(RawImage &)> cb)
  : cb_(std::move(cb)), thread_([this] {run();}) {}
  ~FutexListener() override
  {
    // The flag is set before the wake, so the thread finds it when its wait returns. Samples still
    // queued at that moment are dropped without a callback.
    stop_ = true;
    wake();
    thread_.join();
  }
  void on_data_available(fdds::DataReader * reader) override
  {
    if constexpr (kProbe) {
      arrived_.store(now_ns());
    }
    {
      // Held while the reader is emptied, so the thread picks up the samples of one notification
      // together.
      std::lock_guard<std::mutex> lock(mutex_);
      fdds::SampleInfo info;
      while (reader->take_next_sample(&msg_, &info) == ReturnCode_t::RETCODE_OK) {
        if (info.valid_data) {
          taken_.push_back(std::move(msg_));
        }
      }
    }
    // Called after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    wake();
  }

private:
  void wake()
  {
    // The word changes before the wake call. A thread that read the old value but is not asleep
    // yet then has its wait refused by the kernel, so the wake is not lost. Without a waiter the
    // call does nothing.
    word_.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  void run()
  {
    std::vector<RawImage> batch;
    while (!stop_) {
      // Read the word before looking: a wake after the look changes it, and the wait returns.
      const uint32_t seen = word_.load();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the whole queue in one short lock and leaves the emptied batch, with its memory,
        // for the listener to fill. The callbacks then run without the lock, so new samples can be
        // queued meanwhile.
        batch.swap(taken_);
      }
      for (auto & m : batch) {
        cb_(m);
      }
      // Sleeps after an empty look and no sooner; after a batch the loop looks again first. A wait
      // that returns early, by a signal or a changed word, does no harm, as the loop checks the
      // queue and the stop flag again.
      if (batch.empty()) {
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        if constexpr (kProbe) {
          woken_.store(now_ns());
        }
      }
      batch.clear();
    }
  }

public:
  // These hold the latest arrival and the latest wake, not one per sample. trace_futex reads them
  // from the callback, and Trace::print leaves out a pair whose stamps belong to another ping.
  std::atomic<int64_t> arrived_{0}, woken_{0};

private:
  std::function<void(RawImage &)> cb_;
  RawImage msg_;
  std::mutex mutex_;
  std::vector<RawImage> taken_;
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> stop_{false};
  // Declared last on purpose to be respected: members are built in this order, and the thread
  // starts running at once on the queue, the word and the flag above it.
  std::thread thread_;
};

// ---------------------------------------------------------------- one measured path

rclcpp::QoS bench_qos(size_t depth) {return rclcpp::QoS(depth).reliable();}

const char * type_name(bool image)
{
  // The DDS names that ROS 2 gives these two types. Registration and topic creation both take the
  // name from here, and endpoints match by it.
  return image ? "sensor_msgs::msg::dds_::Image_" : "std_msgs::msg::dds_::Header_";
}

void register_raw_types(korva_ros2_testing::RawParticipant & p)
{
  // TypeSupport takes over the new object and deletes it. Both types have to be registered before
  // a topic of this participant can name them.
  p.register_type(fdds::TypeSupport(new RawType(type_name(false), false)));
  p.register_type(fdds::TypeSupport(new RawType(type_name(true), true)));
}

// What the parent does with either layer: send one message, be told about each reply. Pings run
// from the pong callbacks (korva_bench::RoundTrips); a flood goes out in windows, each answered
// once by the echo, so no window overruns the receiver's socket (a lost datagram would stall the
// writer until its next heartbeat and measure that instead).
struct Path
{
  // Filled in by ours_path or raw_path, which differ in the layer used; the ping and flood code
  // below calls just these two functions.
  std::function<void(int kind, int seq)> send;
  std::function<size_t()> matched;
  // The lambda holds the address of this Path, so a Path must not be copied or moved once built.
  // The structs that contain one are therefore created on the heap and stay there.
  korva_bench::RoundTrips pings{[this](int seq) {send(kPing, seq);}};
  std::mutex m;
  std::condition_variable cv;
  // -1 means that the current window has not been answered yet; otherwise it is the count the echo
  // sent. Guarded by m and announced through cv.
  int done_count = -1;
  std::vector<double> half_rtt;  // us
  std::vector<double> msgs_per_s;  // one figure per flood
  Trace * trace = nullptr;

  // With KORVA_HANDOFF_PROBE: when each ping left and when its pong was back.
  void stamp_pings()
  {
    if (kProbe && trace) {
      pings.before_send = [this](int seq) {trace->set(seq, kSent, now_ns());};
      pings.after_reply = [this](int seq) {trace->set(seq, kAfter, now_ns());};
    }
  }

  // On the thread that delivered the reply.
  void on_reply(int kind, int seq)
  {
    // A pong goes on to the ping logic without taking m. In other replies seq is not a sequence
    // number but the echo's count for the window.
    if (kind == kPing) {
      pings.on_reply(seq);
      return;
    }
    std::lock_guard<std::mutex> lock(m);
    done_count = seq;
    cv.notify_all();
  }
};

void wait_matched(Path & path)
{
  const auto end = Clock::now() + 10s;
  // Two matches are needed, one for the ping writer and one for the pong reader. After 10 s the
  // run goes on regardless, and missing answers are then reported by ping_block or flood.
  while (path.matched() < 2 && Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
}

void ping_block(Path & path, int pings)
{
  std::vector<double> rtt;
  if (!path.pings.block(2, pings, rtt)) {
    std::fprintf(stderr, "a pong did not come; block dropped\n");
  }
  for (double t : rtt) {
    // One direction is taken as half the round trip: 90 us out and back is stored as 45.
    path.half_rtt.push_back(t / 2);
  }
}

// `windows` windows of `window` messages, the last of each answered with the echo's count.
void flood(Path & path, int windows, int window)
{
  int received = 0;
  const auto t0 = Clock::now();
  for (int w = 0; w < windows; ++w) {
    {
      std::lock_guard<std::mutex> lock(path.m);
      // Reset before the first message of the window leaves, so that a quick answer cannot be
      // overwritten.
      path.done_count = -1;
    }
    for (int i = 0; i < window; ++i) {
      // The closing message counts too: a window of 100 is 99 flood messages and one done message,
      // and the echo answers 100.
      path.send(i + 1 == window ? kDone : kFlood, i);
    }
    std::unique_lock<std::mutex> lock(path.m);
    // The condition is checked before sleeping, so an answer that came during sending is not
    // missed. A window without an answer in 30 s ends the flood and adds no rate, so the path's
    // median then rests on fewer floods.
    if (!path.cv.wait_for(lock, 30s, [&] {return path.done_count >= 0;})) {
      std::fprintf(stderr, "a flood window was not answered\n");
      return;
    }
    received += path.done_count;
  }
  // The time includes the wait for each window's answer. 20 windows of 100 in 0.1 s give 20000
  // messages a second.
  path.msgs_per_s.push_back(received / std::chrono::duration<double>(Clock::now() - t0).count());
}

// Works on its own copy, so the caller's order stays. With an even count it takes the upper of the
// two middle values: 1, 2, 3, 4 gives 3. No values give 0.
double median(std::vector<double> v)
{
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The header stamp carries the sequence number (sec) and the message kind (nanosec).
template<typename T>
std_msgs::msg::Header & header_of(T & m)
{
  // Decided at compile time: a Header has no member named header, so the other branch must not be
  // compiled for it.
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
  // Three bytes a pixel make rows of 1920 bytes, and 480 rows make 921600 bytes of data.
  // make_raw_image has to keep the same values, or the two layers would no longer carry the same
  // load.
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

// 1 MiB of pixels.
constexpr uint32_t kLargeSide = 1024;

sensor_msgs::msg::Image make_large_image()
{
  sensor_msgs::msg::Image img;
  img.header.frame_id = "camera";
  // mono8 has one byte a pixel, so the row length equals the width, and 1024 rows of 1024 bytes
  // are 1048576 bytes.
  img.height = img.width = img.step = kLargeSide;
  img.encoding = "mono8";
  img.data.assign(kLargeSide * kLargeSide, 0x5a);
  return img;
}

RawImage make_raw_large_image()
{
  RawImage img;
  img.frame_id = "camera";
  img.height = img.width = img.step = kLargeSide;
  img.encoding = "mono8";
  img.data.assign(kLargeSide * kLargeSide, 0x5a);
  return img;
}

// The plain participants of the large-message rows besides the default one (4 MiB buffers): the
// kernel's default buffers, and shared memory (a segment for a few images) beside UDP.
korva_ros2_testing::RawParticipant::Options default_buffers()
{
  korva_ros2_testing::RawParticipant::Options o;
  o.socket_buffer = 0;
  return o;
}

korva_ros2_testing::RawParticipant::Options shared_memory()
{
  korva_ros2_testing::RawParticipant::Options o;
  o.shared_memory_segment = 8u << 20;
  return o;
}

// ---------------------------------------------------------------- child: echo both layers

template<typename T>
void ours_echo(rclcpp::Node & node, const std::string & name, size_t depth,
  std::vector<std::shared_ptr<void>> & keep, bool direct = false, Trace * trace = nullptr)
{
  rclcpp::SubscriptionOptions options;
  options.deliver_on_middleware_thread = direct;
  auto pub = node.create_publisher<T>("/bench/" + name + "/pong", bench_qos(depth));
  // Shared, so that each copy of the callback counts in the same place.
  auto count = std::make_shared<int>(0);
  auto sub = node.create_subscription<T>(
    "/bench/" + name + "/ping", bench_qos(depth), [pub, count, trace](const T & m) {
      // The cast is needed because header_of takes a mutable message; the ping itself is not
      // changed here.
      auto & h = header_of(const_cast<T &>(m));
      const int kind = static_cast<int>(h.stamp.nanosec);
      if (kind == kPing) {
        if (kProbe && trace) {
          trace->callback(h.stamp.sec, false);
        }
        // Sent back unchanged, so sequence number and kind return to the parent as they left it,
        // along with the full payload.
        pub->publish(m);
        if (kProbe && trace) {
          trace->set(h.stamp.sec, kAfter, now_ns());
        }
      } else if (kind == kFlood) {
        ++*count;
      } else {
        T reply;
        // Counts the closing message as well, then starts again from zero for the next window. The
        // reply is a fresh message with just its stamp set, so an image path's answer carries no
        // pixels.
        header_of(reply).stamp.sec = ++*count;
        header_of(reply).stamp.nanosec = kDone;
        *count = 0;
        pub->publish(reply);
      }
    }, options);
  // The list keeps publisher and subscription alive while the node spins; the void pointers still
  // destroy them as their real types.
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

// The listener's callback holds a plain pointer to this struct, so it is created on the heap and
// must outlive the callbacks.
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
  // The cast is right just for a path built with futex set, so a trace may be given to raw_echo or
  // raw_path in that case alone.
  auto & f = static_cast<FutexListener &>(listener);
  // Taken before the stamps are stored, so the map and its lock do not add to the time up to the
  // callback.
  const auto t = now_ns();
  trace.set(seq, probe::kArrived, f.arrived_.load());
  trace.set(seq, probe::kWoken, f.woken_.load());
  trace.set(seq, kCallback, t);
}

std::unique_ptr<RawEcho> raw_echo(
  korva_ros2_testing::RawParticipant & p, const std::string & name, bool image, size_t depth, bool futex = false,
  Trace * trace = nullptr)
{
  auto e = std::make_unique<RawEcho>();
  // The QoS goes through the ROS layer's own conversion, so the plain endpoints get the same
  // settings as ours.
  const auto profile = bench_qos(depth).get_rmw_qos_profile();
  e->writer = p.publisher()->create_datawriter(
    p.topic("rt/bench/" + name + "/pong", type_name(image)), rclcpp::detail::writer_qos(profile));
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
  // The reader comes last: samples can arrive as soon as it exists, and the callback already needs
  // the writer and the listener.
  p.subscriber()->create_datareader(
    p.topic("rt/bench/" + name + "/ping", type_name(image)), rclcpp::detail::reader_qos(profile),
    e->listener.get());
  return e;
}

// Keep-last depths, each above its flood window: 100 small messages and 5 images. The large paths
// are pinged and never flooded.
constexpr size_t kSmallDepth = 2000;
constexpr size_t kImageDepth = 50;
constexpr size_t kLargeDepth = 10;

// Sets up the answering end of each path. The names, types and depths have to be the same as in
// run_parent, since a pair that differs does not meet and the parent waits in vain.
int run_echo()
{
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_echo");
  std::vector<std::shared_ptr<void>> keep;
  Trace ours_trace, futex_trace;
  ours_echo<std_msgs::msg::Header>(*node, "ours_small", kSmallDepth, keep, false, &ours_trace);
  ours_echo<sensor_msgs::msg::Image>(*node, "ours_image", kImageDepth, keep);
  ours_echo<std_msgs::msg::Header>(*node, "direct_small", kSmallDepth, keep, true);
  korva_ros2_testing::RawParticipant raw;
  register_raw_types(raw);
  auto raw_small = raw_echo(raw, "raw_small", false, kSmallDepth);
  auto raw_image = raw_echo(raw, "raw_image", true, kImageDepth);
  auto futex_small = raw_echo(raw, "futex_small", false, kSmallDepth, true, &futex_trace);
  ours_echo<sensor_msgs::msg::Image>(*node, "ours_large", kLargeDepth, keep);
  auto raw_large = raw_echo(raw, "raw_large", true, kLargeDepth);
  auto futex_large = raw_echo(raw, "futex_large", true, kLargeDepth, true);
  korva_ros2_testing::RawParticipant raw_default(default_buffers()), raw_shm(shared_memory());
  register_raw_types(raw_default);
  register_raw_types(raw_shm);
  auto default_large = raw_echo(raw_default, "default_large", true, kLargeDepth);
  auto shm_large = raw_echo(raw_shm, "shm_large", true, kLargeDepth);
  rclcpp::spin(node);  // until the parent's SIGTERM
  // The list was declared before the traces and would outlive them. Clearing it here drops the
  // subscriptions, whose callbacks point to ours_trace, while that trace still exists.
  keep.clear();
  // The file name comes from the parent through the environment. The stamps are written once,
  // after spinning has ended.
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
  // The callbacks and the send function hold a plain pointer to this struct, so it has to stay at
  // one address.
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
  // Set before stamp_pings, which installs its hooks just when a trace is present.
  p->path.trace = trace;
  p->path.stamp_pings();
  p->pub = node.create_publisher<T>("/bench/" + name + "/ping", bench_qos(depth));
  auto * raw = p.get();
  p->sub = node.create_subscription<T>(
    "/bench/" + name + "/pong", bench_qos(depth), [raw](const T & m) {
      if (kProbe && raw->path.trace && header_of(const_cast<T &>(m)).stamp.nanosec == kPing) {
        raw->path.trace->callback(header_of(const_cast<T &>(m)).stamp.sec, false);
      }
      // Runs on the executor's thread by default and on the middleware's thread for a direct path.
      // For a ping it also sends the next one from there.
      raw->path.on_reply(static_cast<int>(header_of(const_cast<T &>(m)).stamp.nanosec),
      header_of(const_cast<T &>(m)).stamp.sec);
    }, options);
  p->path.send = [raw](int kind, int seq) {
      // The same message is used again and again with a new stamp, so building the payload is not
      // part of the measurement.
      header_of(raw->msg).stamp.sec = seq;
      header_of(raw->msg).stamp.nanosec = static_cast<uint32_t>(kind);
      raw->pub->publish(raw->msg);
    };
  // One subscriber for the pings plus one publisher of the pongs make the 2 that wait_matched
  // looks for.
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
  korva_ros2_testing::RawParticipant & p, const std::string & name, bool image, size_t depth, RawImage msg,
  bool futex = false, Trace * trace = nullptr)
{
  auto r = std::make_unique<RawPath>();
  r->msg = std::move(msg);
  r->path.trace = trace;
  r->path.stamp_pings();
  const auto profile = bench_qos(depth).get_rmw_qos_profile();
  r->writer = p.publisher()->create_datawriter(
    p.topic("rt/bench/" + name + "/ping", type_name(image)), rclcpp::detail::writer_qos(profile));
  auto * raw = r.get();
  // The pointer is taken before the listener exists but followed in callbacks alone, and those
  // cannot start before the reader is created with the finished listener.
  r->listener = raw_listener(futex, [raw](RawImage & m) {
        if (kProbe && raw->path.trace && static_cast<int>(m.nanosec) == kPing) {
          trace_futex(*raw->path.trace, *raw->listener, m.sec);
        }
        raw->path.on_reply(static_cast<int>(m.nanosec), m.sec);
      });
  r->reader = p.subscriber()->create_datareader(
    p.topic("rt/bench/" + name + "/pong", type_name(image)), rclcpp::detail::reader_qos(profile),
    r->listener.get());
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
      // Uses the current counts, not the totals, so an endpoint that has gone away no longer
      // counts.
      return static_cast<size_t>(ps.current_count + ss.current_count);
    };
  return r;
}

int run_parent(const char * self)
{
  char trace_file[] = "/tmp/ros2_bench_trace_XXXXXX";
  if (kProbe) {
    // mkstemp writes the chosen name into the array. Just the name is wanted, so the descriptor is
    // closed; the echo process opens the file itself.
    const int fd = mkstemp(trace_file);
    close(fd);
    // Set before the fork, so the child inherits it.
    setenv("KORVA_BENCH_TRACE", trace_file, 1);
  } else {
    trace_file[0] = 0;
  }
  // The child is split off before this process creates its node, participants and threads, because
  // fork copies just the calling thread. It then starts afresh as the echo through execl.
  const pid_t child = fork();
  if (child == 0) {
    execl(self, self, "--echo", static_cast<char *>(nullptr));
    // Reached when execl failed. _exit leaves the parent's inherited output buffers and exit
    // handlers alone.
    _exit(127);
  }
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench");
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  korva_ros2_testing::RawParticipant raw;
  register_raw_types(raw);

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
  auto ours_l = ours_path(*node, "ours_large", kLargeDepth, make_large_image());
  auto raw_l = raw_path(raw, "raw_large", true, kLargeDepth, make_raw_large_image());
  auto futex_large_l = raw_path(raw, "futex_large", true, kLargeDepth, make_raw_large_image(), true);
  korva_ros2_testing::RawParticipant raw_default(default_buffers()), raw_shm(shared_memory());
  register_raw_types(raw_default);
  register_raw_types(raw_shm);
  auto default_l = raw_path(raw_default, "default_large", true, kLargeDepth, make_raw_large_image());
  auto shm_l = raw_path(raw_shm, "shm_large", true, kLargeDepth, make_raw_large_image());
  // Runs the callbacks of our default paths while the main thread drives the measurement. It
  // starts after the paths are complete.
  std::thread spinner([&] {exec.spin();});

  // The index k in the calls below selects from these arrays, so the 4, 2 and 5 given to
  // interleave have to match their lengths.
  Path * small_paths[] = {&ours_s->path, &direct_s->path, &raw_s->path, &futex_s->path};
  Path * image_paths[] = {&ours_i->path, &raw_i->path};
  Path * large_paths[] = {&ours_l->path, &raw_l->path, &futex_large_l->path, &default_l->path, &shm_l->path};
  // The paths are matched before anything is sent, so that discovery time does not end up in the
  // first round trips.
  for (Path * p : small_paths) {
    wait_matched(*p);
  }
  for (Path * p : image_paths) {
    wait_matched(*p);
  }
  for (Path * p : large_paths) {
    wait_matched(*p);
  }
  // Blocks of each path in turn, so a change of load meets every path alike.
  const int small_rounds = 40, small_block = 50;  // 2000 pings a path
  const int image_rounds = 10, image_block = 10;
  korva_bench::interleave(4, small_rounds, [&](size_t k) {ping_block(*small_paths[k], small_block);});
  korva_bench::interleave(2, image_rounds, [&](size_t k) {ping_block(*image_paths[k], image_block);});
  const int large_rounds = 30, large_block = 10;
  korva_bench::interleave(5, large_rounds, [&](size_t k) {ping_block(*large_paths[k], large_block);});
  const int floods = 5;
  // 20 windows of 100 make 2000 messages in each flood; the image floods below send 10 windows of
  // 5, which is 50 images.
  korva_bench::interleave(4, floods, [&](size_t k) {flood(*small_paths[k], 20, 100);});
  korva_bench::interleave(2, floods, [&](size_t k) {
      flood(*image_paths[k], 10, 5);
      std::this_thread::sleep_for(300ms);  // let the images' acknowledgements and frees settle
    });

  auto latency = [](Path & p) {return korva_bench::percentiles(p.half_rtt);};
  const auto raw_small_l = latency(raw_s->path), futex_l = latency(futex_s->path);
  const auto raw_image_l = latency(raw_i->path);
  std::printf(
    "ROS 2 layer vs plain Fast DDS 2.9 (reliable, UDPv4 loopback, same QoS): half round trip, "
    "%d pings a small path and %d an image path in blocks of %d and %d taken in turn; ratios to "
    "plain Fast DDS\n", small_rounds * small_block, image_rounds * image_block, small_block,
    image_block);
  korva_bench::printRow("small raw Fast DDS", raw_small_l);
  korva_bench::printRow("small raw + futex hand-off", futex_l, &raw_small_l);
  korva_bench::printRow("small ours default", latency(ours_s->path), &raw_small_l);
  korva_bench::printRow("small ours opt-in", latency(direct_s->path), &raw_small_l);
  korva_bench::printRow("image raw Fast DDS", raw_image_l);
  korva_bench::printRow("image ours default", latency(ours_i->path), &raw_image_l);
  const auto ours_small_l = latency(ours_s->path);
  std::printf("  small ours default / raw + futex hand-off: p50 %.3f  p99 %.3f\n",
    ours_small_l.p50 / futex_l.p50, ours_small_l.p99 / futex_l.p99);
  std::printf("1 MiB image, keep last 10, %d pings a path in blocks of %d taken in turn; ratios to plain "
    "Fast DDS with 4 MiB buffers\n", large_rounds * large_block, large_block);
  const auto raw_large_l = latency(raw_l->path);
  korva_bench::printRow("1 MiB raw Fast DDS, 4 MiB buffers", raw_large_l);
  korva_bench::printRow("1 MiB raw + futex hand-off", latency(futex_large_l->path), &raw_large_l);
  korva_bench::printRow("1 MiB ours", latency(ours_l->path), &raw_large_l);
  korva_bench::printRow("1 MiB raw, kernel default buffers", latency(default_l->path), &raw_large_l);
  korva_bench::printRow("1 MiB raw, shared memory + UDP", latency(shm_l->path), &raw_large_l);
  std::printf("throughput, median of %d floods taken in turn (windows of 100 small or 5 images):\n", floods);
  // The plain Fast DDS medians are the base for the ratios, one for small messages and one for
  // images.
  const double raw_small_t = median(raw_s->path.msgs_per_s), raw_image_t = median(raw_i->path.msgs_per_s);
  const struct
  {
    const char * name;
    Path & path;
    // For the small message the bytes are the encapsulation header, the stamp, the string length
    // and "base_link" with its null: 4 + 8 + 4 + 10 = 26. For images just the 921600 pixel bytes
    // are counted.
    double base, bytes;
  } throughput[] = {
    {"small raw Fast DDS", raw_s->path, raw_small_t, 4 + 8 + 4 + 10},
    {"small raw + futex hand-off", futex_s->path, raw_small_t, 4 + 8 + 4 + 10},
    {"small ours default", ours_s->path, raw_small_t, 4 + 8 + 4 + 10},
    {"small ours opt-in", direct_s->path, raw_small_t, 4 + 8 + 4 + 10},
    {"image raw Fast DDS", raw_i->path, raw_image_t, 640 * 480 * 3},
    {"image ours default", ours_i->path, raw_image_t, 640 * 480 * 3},
  };
  for (const auto & t : throughput) {
    const double v = median(t.path.msgs_per_s);
    // 20000 messages a second of 26 bytes print as 0.5 MB/s. A base of 0, when no plain flood
    // finished, prints ratio 0 instead of dividing by it.
    std::printf("  %-34s %9.0f/s (%.1f MB/s)  ratio %.3f\n", t.name, v, v * t.bytes / 1e6,
      t.base > 0 ? v / t.base : 0.0);
  }

  // Makes spin return, without which the join would wait forever.
  exec.cancel();
  spinner.join();
  std::fflush(stdout);
  kill(child, SIGTERM);
  // The echo writes its trace file after its spin has ended, so the file is complete just once the
  // child has exited.
  waitpid(child, nullptr, 0);
  if (trace_file[0]) {
    if (FILE * f = std::fopen(trace_file, "r")) {
      ours_trace.load(f, "ours");
      // The first load has read to the end of the file, so the second needs it from the start
      // again.
      std::rewind(f);
      futex_trace.load(f, "futex");
      std::fclose(f);
    }
    unlink(trace_file);
    ours_trace.print("ours default", true);
    futex_trace.print("raw + futex hand-off", false);
  }
  // Our publishers and subscriptions are released while the node and the ROS context are still up,
  // and after the spinning thread has ended.
  ours_s.reset();
  direct_s.reset();
  ours_i.reset();
  ours_l.reset();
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
  // The parent starts this same program with --echo, so one binary holds both ends and they always
  // agree on message layout.
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) {
    return run_echo();
  }
  // The link leads to the running binary itself, whatever name or relative path it was started
  // with.
  return run_parent("/proc/self/exe");
}
