// Optional parts of libKorvaIO that pull in large libraries (OpenCV's video capture) live in
// plugin libraries beside libKorvaIO and are loaded on first use, so programs that never open
// such a device never load them.
#pragma once

#include <string>

namespace KorvaIO::Detail {

// The symbol from lib<library>.so in the folder libKorvaIO was loaded from; nullptr with the
// reason in error when the library or the symbol is missing. Loaded libraries stay loaded.
void* PluginSymbol(const std::string& library, const char* symbol, std::string& error);

}  // namespace KorvaIO::Detail
