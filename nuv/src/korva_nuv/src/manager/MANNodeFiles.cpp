// The manager's file readers and writers: whole files by system path, edits of what they hold,
// several files put in place all or none, and the temporaries a kill left behind.
#include "MANNodeFiles.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <korva/hostio.hpp>

#include "MANNode.hpp"
#include "ManagerRules.hpp"
#include "korva_parameter.hpp"

namespace fs = std::filesystem;
using korva::hostio::path;

int korva_manager::readBoardFile(const std::string& system_path, std::string& text, std::string* reason) {
  return korva::hostio::readStartFile(system_path, korva::hostio::kYamlFileLimit, text, reason);
}

// False means absent or unreadable alike, and only the second is logged. takeSnapshot records
// false as an absent file, so it relies on cmdSaveConfig having refused unreadable files just
// before.
bool MANNode::readText(const std::string& system_path, std::string& text) {
  std::string reason;
  const int error = korva_manager::readBoardFile(system_path, text, &reason);
  // A FIFO, a folder or a failing disk in a file's place is told, and the step that needed it
  // goes without it: the manager starts all the same.
  if (error != 0 && error != ENOENT) log_manager->ROSERROR("Unable to read file " + reason);
  return error == 0;
}

bool MANNode::writeText(const std::string& system_path, const std::string& text) {
  try {
    KorvaCommon::writeFileAtomically(path(system_path), text);
    return true;
  } catch (const std::exception& e) {
    log_manager->ROSERROR(std::string("Could not write ") + system_path + ": " + e.what());
    // applySave compares this counter before and after a save to learn whether a file was left
    // unwritten, so a failure must be counted here as well as returned.
    ++failed_writes_;
    return false;
  }
}

std::string MANNode::firstLine(const std::string& system_path) {
  std::string text, reason;
  const int error = korva::hostio::readStartFile(system_path, korva::hostio::kSmallFileLimit, text, &reason);
  if (error == ENOENT) std::cerr << "Unable to open file: " << system_path << std::endl;
  else if (error != 0) std::cerr << "Unable to read file " << reason << std::endl;
  // Without a newline, find gives npos and the whole text is returned.
  return text.substr(0, text.find('\n'));
}

// True means old_text was found and the file now holds the edited text, even if nothing had to
// change; false covers an unread file, no match and a failed write.
bool MANNode::editFile(const std::string& file, const std::string& old_text, const std::string& new_text,
                       bool whole) {
  if (old_text.empty()) return false;
  std::string text;
  if (!readText(file, text)) return false;
  int count = 0;
  const std::string edited = whole ? korva_manager::replaceWhole(text, old_text, new_text, &count)
                                   : korva_manager::replaceAll(text, old_text, new_text, &count);
  if (count == 0) return false;
  // Replacing a value by itself counts as a match but spares the write.
  if (edited == text) return true;
  if (!writeText(file, edited)) return false;
  log_manager->ROSINFO("Edited " + file + ": " + old_text + " -> " + new_text);
  return true;
}

// Addresses and CIDR suffixes are replaced only where they stand whole.
bool MANNode::cmdReplaceIp(const std::string& old_text, const std::string& new_text, const std::string& file) {
  return editFile(file, old_text, new_text, true);
}

bool MANNode::cmdReplaceIPMask(const std::string& old_text, const std::string& new_text, const std::string& file) {
  return editFile(file, old_text, new_text, true);
}

bool MANNode::cmdReplaceTag(const std::string& old_text, const std::string& new_text, const std::string& file) {
  return editFile(file, old_text, new_text, false);
}

bool MANNode::replaceFirstHeld(const std::vector<std::string>& candidates, const std::string& new_text,
                               const std::string& file) {
  std::string text;
  if (const int error = korva_manager::readBoardFile(file, text)) return error == ENOENT;
  auto holds = [&text](const std::string& value) {
    int count = 0;
    // The value is replaced by itself and the result dropped: only the count of whole matches
    // matters.
    korva_manager::replaceWhole(text, value, value, &count);
    return count > 0;
  };
  for (const auto& old_text : candidates) {
    if (old_text.empty() || !holds(old_text)) continue;
    // A failed write does not change the result here; it shows in failed_writes_.
    if (old_text != new_text) cmdReplaceIp(old_text, new_text, file);
    return true;
  }
  // With no candidate found, this is false only when the file sets addresses on its address lines
  // and new_text is nowhere in it.
  return holds(new_text) || korva_manager::addressesOnAddressLines(text).empty();
}

namespace korva_manager {

// *problem must be empty on entry: the steps below take any text in it as a failure, skip the
// writing and drop the temporary.
std::optional<Staged> stageBeside(const std::string& host_path, const std::string& text, const std::string& label,
                                  std::string* problem) {
  Staged staged;
  std::error_code ec;  // a file not there yet is no link
  staged.target = host_path;
  // The link is followed first, so that the later rename replaces the file it leads to and not the
  // link itself.
  if (fs::is_symlink(host_path, ec)) staged.target = fs::weakly_canonical(host_path, ec).string();
  else ec.clear();
  if (ec) {
    *problem = "Unable to follow the link " + label + ": " + ec.message();
    return std::nullopt;
  }
  staged.temporary = korva::hostio::temporaryTemplate(staged.target);
  // mkstemp fills in the template in place, so staged.temporary holds the real name from here on.
  const int fd = ::mkstemp(staged.temporary.data());
  if (fd < 0) {
    *problem = "Unable to create a temporary file beside " + label + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // existed later decides between an exchange and a plain rename. mkstemp creates the file with
  // mode 0600, so the mode must be set explicitly.
  staged.existed = ::stat(staged.target.c_str(), &st) == 0;
  ::fchmod(fd, staged.existed ? (st.st_mode & 07777) : 0644);
  // A write may take only part: of 5000 bytes with 4096 taken, the next round asks for the
  // remaining 904.
  for (size_t done = 0; problem->empty() && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) *problem = "Unable to write " + label + ": " + std::strerror(n < 0 ? errno : ENOSPC);
    else done += static_cast<size_t>(n);
  }
  // Synced before any rename, so that a power cut cannot leave the final name on content that
  // never reached the disk.
  if (problem->empty() && ::fsync(fd) != 0) *problem = "Unable to sync " + label + ": " + std::strerror(errno);
  if (::close(fd) != 0 && problem->empty()) *problem = "Unable to close " + label + ": " + std::strerror(errno);
  if (!problem->empty()) {
    ::unlink(staged.temporary.c_str());
    return std::nullopt;
  }
  return staged;
}

// No temporary is unlinked here: after success those of existing files hold the former content,
// and their removal is left to the caller.
std::string putInPlace(const std::vector<Staged>& staged) {
  size_t done = 0;
  std::string problem;
  for (; done < staged.size(); ++done) {
    const Staged& one = staged[done];
    // RENAME_NOREPLACE makes a file that appeared since staging an error instead of overwriting
    // it.
    const int moved = one.existed ? ::renameat2(AT_FDCWD, one.temporary.c_str(), AT_FDCWD, one.target.c_str(),
                                                RENAME_EXCHANGE)
                                  : ::renameat2(AT_FDCWD, one.temporary.c_str(), AT_FDCWD, one.target.c_str(),
                                                RENAME_NOREPLACE);
    if (moved != 0) {
      problem = "Unable to put " + one.target + " in place: " + std::strerror(errno);
      break;
    }
  }
  if (problem.empty()) {
    // The renames themselves last through a power cut only once the folder is synced; a folder
    // that cannot be opened is passed over.
    for (const auto& one : staged) {
      const int dir = ::open(fs::path(one.target).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    }
    return problem;
  }
  // done is the index of the file that failed, so undoing starts just before it: if the third of
  // three fails, done is 2 and files 1 and 0 are put back.
  while (done-- > 0) {
    const Staged& one = staged[done];
    // A second exchange reverses the first.
    if (one.existed) ::renameat2(AT_FDCWD, one.temporary.c_str(), AT_FDCWD, one.target.c_str(), RENAME_EXCHANGE);
    else ::unlink(one.target.c_str());
  }
  return problem;
}

}  // namespace korva_manager

void MANNode::removeStaleTemporaries() {
  const std::string files[] = {launch_config_path, save_journal_path, undo_journal_path, hardware_path, hardware_copy_path,
                               disk_step_path,     motd_path,         usb0_path,       usb_script_path,
                               usb_network_path,   fastdds_path,      env_humble_path, env_jazzy_path,
                               ntp_conf_path,      ntp_conf_path + ".bak", ntp_conf_path + ".tmp", fstab_path};
  for (const auto& file : files) KorvaCommon::removeStaleParamTemporaries(path(file));
  // A parameter reset cut short leaves its copy of the device folder beside it.
  const std::string current = path("/opt/korva/config/current/");
  std::error_code ec;
  // ec ends the walk, and a missing folder skips it; type_ec concerns one entry, so a copy that
  // cannot be removed does not stop the rest.
  for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (korva::hostio::isTemporaryOf(it->path().filename().string(), device_type) && it->is_directory(type_ec)) {
      fs::remove_all(it->path(), type_ec);
    }
  }
}
