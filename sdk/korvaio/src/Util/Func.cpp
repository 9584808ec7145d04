/*
 * Stamps a response with the system time and its outcome, and returns that outcome for SafeCall to
 * pass on; success leaves message untouched.
 */
#include "Util/Func.hpp"

#include <chrono>

namespace KorvaIO::Util::Func::Detail {

bool Succeeded(KorvaIO::ResponseBase& response) {
  response.timestamp = std::chrono::system_clock::now();
  response.success = true;
  return true;
}

bool Failed(KorvaIO::ResponseBase& response, const char* message) {
  response.timestamp = std::chrono::system_clock::now();
  response.message = message;
  response.success = false;
  return false;
}

}  // namespace KorvaIO::Util::Func::Detail
