#pragma once
// Round trips timed from the reply callbacks: the callback that receives a reply takes the time
// and sends the next request itself, so a measured round trip holds only what the path under
// test does, no hand-off to a thread waiting for the reply. The main thread starts and ends
// blocks only, and blocks of the paths compared run in turn, so load swings meet them alike.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korva_bench {

class RoundTrips {
 public:
  using Clock = std::chrono::steady_clock;

  // send(seq) sends request seq; the path calls on_reply(seq) with its answer.
  explicit RoundTrips(std::function<void(int seq)> send) : send_(std::move(send)) {}

  // On the thread that delivered the reply to request seq; a reply to no request is ignored.
  void on_reply(int seq);

  // warmup unmeasured round trips, then count measured ones appended to out (microseconds).
  // False when a reply did not come within limit (the block is given up).
  bool block(int warmup, int count, std::vector<double>& out,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Called just before each request is sent and just after its reply arrived (probe stamps).
  std::function<void(int seq)> before_send, after_reply;

 private:
  std::function<void(int)> send_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  int expected_ = -1, skip_ = 0, left_ = 0, next_seq_ = 1;
  bool done_ = false;
  Clock::time_point sent_at_;
  std::vector<double>* out_ = nullptr;
};

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> v);

// Blocks of every path in turn, rounds times, the first path of a round moving on by one each
// round; run(path index) runs one block of that path.
void interleave(size_t paths, int rounds, const std::function<void(size_t)>& run);

// "name  p50 x us  p99 y us", then each ratio to base when base is given.
void printRow(const std::string& name, const Percentiles& p, const Percentiles* base = nullptr);

}  // namespace korva_bench
