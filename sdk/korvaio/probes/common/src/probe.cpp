/*
 * Turns command-line text into numbers, ends a probe with a message and a status, and measures how
 * fast a tool's loop runs. The parsers hand back an empty optional on bad input, and the exit
 * helpers turn such a failure into a line of output and std::exit. A RateReport keeps a pass count
 * and a reference time, and moves the reference on at each report.
 */
#include "korva/probe/probe.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Util/Time.hpp"

namespace korva::probe {

void replacePath(int argc, char** argv, std::string& path) {
  if (argc > 1) path = argv[1];
}

// Values above zero are checked against max alone, so min must not be positive. A plus sign is
// accepted for any range, a minus only when min is below zero.
std::optional<long long> parseInteger(std::string_view text, long long min, long long max) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate as unsigned so the check happens before anything can overflow.
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? 0ULL - static_cast<unsigned long long>(min)
                                            : static_cast<unsigned long long>(max);
  if (negative && min >= 0) return std::nullopt;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests the next value before computing it. With limit 255 and "256", magnitude is 25 and (255
    // - 6) / 10 is 24, so it is refused; "255" gives 25 and passes.
    if (digit > limit || magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<long long>(0ULL - magnitude);
  return static_cast<long long>(magnitude);
}

std::optional<double> parseDouble(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.front() == '\t') return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  // strtod needs a terminated string, hence the copy, and it sets errno only on error, hence the
  // reset.
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

void notANumber(std::string_view text) {
  std::cerr << "Not a number: '" << text << "'" << std::endl;
  std::exit(1);
}

void fail(const KorvaIO::ResponseBase& response, std::string_view prefix, std::ostream& out) {
  out << prefix << response.message << std::endl;
  // std::exit does not unwind the stack, so devices held by the callers' locals are not destroyed.
  std::exit(kFailureStatus);
}

void noDevice() {
  std::cerr << "The library cannot create this device" << std::endl;
  std::exit(kFailureStatus);
}

std::ostream& stamp(std::ostream& out, const KorvaIO::ResponseBase& response) {
  return out << "[T: " << KorvaIO::Util::Time::GetMsFromTimePoint(response.timestamp) << "] ";
}

// reference_ calls clock_, so clock_ must stay declared before it. An interval below 1 becomes 1,
// which keeps the modulo defined.
RateReport::RateReport(std::int32_t interval, Clock clock)
    : interval_(interval > 0 ? interval : 1), clock_(std::move(clock)), reference_(clock_()) {}

bool RateReport::pass() {
  // Wraps like the signed counter it is, without the undefined overflow.
  count_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(count_) + 1u);
  if (count_ % interval_ != 0) return false;
  report();
  return true;
}

bool RateReport::passTestingFirst() {
  const bool due = count_ % interval_ == 0;
  count_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(count_) + 1u);
  if (due) report();
  return due;
}

void RateReport::report() {
  const auto now = clock_();
  elapsed_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - reference_).count();
  reference_ = now;
}

double RateReport::frequency() const {
  return static_cast<double>(interval_) * 1000.0 / static_cast<double>(elapsed_ms_);
}

void RateReport::print(std::ostream& out, std::string_view label) const {
  out << label << count_ << "   -    approx. frequency [Hz]: " << frequency() << std::endl;
}

}  // namespace korva::probe
