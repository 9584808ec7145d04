// Hardware seams of every Korva program.
//
// 1. Fixed paths: every absolute path the system knows by heart ("/opt/korva/...", "/sys/...",
//    "/dev/...", "/proc/...", "/etc/...", "/home/korva/...") goes through path(), which puts the
//    board root from the environment variable KORVA_ROOT in front when it is set.
// 2. Device system calls: device code calls the functions below instead of libc. They are libc
//    unless a fake device was registered for the path (see <korva/hostio_fake.hpp>); open()
//    resolves the path through the board root itself, so pass the system path, not path(p).
// 3. Plugins: parts that pull in large libraries live in a plugin beside the library that uses
//    them and are loaded on first use, so programs that never need them never map them.
// 4. Whole-file replacement that a crash cannot tear, for code that cannot link the framework.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace korva::hostio {

// The board root ("" when KORVA_ROOT is unset or empty), without a trailing '/'.
std::string root();

// System path -> path on this machine. Relative paths and paths already under the board root
// are returned unchanged.
std::string path(const std::string& system_path);

// Inverse of path(): a path under the board root -> the system path; anything else unchanged.
std::string system_path(const std::string& host_path);


// Reads a whole file a program reads at start (a configuration, a parameter file, an identity):
// opened without blocking, so a FIFO or a device standing in its place cannot hang the program,
// and read only when it is a regular file of at most max_bytes (a size no valid file of its kind
// reaches: a huge file would take the program's memory and time). Returns 0, or the errno that
// refused it: ENOENT (nothing there), EISDIR (a folder), EINVAL (not a regular file), EFBIG
// (larger than max_bytes), or the error of open or read (EIO, EACCES, ...); text is then empty
// and reason says "<label>: <why>" in one line. host_path is already resolved through the board
// root; label names the file in reason (host_path when empty).
int readRegularFile(const std::string& host_path, std::size_t max_bytes, std::string& text,
                    std::string* reason = nullptr, const std::string& label = "");
// The same for a system path, resolved through the board root and named by it.
int readStartFile(const std::string& system_path, std::size_t max_bytes, std::string& text,
                  std::string* reason = nullptr);
// readStartFile for a kernel file (a /proc or /sys entry, which reports no size or a page):
// false when it is refused, with nothing the kernel writes there that large.
bool readSmallFile(const std::string& system_path, std::size_t max_bytes, std::string& text);
// Bounds of the start-up files: one-line values and identities, and YAML documents.
constexpr std::size_t kSmallFileLimit = 4096;
constexpr std::size_t kYamlFileLimit = 4 * 1024 * 1024;

// Replaces the file at system_path (resolved through the board root) with text so that a crash
// or a power cut leaves the old or the new content, never a partial file: a temporary beside it
// named "." + its name + ".korva-" + six characters (readers and shell globs skip it), synced, renamed
// over the file, then the folder synced. A new file gets 0644; an existing one keeps its mode. A
// symbolic link stays: the file it leads to is the one replaced.
// Throws std::runtime_error with the path and the reason on failure.
void writeFileAtomically(const std::string& system_path, const std::string& text);
// Removes the temporaries of writeFileAtomically that a crash left beside system_path.
void removeStaleTemporaries(const std::string& system_path);
// The same two for a path already resolved through the board root. mode, when not negative,
// sets the file's mode (also over an existing file's); an existing file keeps its owner where
// we may give it away. Messages name label, or host_path when label is empty.
void replaceFileAtomically(const std::string& host_path, const std::string& text, int mode = -1,
                           const std::string& label = "");
void removeStaleTemporariesAt(const std::string& host_path);
// What stands at a path a program could not use (a damaged file, a link leading nowhere) is kept
// beside it as <name>.rejected before a fresh file takes its place: renamed, so a link is kept as
// the link and what it leads to is left alone; an older .rejected gives way. kept is true when
// the path is free now (also when nothing stood there); note is the phrase for the log line,
// "set aside as <label>.rejected" or "could not be set aside: <why>", empty when nothing stood
// there. Whoever finds kept false leaves the path as it is.
struct SetAside {
  bool kept = true;
  std::string note;
};
SetAside setAside(const std::string& system_path);
// The same for a path already resolved through the board root; the note names label, or
// host_path when label is empty.
SetAside setAsideAt(const std::string& host_path, const std::string& label = "");
// The name template (for mkstemp or mkdtemp) of a temporary beside host_path, and whether a
// folder entry is such a temporary of the entry called name.
std::string temporaryTemplate(const std::string& host_path);
bool isTemporaryOf(const std::string& entry, const std::string& name);

int open(const char* pathname, int flags, mode_t mode = 0);
inline int open(const std::string& pathname, int flags, mode_t mode = 0) {
  return open(pathname.c_str(), flags, mode);
}
int close(int fd);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
int ioctl(int fd, unsigned long request, void* arg);
inline int ioctl(int fd, unsigned long request, unsigned long arg) {
  return ioctl(fd, request, reinterpret_cast<void*>(arg));
}
int fcntl(int fd, int cmd, long arg = 0);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t length);
int poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);
int socket(int domain, int type, int protocol);
int bind(int fd, const struct sockaddr* addr, socklen_t addrlen);
int setsockopt(int fd, int level, int optname, const void* optval, socklen_t optlen);

// The folder of the loaded library (or program) that holds address; "." when unknown.
std::string libraryFolder(const void* address);
// symbol from the plugin file in the folder of the library that holds anchor, found by path as an
// RPATH would find it. nullptr when the file or the symbol is missing, with error saying which
// ("<path> cannot be loaded: <why>" or "<path> has no <symbol>").
void* pluginSymbol(const void* anchor, const std::string& file, const char* symbol, std::string& error);

}  // namespace korva::hostio
