// One handler for the termination and fault signals: it prints a line and ends the process at
// once with the signal number as its status.
#pragma once

#include <vector>

namespace KorvaIO::Util {

class SignalHandling {
 public:
  static const std::vector<int> HandledSignals;
  static void Setup();

 private:
  static void _handle(int signum);
};

}  // namespace KorvaIO::Util
