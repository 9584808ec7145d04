// Trigger call round trip: our rclcpp services against plain Fast DDS request/reply with the
// same QoS (services default), client and server in separate processes over loopback. The plain
// side is a Fast DDS application of its own (its own participant, types written with Fast CDR).
// Each reply's callback sends the next request; the paths run in turn in small blocks. The
// blocking path is rclcpp's everyday form instead: a call from main, then
// spin_until_future_complete on a node of its own, timed around both. The ratios are to the
// plain pair as an application writes it: its caller writes a request and waits on a condition
// variable that the reply listener notifies. CPU is this (the client) process's, user and
// system, over each path's blocks.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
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
#include <fastdds/rtps/common/WriteParams.h>
#include <korva_ros2_testing/domain.hpp>
#include <korva_ros2_testing/raw_participant.hpp>
#include <rclcpp/detail/qos.hpp>
#include <rclcpp/rclcpp.hpp>
#include <round_trips.hpp>
#include <std_srvs/srv/trigger.hpp>

using namespace std::chrono_literals;
namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using Trigger = std_srvs::srv::Trigger;
using Clock = std::chrono::steady_clock;

namespace
{

// ---- ours ----
void serve_ours()
{
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_server");
  auto answer = [](std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> r) {
      r->success = true;
    };
  auto service = node->create_service<Trigger>("bench_trigger", answer);
  // The blocking caller's own: every client of a service hears every reply, and the other
  // client's executor would wake for each of this path's replies.
  auto blocking_service = node->create_service<Trigger>("bench_trigger_blocking", answer);
  // The same service answered on the DDS thread while the executor sleeps (opt-in).
  auto direct = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  direct->set_deliver_on_middleware_thread(true);
  auto direct_service = node->create_service<Trigger>(
    "bench_trigger_direct", answer, rmw_qos_profile_services_default, direct);
  rclcpp::spin(node);
}

// A client whose response callback (on the executor's thread) sends the next request.
class OursClient
{
public:
  OursClient(rclcpp::Node & node, const char * service)
  : client_(node.create_client<Trigger>(service))
  {
    client_->wait_for_service(10s);
  }
  korva_bench::RoundTrips calls{[this](int seq) {
      client_->async_send_request(
        std::make_shared<Trigger::Request>(),
        [this, seq](rclcpp::Client<Trigger>::SharedFuture) {calls.on_reply(seq);});
    }};

private:
  rclcpp::Client<Trigger>::SharedPtr client_;
};

// ---- plain Fast DDS ----
// Trigger's request (one uint8 member, as rosidl makes an empty structure) and response (bool,
// string), as a plain DDS application writes them.
class TriggerType : public fdds::TopicDataType
{
public:
  struct Sample
  {
    uint8_t placeholder = 0;  // request
    bool success = false;  // response
    std::string message;
  };

  explicit TriggerType(bool response)
  : response_(response)
  {
    setName(response ? "std_srvs::srv::dds_::Trigger_Response_" : "std_srvs::srv::dds_::Trigger_Request_");
    m_typeSize = 256;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
  }
  bool serialize(void * data, rtps::SerializedPayload_t * payload) override
  {
    auto * s = static_cast<Sample *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->max_size);
    eprosima::fastcdr::Cdr ser(fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    payload->encapsulation = CDR_LE;
    ser.serialize_encapsulation();
    if (response_) {
      ser << s->success << s->message;
    } else {
      ser << s->placeholder;
    }
    payload->length = static_cast<uint32_t>(ser.getSerializedDataLength());
    return true;
  }
  bool deserialize(rtps::SerializedPayload_t * payload, void * data) override
  {
    auto * s = static_cast<Sample *>(data);
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char *>(payload->data), payload->length);
    eprosima::fastcdr::Cdr des(fb, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    try {
      des.read_encapsulation();
      if (response_) {
        des >> s->success >> s->message;
      } else {
        des >> s->placeholder;
      }
    } catch (...) {
      return false;
    }
    return true;
  }
  std::function<uint32_t()> getSerializedSizeProvider(void * data) override
  {
    const bool response = response_;
    return [data, response] {
             auto * s = static_cast<Sample *>(data);
             return static_cast<uint32_t>(4 + (response ? 4 + 4 + s->message.size() + 1 : 1));
           };
  }
  void * createData() override {return new Sample();}
  void deleteData(void * data) override {delete static_cast<Sample *>(data);}
  bool getKey(void *, rtps::InstanceHandle_t *, bool) override {return false;}

private:
  bool response_;
};

void register_trigger(korva_ros2_testing::RawParticipant & p)
{
  p.register_type(fdds::TypeSupport(new TriggerType(false)));
  p.register_type(fdds::TypeSupport(new TriggerType(true)));
}

fdds::DataWriterQos service_writer_qos() {return rclcpp::detail::writer_qos(rmw_qos_profile_services_default);}
fdds::DataReaderQos service_reader_qos() {return rclcpp::detail::reader_qos(rmw_qos_profile_services_default);}

class RawServer : public fdds::DataReaderListener
{
public:
  RawServer()
  {
    register_trigger(p_);
    writer_ = p_.publisher()->create_datawriter(
      p_.topic("rr/raw_triggerReply", "std_srvs::srv::dds_::Trigger_Response_"), service_writer_qos());
    p_.subscriber()->create_datareader(
      p_.topic("rq/raw_triggerRequest", "std_srvs::srv::dds_::Trigger_Request_"), service_reader_qos(), this);
  }
  void on_data_available(fdds::DataReader * reader) override
  {
    TriggerType::Sample req;
    fdds::SampleInfo info;
    while (reader->take_next_sample(&req, &info) == ReturnCode_t::RETCODE_OK) {
      if (!info.valid_data) {
        continue;
      }
      TriggerType::Sample res;
      res.success = true;
      rtps::WriteParams wp;
      wp.related_sample_identity().writer_guid(info.related_sample_identity.writer_guid());
      wp.related_sample_identity().sequence_number(info.sample_identity.sequence_number());
      writer_->write(&res, wp);
    }
  }

private:
  korva_ros2_testing::RawParticipant p_;
  fdds::DataWriter * writer_;
};

// A plain client's request writer and reply reader, matched both ways before timing; the reply
// listener is the derived class.
class RawCaller : public fdds::DataReaderListener
{
protected:
  RawCaller()
  {
    register_trigger(p_);
    reader_ = p_.subscriber()->create_datareader(
      p_.topic("rr/raw_triggerReply", "std_srvs::srv::dds_::Trigger_Response_"), service_reader_qos(), this);
    writer_ = p_.publisher()->create_datawriter(
      p_.topic("rq/raw_triggerRequest", "std_srvs::srv::dds_::Trigger_Request_"), service_writer_qos());
    const auto end = Clock::now() + 10s;
    fdds::PublicationMatchedStatus pub;
    fdds::SubscriptionMatchedStatus sub;
    do {
      std::this_thread::sleep_for(10ms);
      writer_->get_publication_matched_status(pub);
      reader_->get_subscription_matched_status(sub);
    } while ((pub.current_count == 0 || sub.current_count == 0) && Clock::now() < end);
  }

  // Each reply to this client's own requests, on the DDS thread.
  virtual void on_reply(const fdds::SampleInfo & info) = 0;
  void on_data_available(fdds::DataReader * reader) override
  {
    TriggerType::Sample res;
    fdds::SampleInfo info;
    while (reader->take_next_sample(&res, &info) == ReturnCode_t::RETCODE_OK) {
      if (info.valid_data && info.related_sample_identity.writer_guid() == reader_->guid()) {
        on_reply(info);
      }
    }
  }

  korva_ros2_testing::RawParticipant p_;
  fdds::DataWriter * writer_ = nullptr;
  fdds::DataReader * reader_ = nullptr;
};

// The reply listener (on the DDS thread) sends the next request.
class RawClient : public RawCaller
{
public:
  void on_reply(const fdds::SampleInfo &) override {calls.on_reply(in_flight_.load());}
  korva_bench::RoundTrips calls{[this](int seq) {
      in_flight_ = seq;  // one call at a time: the reply is to this one
      TriggerType::Sample req;
      rtps::WriteParams wp;
      wp.related_sample_identity().writer_guid(reader_->guid());
      writer_->write(&req, wp);
    }};

private:
  std::atomic<int> in_flight_{-1};
};

// The plain pair's everyday form: the caller writes a request and waits on a condition
// variable that the reply listener notifies (the blocking call's counterpart, and the baseline).
class RawWaitingClient : public RawCaller
{
public:
  void on_reply(const fdds::SampleInfo & info) override
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = to_seq(info.related_sample_identity.sequence_number());
    cv_.notify_one();
  }
  bool block(int warmup, int count, std::vector<double> & out)
  {
    for (int i = 0; i < warmup + count; ++i) {
      const auto t0 = Clock::now();
      TriggerType::Sample req;
      rtps::WriteParams wp;
      wp.related_sample_identity().writer_guid(reader_->guid());
      std::unique_lock<std::mutex> lock(mutex_);
      writer_->write(&req, wp);
      const int64_t seq = to_seq(wp.sample_identity().sequence_number());
      if (!cv_.wait_for(lock, 10s, [&] {return answered_ == seq;})) {
        return false;
      }
      if (i >= warmup) {
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    return true;
  }

private:
  static int64_t to_seq(const rtps::SequenceNumber_t & sn)
  {
    return (static_cast<int64_t>(sn.high) << 32) | sn.low;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t answered_ = -1;
};

}  // namespace

int main()
{
  if (korva_ros2_testing::claim_domain() < 0) {
    std::fprintf(stderr, "no free DDS domain\n");
    return 1;
  }
  // Servers in a process of their own, so every call crosses the loopback transport.
  const pid_t server = fork();
  if (server == 0) {
    std::thread raw_thread([] {
        RawServer raw_server;
        for (;;) {
          std::this_thread::sleep_for(1s);
        }
      });
    serve_ours();
    _exit(0);
  }
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_client");
  OursClient ours(*node, "bench_trigger");
  OursClient ours_direct(*node, "bench_trigger_direct");
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  std::thread spinner([&] {exec.spin();});
  RawClient raw;

  // The blocking caller: a node in no executor, spun for each call's future.
  auto blocking_node = std::make_shared<rclcpp::Node>("bench_blocking");
  auto blocking = blocking_node->create_client<Trigger>("bench_trigger_blocking");
  blocking->wait_for_service(10s);
  auto blocking_block = [&](int warmup, int count, std::vector<double> & out) {
      for (int i = 0; i < warmup + count; ++i) {
        const auto t0 = Clock::now();
        auto f = blocking->async_send_request(std::make_shared<Trigger::Request>());
        if (rclcpp::spin_until_future_complete(blocking_node, f, 10s) !=
          rclcpp::FutureReturnCode::SUCCESS)
        {
          return false;
        }
        if (i >= warmup) {
          out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      }
      return true;
    };

  RawWaitingClient raw_waiting;

  korva_bench::RoundTrips * paths[] = {&ours.calls, &ours_direct.calls, &raw.calls};
  constexpr size_t kPaths = 5;  // the three above, the blocking caller, the plain waiting one
  auto run_block = [&](size_t k, int warmup, int count, std::vector<double> & out) {
      return k < 3 ? paths[k]->block(warmup, count, out) :
             k == 3 ? blocking_block(warmup, count, out) : raw_waiting.block(warmup, count, out);
    };
  std::vector<double> rtt[kPaths], warm;
  double cpu_us[kPaths] = {};
  for (size_t k = 0; k < kPaths; ++k) {
    run_block(k, 0, 200, warm);
  }
  auto cpu_now = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return 1e6 * static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
  constexpr int kRounds = 160, kBlock = 50;
  korva_bench::interleave(kPaths, kRounds, [&](size_t k) {
      const double before = cpu_now();
      if (!run_block(k, 2, kBlock, rtt[k])) {
        std::fprintf(stderr, "a reply did not come; block dropped\n");
      }
      cpu_us[k] += cpu_now() - before;
    });
  // The baseline: the plain pair, its caller waiting on a condition variable.
  constexpr size_t kBase = 4;
  const auto raw_p = korva_bench::percentiles(rtt[kBase]);
  double load[3] = {};
  getloadavg(load, 3);
  std::printf(
    "Trigger round trip (reliable, services default QoS, UDPv4 loopback): %d calls a path in "
    "blocks of %d taken in turn; ratios to plain Fast DDS; load average %.2f %.2f %.2f\n",
    kRounds * kBlock, kBlock, load[0], load[1], load[2]);
  const char * names[kPaths] = {
    "ours, async with callback", "ours, server on the DDS thread",
    "raw, next request from the listener", "ours, blocking (spin_until_future)",
    "raw, caller waits on a cond. var."};
  const double raw_cpu =
    cpu_us[kBase] / static_cast<double>(rtt[kBase].size() ? rtt[kBase].size() : 1);
  for (size_t k : {kBase, size_t{0}, size_t{3}, size_t{1}, size_t{2}}) {
    korva_bench::printRow(names[k], korva_bench::percentiles(rtt[k]), k == kBase ? nullptr : &raw_p);
    const double per_call = cpu_us[k] / static_cast<double>(rtt[k].size() ? rtt[k].size() : 1);
    std::printf("  %-34s client CPU %6.1f us a call   ratio %.3f\n", "", per_call, per_call / raw_cpu);
  }
  exec.cancel();
  spinner.join();
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  rclcpp::shutdown();
  return 0;
}
