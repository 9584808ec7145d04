#include "Util/Func.hpp"

#include <exception>

namespace KorvaIO::Util::Func {

bool SafeCall(std::function<void()> body, KorvaIO::ResponseBase& response) {
  try {
    body();
  } catch (const std::exception& e) {
    response.timestamp = std::chrono::system_clock::now();
    response.message = e.what();
    response.success = false;
    return false;
  } catch (...) {
    response.timestamp = std::chrono::system_clock::now();
    response.message = "unknown";
    response.success = false;
    return false;
  }
  response.timestamp = std::chrono::system_clock::now();
  response.success = true;
  return true;
}

}  // namespace KorvaIO::Util::Func
