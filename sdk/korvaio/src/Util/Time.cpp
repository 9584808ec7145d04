/*
 * Turns system clock readings into whole milliseconds since the epoch, cutting any finer fraction
 * off toward zero.
 */
#include "Util/Time.hpp"

namespace KorvaIO::Util::Time {

long long NowMs() { return GetMsFromTimePoint(std::chrono::system_clock::now()); }

long long GetMsFromTimePoint(const std::chrono::system_clock::time_point& tp) {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(tp).time_since_epoch().count();
}

}  // namespace KorvaIO::Util::Time
