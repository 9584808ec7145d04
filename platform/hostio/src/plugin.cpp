/*
 * Finds a plugin beside the library that contains a given address and looks up one symbol in it,
 * reporting failure as nullptr plus a message.
 */
#include "korva/hostio.hpp"

#include <dlfcn.h>

namespace korva::hostio {

std::string libraryFolder(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return ".";
  const std::string self = info.dli_fname;
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

void* pluginSymbol(const void* anchor, const std::string& file, const char* symbol, std::string& error) {
  const std::string path = libraryFolder(anchor) + "/" + file;
  // Loaded libraries stay loaded: a second call finds the same handle.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror() clears the message it returns and may return null, which must not be appended to a
    // string.
    const char* why = dlerror();
    error = path + " cannot be loaded: " + (why ? why : "unknown error");
    return nullptr;
  }
  void* found = dlsym(handle, symbol);
  if (!found) {
    error = path + " has no " + symbol;
    return nullptr;
  }
  return found;
}

}  // namespace korva::hostio
