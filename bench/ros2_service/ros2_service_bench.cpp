// Trigger call round trip: our rclcpp services against plain Fast DDS request/reply with the
// same QoS (services default), client and server in separate processes over loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/rtps/common/WriteParams.h>
#include <korva_ros2_testing/domain.hpp>
#include <rclcpp/detail/participant.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_srvs/srv/trigger.hpp>

using namespace std::chrono_literals;
namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;
using Trigger = std_srvs::srv::Trigger;
using Clock = std::chrono::steady_clock;

namespace
{

const rosidl_typesupport_introspection_cpp::ServiceMembers * trigger_members()
{
  return static_cast<const rosidl_typesupport_introspection_cpp::ServiceMembers *>(
    rosidl_typesupport_introspection_cpp::get_service_type_support_handle<Trigger>()->data);
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p99(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// ---- ours ----
void serve_ours()
{
  rclcpp::init(0, nullptr);
  auto node = std::make_shared<rclcpp::Node>("bench_server");
  auto answer = [](std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> r) {
      r->success = true;
    };
  auto service = node->create_service<Trigger>("bench_trigger", answer);
  // The same service answered on the DDS thread while the executor sleeps (opt-in).
  auto direct = node->create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive);
  direct->set_deliver_on_middleware_thread(true);
  auto direct_service = node->create_service<Trigger>(
    "bench_trigger_direct", answer, rmw_qos_profile_services_default, direct);
  rclcpp::spin(node);
}

class Ours
{
public:
  explicit Ours(const char * service, bool init)
  : init_(init)
  {
    if (init_) {
      rclcpp::init(0, nullptr);
    }
    node_ = std::make_shared<rclcpp::Node>(std::string("bench_client") + (init ? "" : "_direct"));
    client_ = node_->create_client<Trigger>(service);
    client_->wait_for_service(10s);
    exec_ = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
    exec_->add_node(node_);
  }
  ~Ours()
  {
    exec_.reset();
    if (init_) {
      rclcpp::shutdown();
    }
  }

  double call_us()
  {
    const auto t0 = Clock::now();
    auto f = client_->async_send_request(std::make_shared<Trigger::Request>());
    exec_->spin_until_future_complete(f, 5s);
    f.get();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }

private:
  bool init_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::Client<Trigger>::SharedPtr client_;
  std::shared_ptr<rclcpp::executors::SingleThreadedExecutor> exec_;
};

// ---- plain Fast DDS ----
class RawServer : public fdds::DataReaderListener
{
public:
  explicit RawServer(size_t domain) : p_(domain)
  {
    auto * m = trigger_members();
    writer_ = p_.create_writer("rr/raw_triggerReply", m->response_members_,
        rmw_qos_profile_services_default, nullptr);
    reader_ = p_.create_reader("rq/raw_triggerRequest", m->request_members_,
        rmw_qos_profile_services_default, this);
  }
  ~RawServer() override
  {
    p_.delete_reader(reader_);
    p_.delete_writer(writer_);
  }
  void on_data_available(fdds::DataReader * reader) override
  {
    Trigger::Request req;
    fdds::SampleInfo info;
    while (reader->take_next_sample(&req, &info) == ReturnCode_t::RETCODE_OK) {
      if (!info.valid_data) {
        continue;
      }
      Trigger::Response res;
      res.success = true;
      rtps::WriteParams wp;
      wp.related_sample_identity().writer_guid(info.related_sample_identity.writer_guid());
      wp.related_sample_identity().sequence_number(info.sample_identity.sequence_number());
      writer_->write(&res, wp);
    }
  }

private:
  rclcpp::detail::Participant p_;
  fdds::DataWriter * writer_;
  fdds::DataReader * reader_;
};

class RawClient : public fdds::DataReaderListener
{
public:
  explicit RawClient(size_t domain) : p_(domain)
  {
    auto * m = trigger_members();
    reader_ = p_.create_reader("rr/raw_triggerReply", m->response_members_,
        rmw_qos_profile_services_default, this);
    writer_ = p_.create_writer("rq/raw_triggerRequest", m->request_members_,
        rmw_qos_profile_services_default, nullptr);
    // Matched both ways before timing.
    const auto end = Clock::now() + 10s;
    fdds::PublicationMatchedStatus pub;
    fdds::SubscriptionMatchedStatus sub;
    do {
      std::this_thread::sleep_for(10ms);
      writer_->get_publication_matched_status(pub);
      reader_->get_subscription_matched_status(sub);
    } while ((pub.current_count == 0 || sub.current_count == 0) && Clock::now() < end);
  }
  ~RawClient() override
  {
    p_.delete_writer(writer_);
    p_.delete_reader(reader_);
  }
  void on_data_available(fdds::DataReader * reader) override
  {
    Trigger::Response res;
    fdds::SampleInfo info;
    while (reader->take_next_sample(&res, &info) == ReturnCode_t::RETCODE_OK) {
      if (info.valid_data && info.related_sample_identity.writer_guid() == reader_->guid()) {
        std::lock_guard<std::mutex> lock(mutex_);
        answered_ = info.related_sample_identity.sequence_number();
        cv_.notify_all();
      }
    }
  }
  double call_us()
  {
    const auto t0 = Clock::now();
    Trigger::Request req;
    rtps::WriteParams wp;
    wp.related_sample_identity().writer_guid(reader_->guid());
    writer_->write(&req, wp);
    const auto sent = wp.sample_identity().sequence_number();
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 5s, [&] {return answered_ == sent;});
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }

private:
  rclcpp::detail::Participant p_;
  fdds::DataWriter * writer_;
  fdds::DataReader * reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  rtps::SequenceNumber_t answered_;
};

}  // namespace

int main()
{
  const int domain = korva_ros2_testing::claim_domain();
  if (domain < 0) {
    std::fprintf(stderr, "no free DDS domain\n");
    return 1;
  }
  constexpr int kRounds = 5, kCalls = 2000, kWarmup = 200;
  // Servers in a process of their own, so every call crosses the loopback transport.
  const pid_t server = fork();
  if (server == 0) {
    std::thread raw_thread([domain] {
        RawServer raw_server(static_cast<size_t>(domain));
        for (;;) {
          std::this_thread::sleep_for(1s);
        }
      });
    serve_ours();
    _exit(0);
  }
  Ours ours("bench_trigger", true);
  Ours ours_direct("bench_trigger_direct", false);
  RawClient raw(static_cast<size_t>(domain));
  for (int i = 0; i < kWarmup; ++i) {
    ours.call_us();
    ours_direct.call_us();
    raw.call_us();
  }
  std::vector<double> ours_rounds, direct_rounds, raw_rounds, ours_p99, direct_p99, raw_p99;
  for (int r = 0; r < kRounds; ++r) {  // interleaved so all see the same machine load
    std::vector<double> a, d, b;
    for (int i = 0; i < kCalls; ++i) {
      a.push_back(ours.call_us());
    }
    for (int i = 0; i < kCalls; ++i) {
      d.push_back(ours_direct.call_us());
    }
    for (int i = 0; i < kCalls; ++i) {
      b.push_back(raw.call_us());
    }
    ours_rounds.push_back(median(a));
    direct_rounds.push_back(median(d));
    raw_rounds.push_back(median(b));
    ours_p99.push_back(p99(a));
    direct_p99.push_back(p99(d));
    raw_p99.push_back(p99(b));
  }
  const double o = median(ours_rounds), dm = median(direct_rounds), w = median(raw_rounds);
  const double op = median(ours_p99), dp = median(direct_p99), wp = median(raw_p99);
  std::printf(
    "Trigger round trip (reliable, services default QoS, UDPv4 loopback, median of %d rounds of "
    "%d calls)\n  median  ours %8.1f us  raw Fast DDS %8.1f us  ratio %.3f\n"
    "  p99     ours %8.1f us  raw Fast DDS %8.1f us  ratio %.3f\n", kRounds, kCalls, o, w, o / w,
    op, wp, op / wp);
  std::printf(
    "with the server's callback group opted in to delivery on the DDS thread:\n"
    "  median  ours %8.1f us  ratio %.3f\n  p99     ours %8.1f us  ratio %.3f\n",
    dm, dm / w, dp, dp / wp);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return 0;
}
