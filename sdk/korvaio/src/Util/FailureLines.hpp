// The library's lines about a failing device. A device that fails on every transfer (a bus that
// stopped answering, a camera without frames, a line of damaged frames) fails hundreds of times
// a second: each kind of failure of each device is written when it starts, then as a count at
// most every few seconds, and once when that kind works again after a whole period without a
// failure (KorvaCommon::RepeatedFailureLog), so that failures among good transfers are one spell
// too. Every line leaves in one write, so the lines of several threads never mix.
#pragma once

#include <string>

namespace KorvaIO::Util::FailureLines {

enum class Stream { Out, Err };

// One failure of kind (a short word: "ping", "read") on device, told by line.
void Failed(const std::string& device, const char* kind, const std::string& line, Stream to = Stream::Out);
// kind worked on device: a spell of its failures in progress ends with one line once the last
// failure is a period old. Cheap while no device fails.
void Succeeded(const std::string& device, const char* kind);
// Whether any spell is in progress (callers that must build the device's name first ask this).
bool AnyFailing();

// One whole line on the stream, for the library's other lines.
void Line(Stream to, const std::string& line);

}  // namespace KorvaIO::Util::FailureLines
