// What every probe tool shares: picking its row of the family table, the port or bus argument,
// numbers from the command line, the failure stop, time-stamped lines and the rate report.
//
// Probes print every line with std::endl: they are often stopped by a signal, and a pipe's
// buffer would lose what they printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "Core/Response.hpp"

namespace korva::probe {

// The row of a family table whose `name` is this program's name (KORVA_PROBE_NAME, set by
// korva_probes()). A name missing from the table fails the build.
template <class Row, std::size_t N>
constexpr const Row& select(const Row (&rows)[N], std::string_view name) {
  for (const Row& row : rows) {
    if (std::string_view(row.name) == name) return row;
  }
  throw "probe name missing from its family table";
}

// Argument 1, when given, replaces the configured port or bus path verbatim.
void replacePath(int argc, char** argv, std::string& path);

// A whole decimal integer of type T (sign only for signed types), nothing else, in T's range.
std::optional<long long> parseInteger(std::string_view text, long long min, long long max);
template <class T>
std::optional<T> parseNumber(std::string_view text) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(long long));
  const long long max = std::is_unsigned_v<T> && sizeof(T) == sizeof(long long)
                            ? static_cast<long long>(~0ULL >> 1)
                            : static_cast<long long>(std::numeric_limits<T>::max());
  auto v = parseInteger(text, static_cast<long long>(std::numeric_limits<T>::min()), max);
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}
// A whole finite decimal number ("1.5", "-2", "1e3").
std::optional<double> parseDouble(std::string_view text);

// Stops the tool with status 1 and a line on standard error naming the argument.
[[noreturn]] void notANumber(std::string_view text);
template <class T>
T numberOrExit(std::string_view text) {
  if constexpr (std::is_floating_point_v<T>) {
    auto v = parseDouble(text);
    if (!v) notANumber(text);
    return static_cast<T>(*v);
  } else {
    auto v = parseNumber<T>(text);
    if (!v) notANumber(text);
    return *v;
  }
}

// Exit status of a failed library call (usage messages end with 1).
constexpr int kFailureStatus = 2;

// Prints prefix, the response's message and a line end, then ends the tool with kFailureStatus.
[[noreturn]] void fail(const KorvaIO::ResponseBase& response, std::string_view prefix = {},
                       std::ostream& out = std::cout);

// The family factory's device `id` seen as its concrete class. A device the factory cannot
// make, or one of another class, stops the tool with kFailureStatus.
[[noreturn]] void noDevice();
template <class Device, class Factory, class Id>
std::unique_ptr<Device> create(Factory& factory, Id id) {
  auto base = factory.Create(id);
  auto* device = dynamic_cast<Device*>(base.get());
  if (!device) noDevice();
  base.release();
  return std::unique_ptr<Device>(device);
}

// "[T: <completion time in ms since the epoch>] "; the caller prints the reading after it.
std::ostream& stamp(std::ostream& out, const KorvaIO::ResponseBase& response);

// The pass counter and the report clock of a loop tool. The reference time is taken at
// construction: make it just before the loop.
class RateReport {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RateReport(std::int32_t interval, Clock clock = &std::chrono::steady_clock::now);

  // Counts one pass. True when the new count is a multiple of the interval: elapsedMs() then
  // holds the whole milliseconds since the previous report, and the reference moves on.
  bool pass();
  // The same, testing the count before counting (reports on passes 1, N+1, 2N+1...).
  bool passTestingFirst();

  std::int32_t count() const { return count_; }
  std::int32_t interval() const { return interval_; }
  long long elapsedMs() const { return elapsed_ms_; }
  // interval × 1000 / elapsed ms, in double: "inf" for 0 ms.
  double frequency() const;
  // label, the count, "   -    approx. frequency [Hz]: ", frequency() and a line end.
  void print(std::ostream& out, std::string_view label = "iteration: ") const;

 private:
  void report();

  std::int32_t interval_;
  Clock clock_;
  std::chrono::steady_clock::time_point reference_;
  std::int32_t count_ = 0;
  long long elapsed_ms_ = 0;
};

}  // namespace korva::probe
