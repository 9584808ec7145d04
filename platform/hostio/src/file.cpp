#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "korva/hostio.hpp"

namespace korva::hostio {

namespace {

std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// ".<name>." + six mkstemp characters, beside the file.
bool isTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + ".";
  return entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void writeFileAtomically(const std::string& system_path, const std::string& text) {
  const std::filesystem::path target(path(system_path));
  const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error(failure("Unable to create a temporary file beside", system_path));

  struct stat st {};
  ::fchmod(fd, ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
  std::string reason;
  for (size_t done = 0; reason.empty() && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) reason = failure("Unable to write", system_path);
    else done += static_cast<size_t>(n);
  }
  if (reason.empty() && ::fsync(fd) != 0) reason = failure("Unable to sync", system_path);
  if (::close(fd) != 0 && reason.empty()) reason = failure("Unable to close", system_path);
  if (reason.empty() && ::rename(temp.c_str(), target.c_str()) != 0) reason = failure("Unable to replace", system_path);
  if (!reason.empty()) {
    ::unlink(temp.c_str());
    throw std::runtime_error(reason);
  }
  // The rename must survive a power cut as well.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void removeStaleTemporaries(const std::string& system_path) {
  const std::filesystem::path target(path(system_path));
  const std::string name = target.filename().string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path(), ec)) {
    if (isTemporaryOf(entry.path().filename().string(), name)) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace korva::hostio
