#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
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

// ".<name>.korva-" + six mkstemp characters (letters and digits), beside the file: globs such
// as "source interfaces.d/*", run-parts and folder copies pass over names with a leading dot, so
// a temporary left by a crash is never taken for a file of its own. The word keeps a user's own
// dot file ("/etc/.fstab.backup") from looking like one of ours.
const char* const kTemporaryWord = "korva-";

}  // namespace

std::string temporaryTemplate(const std::string& host_path) {
  const std::filesystem::path target(host_path);
  return (target.parent_path() / ("." + target.filename().string() + "." + kTemporaryWord + "XXXXXX")).string();
}

bool isTemporaryOf(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + "." + kTemporaryWord;
  if (entry.size() != prefix.size() + 6 || entry.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < entry.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
  }
  return true;
}

void replaceFileAtomically(const std::string& host_path, const std::string& text, int mode,
                           const std::string& label) {
  const std::string& named = label.empty() ? host_path : label;
  // A file that is a symbolic link is written where the link leads, as any other writer would:
  // replacing the link would leave its target, which others read, on the old content.
  std::filesystem::path target(host_path);
  std::error_code link_ec;
  if (std::filesystem::is_symlink(target, link_ec)) {
    const auto resolved = std::filesystem::weakly_canonical(target, link_ec);
    if (link_ec) throw std::runtime_error("Unable to follow the link " + named + ": " + link_ec.message());
    target = resolved;
  }
  const std::string folder = target.parent_path().empty() ? "." : target.parent_path().string();
  std::string temp = temporaryTemplate(target.string());
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error(failure("Unable to create a temporary file beside", named));

  // The new file takes the old one's mode and owner (a script stays executable, a root-owned
  // file stays root's).
  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  mode_t file_mode = existed ? (st.st_mode & 07777) : 0644;
  if (mode >= 0) file_mode = static_cast<mode_t>(mode) & 07777;
  ::fchmod(fd, file_mode);
  if (existed && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Only root may give a file away; a file we could write keeps our ownership then.
  }
  std::string reason;
  for (size_t done = 0; reason.empty() && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) reason = failure("Unable to write", named);
    else done += static_cast<size_t>(n);
  }
  if (reason.empty() && ::fsync(fd) != 0) reason = failure("Unable to sync", named);
  if (::close(fd) != 0 && reason.empty()) reason = failure("Unable to close", named);
  if (reason.empty() && ::rename(temp.c_str(), target.c_str()) != 0) reason = failure("Unable to replace", named);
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

void removeStaleTemporariesAt(const std::string& host_path) {
  const std::filesystem::path target(host_path);
  const std::string name = target.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(target.parent_path().empty() ? std::filesystem::path(".")
                                                                          : target.parent_path(), ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (isTemporaryOf(it->path().filename().string(), name) && it->is_regular_file(ignored)) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

SetAside setAsideAt(const std::string& host_path, const std::string& label) {
  const std::string& named = label.empty() ? host_path : label;
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {false, std::string("could not be set aside: ") + std::strerror(errno)};
  }
  const std::string aside = host_path + ".rejected";
  if (::rename(host_path.c_str(), aside.c_str()) != 0) {
    return {false, std::string("could not be set aside: ") + std::strerror(errno)};
  }
  return {true, "set aside as " + named + ".rejected"};
}

int readRegularFile(const std::string& host_path, std::size_t max_bytes, std::string& text, std::string* reason,
                    const std::string& label) {
  text.clear();
  const std::string& named = label.empty() ? host_path : label;
  auto refuse = [&](int error, const std::string& why) {
    text.clear();
    if (reason != nullptr) *reason = named + ": " + why;
    return error;
  };
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(errno, std::strerror(errno));
  struct stat st {};
  int error = 0;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    error = errno;
    why = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
    why = "is a folder, not a file";
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
    why = "is not a regular file";
  } else if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    error = EFBIG;
    why = "is larger than any valid file (" + std::to_string(st.st_size) + " bytes, at most " +
          std::to_string(max_bytes) + ")";
  }
  if (error == 0) {
    // A file that grows while it is read is refused all the same: one byte past the limit at most.
    char chunk[4096];
    for (;;) {
      const std::size_t want = std::min(sizeof chunk, max_bytes + 1 - text.size());
      const ssize_t n = ::read(fd, chunk, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        why = std::string("cannot be read: ") + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      if (text.size() > max_bytes) {
        error = EFBIG;
        why = "is larger than any valid file (at most " + std::to_string(max_bytes) + " bytes)";
        break;
      }
    }
  }
  ::close(fd);
  return error == 0 ? 0 : refuse(error, why);
}

int readStartFile(const std::string& system_path, std::size_t max_bytes, std::string& text, std::string* reason) {
  return readRegularFile(path(system_path), max_bytes, text, reason, system_path);
}

bool readSmallFile(const std::string& system_path, std::size_t max_bytes, std::string& text) {
  return readStartFile(system_path, max_bytes, text) == 0;
}

SetAside setAside(const std::string& system_path) { return setAsideAt(path(system_path), system_path); }

void writeFileAtomically(const std::string& system_path, const std::string& text) {
  replaceFileAtomically(path(system_path), text, -1, system_path);
}

void removeStaleTemporaries(const std::string& system_path) { removeStaleTemporariesAt(path(system_path)); }

}  // namespace korva::hostio
