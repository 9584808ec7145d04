#include "Core/Plugin.hpp"

#include <korva/hostio.hpp>

namespace KorvaIO::Detail {

void* PluginSymbol(const std::string& library, const char* symbol, std::string& error) {
  // Anchored on this function: the plugin sits next to libKorvaIO.
  std::string why;
  void* found = korva::hostio::pluginSymbol(reinterpret_cast<const void*>(&PluginSymbol), "lib" + library + ".so",
                                            symbol, why);
  if (!found) error = "plugin " + why;
  return found;
}

}  // namespace KorvaIO::Detail
