// Runs an operation body and turns its outcome into a response: no exception leaves a library
// operation.
#pragma once

#include <functional>

#include "Core/Response.hpp"

namespace KorvaIO::Util::Func {

bool SafeCall(std::function<void()> body, KorvaIO::ResponseBase& response);

}  // namespace KorvaIO::Util::Func
