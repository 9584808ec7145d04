#include "Core/Plugin.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace KorvaIO::Detail {

namespace {

std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PluginSymbol), &info) == 0 || !info.dli_fname) return ".";
  const std::string self = info.dli_fname;
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

}  // namespace

void* PluginSymbol(const std::string& library, const char* symbol, std::string& error) {
  static std::mutex mutex;
  static std::map<std::string, void*> handles;
  std::lock_guard<std::mutex> lock(mutex);
  void*& handle = handles[library];
  const std::string path = OwnFolder() + "/lib" + library + ".so";
  if (!handle) {
    // By path, as an RPATH would find it: the plugin sits next to libKorvaIO.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      error = "plugin " + path + " cannot be loaded: " + (why ? why : "unknown error");
      return nullptr;
    }
  }
  dlerror();
  void* found = dlsym(handle, symbol);
  if (!found) {
    error = "plugin " + path + " has no " + symbol;
    return nullptr;
  }
  return found;
}

}  // namespace KorvaIO::Detail
