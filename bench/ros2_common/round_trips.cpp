/*
 * Requests run as a chain: block() sends the first, and an accepted reply makes on_reply() send
 * the next, until left_ reaches zero and block() wakes. Both work under mutex_, with expected_
 * naming the one request in flight. The free functions order blocks and summarise samples.
 */
#include "round_trips.hpp"

#include <algorithm>
#include <cstdio>

namespace korva_bench {

void RoundTrips::on_reply(int seq) {
  const auto now = Clock::now();
  int next = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers keep rising across blocks, so a late reply from an abandoned block matches nothing
    // here.
    if (seq != expected_ || left_ == 0) return;
    if (after_reply) after_reply(seq);
    if (skip_ > 0) {
      --skip_;
    } else {
      out_->push_back(std::chrono::duration<double, std::micro>(now - sent_at_).count());
      --left_;
    }
    if (left_ == 0) {
      expected_ = -1;
      done_ = true;
      done_cv_.notify_all();
      return;
    }
    next = expected_ = next_seq_++;
    if (before_send) before_send(next);
    sent_at_ = Clock::now();
  }
  // Outside the lock, because a reply delivered inside send_ would lock mutex_ again.
  send_(next);
}

bool RoundTrips::block(int warmup, int count, std::vector<double>& out, std::chrono::milliseconds limit) {
  int first = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out_ = &out;
    skip_ = warmup;
    left_ = count;
    done_ = false;
    first = expected_ = next_seq_++;
    if (before_send) before_send(first);
    sent_at_ = Clock::now();
  }
  send_(first);
  std::unique_lock<std::mutex> lock(mutex_);
  if (done_cv_.wait_for(lock, limit, [this] { return done_; })) return true;
  // Cleared under the lock, so a late reply cannot append to the caller's out.
  left_ = 0;
  expected_ = -1;
  return false;
}

Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.p50 = v[v.size() / 2];
  // 200 samples give index 198.
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return p;
}

void interleave(size_t paths, int rounds, const std::function<void(size_t)>& run) {
  for (int r = 0; r < rounds; ++r) {
    // With 3 paths, round 1 runs 1, 2, 0.
    for (size_t k = 0; k < paths; ++k) run((static_cast<size_t>(r) + k) % paths);
  }
}

void printRow(const std::string& name, const Percentiles& p, const Percentiles* base) {
  std::printf("  %-34s p50 %8.1f us  p99 %8.1f us", name.c_str(), p.p50, p.p99);
  if (base && base->p50 > 0 && base->p99 > 0) std::printf("   ratio p50 %.3f  p99 %.3f", p.p50 / base->p50, p.p99 / base->p99);
  std::printf("\n");
}

}  // namespace korva_bench
