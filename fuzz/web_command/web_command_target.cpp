// One received frame through what the programs do with it: decode as the servo command and
// dispatch on its word (command mode), and decode as the manager command and encode a reply
// (reply mode).
#include "KorvaWebBridge.hpp"
#include "Main.pb.h"

#include <cstddef>
#include <cstdint>

namespace {

// What the actions touched, kept so the compiler cannot drop the reads; unsigned and floating
// sums, since any value may arrive.
struct Sink {
  std::uint64_t value = 0;
  double position = 0.0;
  std::size_t bytes = 0;
};

const KorvaWebCommands<DeviceServoCommand>& servoCommands(Sink& sink) {
  static const auto table = KorvaWebCommands<DeviceServoCommand>()
                                .on("setMode",
                                    [&sink](const DeviceServoCommand& c) {
                                      sink.value += static_cast<std::uint32_t>(c.command_value());
                                      sink.value += c.new_status().mode();
                                    })
                                .on("setGoal", [&sink](const DeviceServoCommand& c) {
                                  sink.position += c.new_status().joint_position();
                                  sink.bytes += c.new_status().name_space().size();
                                });
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Sink sink;
  const char* bytes = reinterpret_cast<const char*>(data);
  servoCommands(sink).dispatch(bytes, size, "fuzz");

  DeviceManagerCommand request;
  if (KorvaWebDecode(bytes, size, request, "fuzz")) {
    DeviceManagerStatus reply = request.new_status();
    reply.set_command_reply(request.command());
    const std::string frame = KorvaWebEncode(reply);
    DeviceManagerStatus again;
    if (!again.ParseFromString(frame) || again.command_reply() != request.command()) __builtin_trap();
    sink.bytes += frame.size();
  }
  return 0;
}
