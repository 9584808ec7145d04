#pragma once

#include <stdexcept>

namespace KorvaIO::Util {

// Thrown by an operation a device offers only nominally.
class NotImplementedException : public std::logic_error {
 public:
  NotImplementedException() : std::logic_error("function not implemented") {}
};

}  // namespace KorvaIO::Util
