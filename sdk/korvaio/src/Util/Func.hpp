// Runs an operation body and turns its outcome into a response: no exception leaves a library
// operation.
#pragma once

#include <exception>
#include <utility>

#include "Core/Response.hpp"

namespace KorvaIO::Util::Func {

namespace Detail {
bool Succeeded(KorvaIO::ResponseBase& response);
bool Failed(KorvaIO::ResponseBase& response, const char* message);
}  // namespace Detail

// A template rather than a std::function: a real-time loop's reads allocate nothing.
template <class Body>
bool SafeCall(Body&& body, KorvaIO::ResponseBase& response) {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    return Detail::Failed(response, e.what());
  } catch (...) {
    return Detail::Failed(response, "unknown");
  }
  return Detail::Succeeded(response);
}

}  // namespace KorvaIO::Util::Func
