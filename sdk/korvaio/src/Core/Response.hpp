// Result records of every library operation. Callers own them and pass them in by reference;
// SafeCall (Util/Func.hpp) fills the base fields, the operation body fills the payload.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace KorvaIO {

struct ResponseBase {
  std::chrono::system_clock::time_point timestamp{};  // completion time of the last operation
  std::string message;                                // reason of the last failure
  bool success = false;                               // outcome of the last operation
  std::string info;                                   // free note of an operation body
};

struct VoidResponse : ResponseBase {};

template <typename T>
struct ValueResponse : ResponseBase {
  T value;
};

template <typename T, std::size_t N>
struct ArrayResponse : ResponseBase {
  std::array<T, N> value;
};

template <typename T>
struct VecResponse : ResponseBase {
  std::vector<T> value;
};

template <typename K, typename V>
struct MapResponse : ResponseBase {
  std::map<K, V> value;
};

struct FloatVec3Response : ResponseBase {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

// A quaternion, scalar part last; starts as the identity rotation.
struct FloatVec4Response : ResponseBase {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;
};

}  // namespace KorvaIO
