// Whole-file and shared file-stream helpers. Paths are system paths; they are resolved through
// the board root. None of them throws for a missing or unreadable file.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace KorvaIO::Util::File {

bool FileExists(std::string path);
// The whole content, byte for byte; empty when the file cannot be opened or read.
std::string probe_read_file(std::string path);
// The same, telling an empty file from one that cannot be read: false (text empty) for a
// missing or unreadable file and for a folder.
bool ReadFile(std::string path, std::string& text);
// Creates or empties the file and writes text. Returns false when the file could not be
// opened or written (callers that must not fail silently check it).
bool WriteFile(std::string path, const char* text);
// Opened for binary reading; in its failed state when the file cannot be opened.
std::shared_ptr<std::ifstream> OpenFileStream(std::string path);
// Everything from the stream's position to its end.
std::stringstream ReadFromFileStream(std::shared_ptr<std::ifstream> stream);
// Re-reads the file from its start (sysfs renews attributes on every read) and parses one
// unsigned 16-bit decimal number; 0 when none can be parsed (the stream then stays failed).
uint16_t ReadUInt16FromFileStream(std::shared_ptr<std::ifstream> stream);

}  // namespace KorvaIO::Util::File
