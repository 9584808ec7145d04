#pragma once

#include <chrono>

namespace KorvaIO::Util::Time {

// Milliseconds since the Unix epoch of the system clock.
long long NowMs();
long long GetMsFromTimePoint(const std::chrono::system_clock::time_point& tp);

}  // namespace KorvaIO::Util::Time
