// Small-message flood fanned out to 1, 4 and 16 subscriber processes: one plain Fast DDS writer
// publishes 16-byte std_msgs/Header samples (empty frame id) as fast as it can, keep last 10,
// reliable, and every subscriber counts what its callback got. Ours: an rclcpp subscription
// (keep last 10) spun by rclcpp::spin. Raw: a plain Fast DDS reader (keep last 10) whose listener
// takes the samples and hands them to a thread of its own through a futex, its queue capped at
// 10 as well (oldest dropped): the least an executor that keeps callbacks off the DDS thread
// does. The same writer code feeds both, so only the receiving side differs. Reported: the share
// of sent messages delivered, and the subscribers' CPU (all their threads) per delivered
// message. The blocks of both paths and of each fan-out run in turn. Loopback only.
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <korva_ros2_testing/domain.hpp>
#include <korva_ros2_testing/raw_participant.hpp>
#include <rclcpp/detail/qos.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/header.hpp>

using namespace std::chrono_literals;
namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr int kFanouts[] = {1, 4, 16};
constexpr int kMaxSubs = 16;
constexpr size_t kDepth = 10;

// What the subscriber processes count, per fan-out topic (shared with the parent).
struct Shared
{
  std::atomic<uint64_t> delivered[2][kMaxSubs][3];  // path, subscriber, fan-out
};

std::string topic(int path, int fanout)
{
  return std::string(path == 0 ? "flood_ours_" : "flood_raw_") + std::to_string(kFanouts[fanout]);
}

// std_msgs/Header as a plain DDS application writes it.
struct RawHeader
{
  int32_t sec = 0;
  uint32_t nanosec = 0;
  std::string frame_id;
};

class RawHeaderType : public fdds::TopicDataType
{
public:
  RawHeaderType()
  {
    setName("std_msgs::msg::dds_::Header_");
    m_typeSize = 64;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void * data, eprosima::fastrtps::rtps::SerializedPayload_t * payload) override
  {
    auto * m = static_cast<RawHeader *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr ser(fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    payload->encapsulation = CDR_LE;
    ser.serialize_encapsulation();
    ser << m->sec << m->nanosec << m->frame_id;
    payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
    return true;
  }
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t * payload, void * data) override
  {
    auto * m = static_cast<RawHeader *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->length);
    eprosima::fastcdr::Cdr des(fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    try {
      des.read_encapsulation();
      des >> m->sec >> m->nanosec >> m->frame_id;
    } catch (...) {
      return false;
    }
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void * data) override
  {
    return [data] {return static_cast<uint32_t>(4 + 8 + 4 + static_cast<RawHeader *>(data)->frame_id.size() + 1);};
  }
  void * createData() override {return new RawHeader();}
  void deleteData(void * data) override {delete static_cast<RawHeader *>(data);}
  bool getKey(void *, eprosima::fastrtps::rtps::InstanceHandle_t *, bool) override {return false;}
};

// The raw hand-off: the listener takes every sample into a queue of at most kDepth (the oldest
// goes) and wakes the callback thread through one futex word.
class HandOff : public fdds::DataReaderListener
{
public:
  explicit HandOff(std::atomic<uint64_t> & count)
  : count_(count), thread_([this] {run();}) {}
  void on_data_available(fdds::DataReader * reader) override
  {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fdds::SampleInfo info;
      while (reader->take_next_sample(&msg_, &info) == ReturnCode_t::RETCODE_OK) {
        if (info.valid_data) {
          queue_.push_back(msg_);
          if (queue_.size() > kDepth) {
            queue_.pop_front();
          }
        }
      }
    }
    word_.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

private:
  void run()
  {
    for (;;) {
      const uint32_t seen = word_.load();
      RawHeader m;
      bool got = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_.empty()) {
          m = std::move(queue_.front());
          queue_.pop_front();
          got = true;
        }
      }
      if (got) {
        count_.fetch_add(1, std::memory_order_relaxed);  // the callback
      } else {
        syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
      }
    }
  }

  std::atomic<uint64_t> & count_;
  RawHeader msg_;
  std::mutex mutex_;
  std::deque<RawHeader> queue_;
  std::atomic<uint32_t> word_{0};
  std::thread thread_;
};

// A subscriber process: subscribes to every fan-out topic of its path it is among the first of.
[[noreturn]] void run_subscriber(Shared & shared, int path, int index)
{
  if (path == 0) {
    rclcpp::init(0, nullptr);
    auto node = std::make_shared<rclcpp::Node>("flood_sub_" + std::to_string(index));
    std::vector<rclcpp::Subscription<std_msgs::msg::Header>::SharedPtr> subs;
    for (int f = 0; f < 3; ++f) {
      if (index < kFanouts[f]) {
        auto & count = shared.delivered[0][index][f];
        subs.push_back(node->create_subscription<std_msgs::msg::Header>(
          topic(0, f), rclcpp::QoS(kDepth).reliable(),
          [&count](const std_msgs::msg::Header &) {count.fetch_add(1, std::memory_order_relaxed);}));
      }
    }
    rclcpp::spin(node);
    _exit(0);
  }
  korva_ros2_testing::RawParticipant p;
  p.register_type(fdds::TypeSupport(new RawHeaderType()));
  std::vector<std::unique_ptr<HandOff>> handoffs;
  auto qos = rclcpp::detail::reader_qos(rmw_qos_profile_default);
  for (int f = 0; f < 3; ++f) {
    if (index < kFanouts[f]) {
      handoffs.push_back(std::make_unique<HandOff>(shared.delivered[1][index][f]));
      p.subscriber()->create_datareader(
        p.topic("rt/" + topic(1, f), "std_msgs::msg::dds_::Header_"), qos, handoffs.back().get());
    }
  }
  for (;;) {
    pause();
  }
}

// CPU time of all of a process's threads so far, in microseconds.
double cpu_us(pid_t pid)
{
  double ns = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR * d = opendir(dir.c_str())) {
    while (dirent * e = readdir(d)) {
      if (e->d_name[0] == '.') {
        continue;
      }
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      double run = 0;
      if (f >> run) {
        ns += run;
      }
    }
    closedir(d);
  }
  return ns / 1000.0;
}

uint64_t delivered(const Shared & shared, int path, int fanout)
{
  uint64_t n = 0;
  for (int i = 0; i < kFanouts[fanout]; ++i) {
    n += shared.delivered[path][i][fanout].load();
  }
  return n;
}

}  // namespace

int main()
{
  if (korva_ros2_testing::claim_domain() < 0) {
    std::fprintf(stderr, "no free ROS domain id\n");
    return 1;
  }
  auto * shared = static_cast<Shared *>(mmap(
      nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) {
    return 1;
  }
  new (shared) Shared();
  // Subscribers fork before this process starts any thread.
  std::vector<pid_t> pids[2];
  for (int path = 0; path < 2; ++path) {
    for (int i = 0; i < kMaxSubs; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        run_subscriber(*shared, path, i);
      }
      pids[path].push_back(pid);
    }
  }

  korva_ros2_testing::RawParticipant p;
  p.register_type(fdds::TypeSupport(new RawHeaderType()));
  auto wqos = rclcpp::detail::writer_qos(rmw_qos_profile_default);
  fdds::DataWriter * writers[2][3];
  for (int path = 0; path < 2; ++path) {
    for (int f = 0; f < 3; ++f) {
      writers[path][f] = p.publisher()->create_datawriter(
        p.topic("rt/" + topic(path, f), "std_msgs::msg::dds_::Header_"), wqos);
    }
  }
  // Every subscriber matched before timing.
  const auto match_end = Clock::now() + 60s;
  for (int path = 0; path < 2; ++path) {
    for (int f = 0; f < 3; ++f) {
      fdds::PublicationMatchedStatus s;
      while (writers[path][f]->get_publication_matched_status(s) == ReturnCode_t::RETCODE_OK &&
        s.current_count < kFanouts[f] && Clock::now() < match_end)
      {
        std::this_thread::sleep_for(20ms);
      }
      if (s.current_count < kFanouts[f]) {
        std::fprintf(stderr, "%s: %d of %d subscribers matched\n", topic(path, f).c_str(),
          s.current_count, kFanouts[f]);
      }
    }
  }

  constexpr int kRounds = 6, kMessages = 20000;
  uint64_t sent[2][3] = {}, got[2][3] = {};
  double cpu[2][3] = {};
  // One block: the writer floods, then the subscribers finish what reached them.
  auto block = [&](int path, int f, bool measured) {
      const uint64_t before = delivered(*shared, path, f);
      double cpu_before = 0;
      for (int i = 0; i < kFanouts[f]; ++i) {
        cpu_before += cpu_us(pids[path][i]);
      }
      RawHeader m;
      for (int k = 0; k < kMessages; ++k) {
        m.nanosec = static_cast<uint32_t>(k);
        writers[path][f]->write(&m);
      }
      // Settled: nothing more for 300 ms (repairs of the last samples included).
      uint64_t last = delivered(*shared, path, f);
      for (auto quiet = Clock::now(); Clock::now() - quiet < 300ms; ) {
        std::this_thread::sleep_for(20ms);
        const uint64_t now = delivered(*shared, path, f);
        if (now != last) {
          last = now;
          quiet = Clock::now();
        }
      }
      double cpu_after = 0;
      for (int i = 0; i < kFanouts[f]; ++i) {
        cpu_after += cpu_us(pids[path][i]);
      }
      if (measured) {
        sent[path][f] += static_cast<uint64_t>(kMessages) * static_cast<uint64_t>(kFanouts[f]);
        got[path][f] += last - before;
        cpu[path][f] += cpu_after - cpu_before;
      }
    };
  for (int f = 0; f < 3; ++f) {
    block(0, f, false);
    block(1, f, false);
  }
  for (int r = 0; r < kRounds; ++r) {
    for (int f = 0; f < 3; ++f) {
      for (int k = 0; k < 2; ++k) {
        block((r + k) % 2, f, true);
      }
    }
  }

  std::printf(
    "small-message flood (16-byte Header, reliable, keep last 10 both sides, raw hand-off queue "
    "capped at 10): %d messages a block, %d blocks a path and fan-out taken in turn\n",
    kMessages, kRounds);
  for (int f = 0; f < 3; ++f) {
    const double share[2] = {
      static_cast<double>(got[0][f]) / static_cast<double>(sent[0][f]),
      static_cast<double>(got[1][f]) / static_cast<double>(sent[1][f])};
    const double per[2] = {
      cpu[0][f] / static_cast<double>(std::max<uint64_t>(got[0][f], 1)),
      cpu[1][f] / static_cast<double>(std::max<uint64_t>(got[1][f], 1))};
    std::printf("  %2d subscriber process%s\n", kFanouts[f], kFanouts[f] == 1 ? "" : "es");
    std::printf("    %-20s delivered %5.1f %%  CPU %6.2f us a delivery\n", "raw hand-off",
      100 * share[1], per[1]);
    std::printf("    %-20s delivered %5.1f %%  CPU %6.2f us a delivery   ratio share %.3f  CPU %.3f\n",
      "ours", 100 * share[0], per[0], share[0] / share[1], per[0] / per[1]);
  }
  for (auto & v : pids) {
    for (pid_t pid : v) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  return 0;
}
