// The board's files and tools: identity and shared launch configuration, network, time and
// middleware settings, SD-card expansion and swap. All of it runs with board_lock held.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <tuple>
#include <variant>

#include <korva/hostio.hpp>

#include "MANNode.hpp"
#include "ManagerRules.hpp"
#include "korva_identity.hpp"
#include "korva_parameter.hpp"

namespace fs = std::filesystem;
using korva::hostio::path;

// ---------------------------------------------------------------------------------------------
// Files

bool MANNode::readText(const std::string& system_path, std::string& text) {
  std::ifstream in(path(system_path), std::ios::binary);
  if (!in.is_open()) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool MANNode::writeText(const std::string& system_path, const std::string& text) {
  try {
    KorvaCommon::writeFileAtomically(path(system_path), text);
    return true;
  } catch (const std::exception& e) {
    log_manager->ROSERROR(std::string("Could not write ") + system_path + ": " + e.what());
    ++failed_writes_;
    return false;
  }
}

std::string MANNode::firstLine(const std::string& system_path) {
  std::string text, reason;
  const int error = korva::hostio::readStartFile(system_path, korva::hostio::kSmallFileLimit, text, &reason);
  if (error == ENOENT) std::cerr << "Unable to open file: " << system_path << std::endl;
  else if (error != 0) std::cerr << "Unable to read file " << reason << std::endl;
  return text.substr(0, text.find('\n'));
}

bool MANNode::editFile(const std::string& file, const std::string& old_text, const std::string& new_text,
                       bool whole) {
  if (old_text.empty()) return false;
  std::string text;
  if (!readText(file, text)) return false;
  int count = 0;
  const std::string edited = whole ? korva_manager::replaceWhole(text, old_text, new_text, &count)
                                   : korva_manager::replaceAll(text, old_text, new_text, &count);
  if (count == 0) return false;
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
  std::error_code ec;
  if (!readText(file, text)) return !fs::exists(path(file), ec);
  auto holds = [&text](const std::string& value) {
    int count = 0;
    korva_manager::replaceWhole(text, value, value, &count);
    return count > 0;
  };
  for (const auto& old_text : candidates) {
    if (old_text.empty() || !holds(old_text)) continue;
    if (old_text != new_text) cmdReplaceIp(old_text, new_text, file);
    return true;
  }
  return holds(new_text) || korva_manager::addressesOnAddressLines(text).empty();
}

namespace {
// value first, once, among what the files may hold.
void heldNow(std::vector<std::string>& held, const std::string& value) {
  held.erase(std::remove(held.begin(), held.end(), value), held.end());
  held.insert(held.begin(), value);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity and shared launch configuration

namespace {

struct Staged {
  std::string target;     // the file itself (where a link leads)
  std::string temporary;  // beside it: the new content, then what it replaced
  bool existed = false;
};

// text written whole and synced beside the file, with the file's mode (0644 for a new one);
// nothing, and *problem, when it cannot be.
std::optional<Staged> stageBeside(const std::string& host_path, const std::string& text, const std::string& label,
                                  std::string* problem) {
  Staged staged;
  std::error_code ec;  // a file not there yet is no link
  staged.target = host_path;
  if (fs::is_symlink(host_path, ec)) staged.target = fs::weakly_canonical(host_path, ec).string();
  else ec.clear();
  if (ec) {
    *problem = "Unable to follow the link " + label + ": " + ec.message();
    return std::nullopt;
  }
  staged.temporary = korva::hostio::temporaryTemplate(staged.target);
  const int fd = ::mkstemp(staged.temporary.data());
  if (fd < 0) {
    *problem = "Unable to create a temporary file beside " + label + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  staged.existed = ::stat(staged.target.c_str(), &st) == 0;
  ::fchmod(fd, staged.existed ? (st.st_mode & 07777) : 0644);
  for (size_t done = 0; problem->empty() && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) *problem = "Unable to write " + label + ": " + std::strerror(n < 0 ? errno : ENOSPC);
    else done += static_cast<size_t>(n);
  }
  if (problem->empty() && ::fsync(fd) != 0) *problem = "Unable to sync " + label + ": " + std::strerror(errno);
  if (::close(fd) != 0 && problem->empty()) *problem = "Unable to close " + label + ": " + std::strerror(errno);
  if (!problem->empty()) {
    ::unlink(staged.temporary.c_str());
    return std::nullopt;
  }
  return staged;
}

// Every staged file in place, or none: an existing file is exchanged with its new content (the
// temporary keeps what it held, to be put back), a new one renamed into place. The problem,
// or "" when all are in place.
std::string putInPlace(const std::vector<Staged>& staged) {
  size_t done = 0;
  std::string problem;
  for (; done < staged.size(); ++done) {
    const Staged& one = staged[done];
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
    for (const auto& one : staged) {
      const int dir = ::open(fs::path(one.target).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    }
    return problem;
  }
  while (done-- > 0) {
    const Staged& one = staged[done];
    if (one.existed) ::renameat2(AT_FDCWD, one.temporary.c_str(), AT_FDCWD, one.target.c_str(), RENAME_EXCHANGE);
    else ::unlink(one.target.c_str());
  }
  return problem;
}

}  // namespace

bool MANNode::cmdSetWizard(const std::string& serial, const std::string& type) {
  if (!korva_manager::isSerialText(serial)) {
    log_manager->ROSERROR("Wizard refused: the serial number holds a line break");
    return false;
  }
  if (!korva_manager::isDeviceWord(type)) {
    log_manager->ROSERROR("Wizard refused: the device type '" + type + "' is not a word of letters and digits");
    return false;
  }
  // Every program reads the type in lower case and builds its ROS 2 names from it and the name
  // space: a type that makes one of them invalid would keep the board from starting.
  std::string lower = type;
  KorvaCommon::KorvaSystemInterface("SDCARD").toLowerCase(lower);
  std::string stored = name_space;
  const YAML::Node settings = launch_config.IsMap() ? launch_config["node"] : YAML::Node();
  if (settings.IsMap() && settings["name_space"] && settings["name_space"].IsScalar()) {
    stored = settings["name_space"].Scalar();
  }
  if (auto problem = KorvaCommon::nameSpaceProblem(KorvaCommon::defaultNameSpace(stored, lower, serial_number), lower)) {
    log_manager->ROSERROR("Wizard refused: the device type '" + type + "' with the name space '" + stored + "': " +
                          *problem);
    return false;
  }
  const std::string text = serial + "\n" + type + "\n";
  // Both files or neither: each is written whole beside its name, then both are put in place.
  // The copy goes first, so the file the programs read changes last.
  std::vector<Staged> staged;
  std::string problem;
  for (const auto* file : {&hardware_copy_path, &hardware_path}) {
    auto one = stageBeside(path(*file), text, *file, &problem);
    if (!one) break;
    staged.push_back(*one);
  }
  if (problem.empty()) problem = putInPlace(staged);
  for (const auto& one : staged) ::unlink(one.temporary.c_str());  // what was replaced, or an unused copy
  if (!problem.empty()) {
    log_manager->ROSERROR("Wizard not written: " + problem + "; the identity files are as they were");
    return false;
  }
  return true;
}

void MANNode::loadManagerConfig() {
  const YAML::Node& tree = launch_config;
  const YAML::Node settings = tree.IsMap() ? tree["node"] : YAML::Node();
  auto text = [&](const char* key, std::string& into) {
    try {
      if (settings.IsMap() && settings[key] && settings[key].IsScalar()) {
        into = settings[key].as<std::string>();
        return;
      }
    } catch (const std::exception&) {
    }
    into.clear();
    const std::string line = std::string("Launch configuration ") + launch_config_path + ": no text key node." +
                             key + ", taken as empty";
    std::cout << line << std::endl;
    log_manager->ROSWARN(line);
  };
  try {
    mode = settings["mode"].as<int>();
  } catch (const std::exception&) {
    const std::string line = "Launch configuration " + launch_config_path + ": no integer key node.mode, taken as 0";
    std::cout << line << std::endl;
    log_manager->ROSWARN(line);
    mode = 0;
  }
  text("ros2_dds_mode", ros2_dds_mode);
  text("ros2_domain_id", ros2_domain_id);
  text("device_ip", device_ip);
  text("device_ip_mask", device_ip_mask);
  text("device_ip_gateway", device_ip_gateway);
  text("ros2_distro", ros2_distro);
  text("time_sync_mode", time_sync_mode);
  text("usb_protocol", usb_protocol);
}

korva_manager::SaveValues MANNode::storedValues() const {
  return {device_ip, device_ip_mask, device_ip_gateway, "", frame_id, name_space, ros2_domain_id, ros2_dds_mode,
          ros2_distro, time_sync_mode};
}

YAML::Node MANNode::managerConfigTree(const korva_manager::SaveValues& v) const {
  YAML::Node tree = YAML::Clone(launch_config);
  YAML::Node settings = tree["node"];
  settings["device_ip"] = v.ip;
  settings["device_ip_mask"] = v.mask;
  settings["device_ip_gateway"] = v.gateway;
  settings["name_space"] = v.name_space;
  settings["frame_id"] = v.frame_id;
  settings["ros2_dds_mode"] = v.dds_mode;
  settings["ros2_domain_id"] = v.domain_id;
  settings["ros2_distro"] = v.distro;
  settings["time_sync_mode"] = v.time_sync;
  settings["usb_protocol"] = usb_protocol;
  return tree;
}

bool MANNode::writeManagerConfig(const YAML::Node& tree) {
  try {
    KorvaCommon::writeParamFileAtomically(path(launch_config_path), tree);
  } catch (const std::exception& e) {
    std::cout << "Could not save YAML config" << std::endl;
    log_manager->ROSERROR("Could not save " + launch_config_path + ": " + e.what());
    return false;
  }
  launch_config = tree;
  return true;
}

bool MANNode::saveManagerConfig() { return writeManagerConfig(managerConfigTree(storedValues())); }

namespace {
YAML::Node sequence(const std::vector<std::string>& items) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& item : items) list.push_back(item);
  return list;
}

// The keys of a save in its journal, in the order of SaveValues.
constexpr const char* kSaveKeys[] = {"network_ip",     "network_ip_mask", "network_ip_gateway", "network_ip_ntp_server",
                                     "ros_frame_id",   "ros_name_space",  "ros2_domain_id",     "dds_mode",
                                     "ros2_distro",    "time_sync_mode"};

std::vector<std::string*> fields(korva_manager::SaveValues& v) {
  return {&v.ip, &v.mask, &v.gateway, &v.ntp_server, &v.frame_id, &v.name_space, &v.domain_id, &v.dds_mode,
          &v.distro, &v.time_sync};
}

using FileContents = std::vector<std::pair<std::string, std::optional<std::string>>>;  // system path, content (none: absent)

// A journal as cmdSaveConfig writes it: the save, and what every file it may touch held before.
struct Journal {
  korva_manager::SaveValues save;
  std::string distro_in_effect;
  std::vector<std::string> ip_in_files, mask_in_files;
  std::optional<FileContents> before;  // none in journals of earlier versions
};

YAML::Node journalTree(korva_manager::SaveValues values, const std::string& distro_in_effect,
                       const std::vector<std::string>& ip_in_files, const std::vector<std::string>& mask_in_files,
                       const FileContents& before) {
  YAML::Node journal;
  YAML::Node save = journal["save"];
  const auto from = fields(values);
  for (size_t i = 0; i < from.size(); ++i) save[kSaveKeys[i]] = *from[i];
  journal["distro_in_effect"] = distro_in_effect;
  journal["ip_in_files"] = sequence(ip_in_files);
  journal["mask_in_files"] = sequence(mask_in_files);
  YAML::Node files = journal["before"];
  for (const auto& [file, held] : before) {
    // Bytes as they were, whatever they are; absent as null.
    if (held) files[file] = YAML::Binary(reinterpret_cast<const unsigned char*>(held->data()), held->size());
    else files[file] = YAML::Node(YAML::NodeType::Null);
  }
  return journal;
}

// No save writes a journal larger than a start-up YAML file may be (cmdSaveConfig refuses one
// that would be): the shared reader leaves a larger file unread, since parsing it would take
// seconds and the memory of many copies.
constexpr std::size_t kJournalLimit = korva::hostio::kYamlFileLimit;

// The files whose address lines say where the interface's address stands.
const std::string* const kAddressFiles[] = {&MANNode::usb0_path, &MANNode::usb_script_path,
                                            &MANNode::usb_network_path, &MANNode::fastdds_path};

// The addresses that the network files among files set on their address lines.
std::vector<std::string> addressesSetIn(const FileContents& files) {
  std::vector<std::string> found;
  for (const auto& [file, held] : files) {
    if (!held) continue;
    for (const auto* address_file : kAddressFiles) {
      if (file != *address_file) continue;
      const auto addresses = korva_manager::addressesOnAddressLines(*held);
      found.insert(found.end(), addresses.begin(), addresses.end());
    }
  }
  return found;
}

// The journal, or why it is not one whole journal of ours (too large, cut short, another
// layout, wrong types, values no save would have written, files a save does not touch).
std::variant<Journal, std::string> readJournal(const std::string& file, const std::vector<std::string>& save_files) {
  try {
    const YAML::Node tree = KorvaCommon::loadYamlFile(file);
    auto text = [](const YAML::Node& value) { return value && value.IsScalar(); };
    if (!tree.IsMap() || !tree["save"] || !tree["save"].IsMap()) return std::string("no map 'save'");
    Journal journal;
    const YAML::Node save = tree["save"];
    const auto into = fields(journal.save);
    for (size_t i = 0; i < into.size(); ++i) {
      const YAML::Node value = save[kSaveKeys[i]];
      if (!text(value)) return std::string("save.") + kSaveKeys[i] + " is not a text";
      *into[i] = value.Scalar();
    }
    if (!text(tree["distro_in_effect"])) return std::string("distro_in_effect is not a text");
    journal.distro_in_effect = tree["distro_in_effect"].Scalar();
    // What the network files may hold is searched for and replaced in them: addresses only.
    for (auto [key, list, kind] :
         {std::tuple<const char*, std::vector<std::string>*, bool (*)(const std::string&)>{
              "ip_in_files", &journal.ip_in_files, korva_manager::isIPv4},
          {"mask_in_files", &journal.mask_in_files, korva_manager::isNetmask}}) {
      const YAML::Node items = tree[key];
      if (!items || !items.IsSequence()) return std::string(key) + " is not a list";
      for (const auto& item : items) {
        if (!text(item)) return std::string(key) + " holds something that is not a text";
        if (!kind(item.Scalar())) return std::string(key) + " holds '" + item.Scalar() + "', not an address";
        list->push_back(item.Scalar());
      }
    }
    if (const YAML::Node files = tree["before"]) {
      if (!files.IsMap()) return std::string("before is not a map");
      FileContents before;
      for (const auto& entry : files) {
        const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : "";
        if (std::find(save_files.begin(), save_files.end(), name) == save_files.end()) {
          return "before names '" + name + "', not a file of a save";
        }
        if (entry.second.IsNull()) {
          before.emplace_back(name, std::nullopt);
          continue;
        }
        if (!text(entry.second)) return "before." + name + " is not a text";
        auto bytes = korva_manager::decodeBase64(entry.second.Scalar());
        if (!bytes) return "before." + name + " is not base64";
        before.emplace_back(name, std::move(*bytes));
      }
      journal.before = std::move(before);
    }
    // An address looked for in the files must be one a network file sets on its address line
    // (as it stood before the save): any other, the gateway's say, would be replaced where it
    // stands. Journals of earlier versions are checked against the files as they are.
    FileContents address_files;
    if (journal.before) {
      address_files = *journal.before;
    } else {
      for (const auto* name : kAddressFiles) {
        std::string held;
        if (korva::hostio::readSmallFile(*name, kJournalLimit, held)) address_files.emplace_back(*name, held);
      }
    }
    const auto set = addressesSetIn(address_files);
    for (const auto& address : journal.ip_in_files) {
      if (std::find(set.begin(), set.end(), address) == set.end()) {
        return "ip_in_files holds '" + address + "', which no network file sets on its address line";
      }
    }
    return journal;
  } catch (const std::exception& e) {
    return std::string("unreadable: ") + e.what();
  }
}

struct Restored {
  std::vector<std::string> errors;  // one line per file that could not be put back
  bool ntp_changed = false;
};

// Every file back to what it held (absent ones removed); a file that holds it already is left.
Restored restoreFiles(const FileContents& files, const std::string& ntp_conf) {
  Restored result;
  for (const auto& [file, held] : files) {
    std::string now;
    // Only a file that is not there counts as absent: one that cannot be read is put back too.
    const int error = korva::hostio::readStartFile(file, kJournalLimit, now, nullptr);
    if (held ? (error == 0 && now == *held) : error == ENOENT) continue;
    if (file == ntp_conf) result.ntp_changed = true;
    try {
      if (held) {
        KorvaCommon::writeFileAtomically(path(file), *held);
      } else {
        std::error_code ec;
        fs::remove(path(file), ec);
        if (ec) throw std::runtime_error(ec.message());
      }
    } catch (const std::exception& e) {
      result.errors.push_back("Could not put back " + file + ": " + e.what());
    }
  }
  return result;
}

struct UndoOutcome {
  std::vector<std::pair<bool, std::string>> lines;  // (error, line)
  bool ntp_changed = false;
  bool finished = true;  // false: the undo journal is still there, its files not all put back
};

// The undo journal of a failed save carried out: every file it names back to what it held
// before that save, and the journal removed. done_line says so when it is done.
UndoOutcome undoFailedSave(const std::string& config_dir, const std::string& done_line) {
  UndoOutcome outcome;
  const std::string& journal_path = MANNode::undo_journal_path;
  std::error_code ec;
  if (!fs::exists(path(journal_path), ec)) return outcome;
  auto read = readJournal(path(journal_path), MANNode::saveFilesFor(config_dir));
  const Journal* journal = std::get_if<Journal>(&read);
  if (journal == nullptr || !journal->before) {
    // Never carried out, now or later: it no longer stands in the way.
    const std::string why = journal == nullptr ? std::get<std::string>(read) : "it holds no former files";
    outcome.lines.emplace_back(true, "Undo journal " + journal_path + " not replayed (" + why +
                                         "): " + korva::hostio::setAside(journal_path).note);
    return outcome;
  }
  const Restored restored = restoreFiles(*journal->before, MANNode::ntp_conf_path);
  outcome.ntp_changed = restored.ntp_changed;
  for (const auto& line : restored.errors) outcome.lines.emplace_back(true, line);
  if (!restored.errors.empty()) {
    outcome.lines.emplace_back(true, "A save that failed is still not undone whole: tried again before the next "
                                     "change and at the next start");
    outcome.finished = false;
    return outcome;
  }
  fs::remove(path(journal_path), ec);
  outcome.lines.emplace_back(false, done_line);
  return outcome;
}

}  // namespace

korva_manager::PendingUndo::PendingUndo(const std::string& config_dir) {
  auto outcome = undoFailedSave(config_dir, "A save that failed could not be undone before this start: undone now");
  undo_lines_ = std::move(outcome.lines);
  undo_changed_ntp_ = outcome.ntp_changed;
}

bool MANNode::finishPendingUndo() {
  std::error_code ec;
  if (!fs::exists(path(undo_journal_path), ec)) return true;
  const auto outcome = undoFailedSave(config_root_, "A save that failed is undone now, before the next change");
  for (const auto& [error, line] : outcome.lines) {
    if (error) log_manager->ROSERROR(line);
    else log_manager->ROSWARN(line);
  }
  if (outcome.ntp_changed) restartService("ntp");
  if (outcome.finished) reloadStoredSettings();
  return outcome.finished;
}

void MANNode::reloadStoredSettings() {
  try {
    launch_config = KorvaCommon::loadYamlFile(path(launch_config_path));
  } catch (const std::exception& e) {
    log_manager->ROSERROR("Could not read " + launch_config_path + " again: " + e.what());
    return;
  }
  loadManagerConfig();
  const YAML::Node settings = launch_config.IsMap() ? launch_config["node"] : YAML::Node();
  if (settings.IsMap() && settings["name_space"] && settings["name_space"].IsScalar()) {
    name_space = KorvaCommon::defaultNameSpace(settings["name_space"].Scalar(), device_type, serial_number);
  }
  if (settings.IsMap() && settings["frame_id"] && settings["frame_id"].IsScalar()) {
    frame_id = settings["frame_id"].Scalar();
  }
  // The files hold what they held before the failed save: what is in effect, or what the
  // launch configuration now records.
  for (const auto& [value, list, kind] :
       {std::tuple<const std::string&, std::vector<std::string>&, bool (*)(const std::string&)>{
            device_ip, ip_in_files, korva_manager::isIPv4},
        {device_ip_mask, mask_in_files, korva_manager::isNetmask}}) {
    if (kind(value) && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
  }
}

std::optional<std::string> MANNode::saveProblem(const korva_manager::SaveValues& v) const {
  if (auto problem = korva_manager::valueProblem(v)) return problem;
  if (auto problem = KorvaCommon::nameSpaceProblem(
          KorvaCommon::defaultNameSpace(v.name_space, device_type, serial_number), device_type)) {
    return "ros_name_space '" + v.name_space + "': " + *problem;
  }
  if (!korva_manager::isNameToken(v.frame_id)) return "ros_frame_id '" + v.frame_id + "' is not a ROS 2 name";
  return std::nullopt;
}

std::vector<std::string> MANNode::saveFilesFor(const std::string& config_dir) {
  return {config_dir + "manager/launch_config_manager.yaml",
          usb0_path,
          usb_script_path,
          usb_network_path,
          fastdds_path,
          env_humble_path,
          env_jazzy_path,
          ntp_conf_path,
          ntp_conf_path + ".bak",
          ntp_conf_path + ".tmp"};
}

std::vector<std::string> MANNode::saveFiles() const { return saveFilesFor(config_root_); }

MANNode::SaveSnapshot MANNode::takeSnapshot() {
  SaveSnapshot snapshot;
  snapshot.stored = storedValues();
  snapshot.usb_protocol = usb_protocol;
  snapshot.launch = YAML::Clone(launch_config);
  snapshot.ip_in_files = ip_in_files;
  snapshot.mask_in_files = mask_in_files;
  snapshot.gateway_in_effect = current_ip_gateway;
  for (const auto& file : saveFiles()) {
    std::string text;
    std::optional<std::string> held;
    if (readText(file, text)) held = std::move(text);
    snapshot.files.emplace_back(file, std::move(held));
  }
  return snapshot;
}

bool MANNode::restoreSnapshot(const SaveSnapshot& snapshot) {
  const Restored restored = restoreFiles(snapshot.files, ntp_conf_path);
  for (const auto& line : restored.errors) log_manager->ROSERROR(line);
  launch_config = snapshot.launch;
  const auto& v = snapshot.stored;
  device_ip = v.ip;
  device_ip_mask = v.mask;
  device_ip_gateway = v.gateway;
  name_space = v.name_space;
  frame_id = v.frame_id;
  ros2_domain_id = v.domain_id;
  ros2_dds_mode = v.dds_mode;
  ros2_distro = v.distro;
  time_sync_mode = v.time_sync;
  usb_protocol = snapshot.usb_protocol;
  ip_in_files = snapshot.ip_in_files;
  mask_in_files = snapshot.mask_in_files;
  // What the save changed at once goes back too.
  if (korva_manager::isIPv4(snapshot.gateway_in_effect)) cmdSetIPGateway(snapshot.gateway_in_effect);
  if (restored.ntp_changed) restartService("ntp");
  return restored.errors.empty();
}

// The board files of a save are written one after the other over seconds. The journal, written
// before anything else, holds the save and the bytes every file it may touch held before it:
// a start after a kill at any point brings every file to this save (finishInterruptedSave).
//
// A save that cannot write one of its files is undone: every file it wrote gets its former
// content back, the route and the NTP daemon what they had, and the journal goes. Its journal
// becomes the undo's first, so that an undo cut short, or one that cannot be written whole now,
// is finished at the next start. FAILED always means the board is as it was, then too.
bool MANNode::cmdSaveConfig(const korva_manager::SaveValues& v) {
  // An undo still pending would put this save's files back at the next start.
  if (!finishPendingUndo()) {
    log_manager->ROSERROR("Save refused: a save that failed is not undone yet (errors above)");
    return false;
  }
  const SaveSnapshot before = takeSnapshot();
  const std::string journal_file = path(save_journal_path);
  // Only what a file sets on its address line is journaled to be looked for: the replay takes
  // no other (an address written since, or one the files never held).
  const auto set = addressesSetIn(before.files);
  std::vector<std::string> ip_held;
  for (const auto& ip : ip_in_files) {
    if (std::find(set.begin(), set.end(), ip) != set.end()) ip_held.push_back(ip);
  }
  const std::string journal =
      KorvaCommon::emitParamTree(journalTree(v, current_distro, ip_held, mask_in_files, before.files));
  if (journal.size() > kJournalLimit) {
    log_manager->ROSERROR("Save refused: the board files it may change take " + std::to_string(journal.size()) +
                          " bytes in its journal, more than " + std::to_string(kJournalLimit));
    return false;
  }
  try {
    KorvaCommon::writeFileAtomically(journal_file, journal);
  } catch (const std::exception& e) {
    std::cout << "Could not save YAML config" << std::endl;
    log_manager->ROSERROR("Could not write " + save_journal_path + ": " + e.what());
    return false;
  }
  std::error_code ec;
  if (!writeManagerConfig(managerConfigTree(v))) {
    fs::remove(journal_file, ec);
    return false;
  }
  name_space = v.name_space;
  frame_id = v.frame_id;
  bool ntp_refused = false;
  const bool written = applySave(v, &ntp_refused) && !ntp_refused;
  if (written) {
    readSystemValues();
    fs::remove(journal_file, ec);
    return true;
  }
  log_manager->ROSERROR(std::string(ntp_refused ? "Save refused: the NTP daemon rejects the new configuration"
                                                : "Save not written whole") +
                        ": the board files go back to what they held");
  const std::string undo_file = path(undo_journal_path);
  fs::rename(journal_file, undo_file, ec);
  if (ec) log_manager->ROSERROR("Could not keep the journal for the undo: " + ec.message());
  if (restoreSnapshot(before)) {
    fs::remove(undo_file, ec);
    fs::remove(journal_file, ec);
  } else {
    log_manager->ROSERROR("Save could not be undone either: the undo is finished at the next start");
  }
  readSystemValues();
  return false;
}

bool MANNode::applySave(const korva_manager::SaveValues& v, bool* ntp_refused) {
  const int failed_before = failed_writes_;
  ntp_refused_ = false;
  addresses_must_be_found_ = true;
  writeSystemValues(v.ip, v.mask, v.gateway, v.ntp_server, v.domain_id, v.dds_mode, v.distro, v.time_sync);
  addresses_must_be_found_ = false;
  if (ntp_refused != nullptr) *ntp_refused = ntp_refused_;
  return failed_writes_ == failed_before;
}

bool MANNode::discardPendingSave() {
  const std::string journal_file = path(save_journal_path);
  std::error_code ec;
  if (!fs::exists(journal_file, ec)) return true;
  if (fs::remove(journal_file, ec) && !ec) {
    log_manager->ROSWARN("Pending save " + save_journal_path + " discarded by the factory reset");
    return true;
  }
  log_manager->ROSERROR("Could not remove the pending save " + save_journal_path + ": " + ec.message());
  return false;
}

void MANNode::finishInterruptedSave() {
  const std::string journal_file = path(save_journal_path);
  std::error_code ec;
  if (!fs::exists(journal_file, ec)) return;
  auto read = readJournal(journal_file, saveFiles());
  std::optional<std::string> problem;
  if (auto* reason = std::get_if<std::string>(&read)) problem = *reason;
  else problem = saveProblem(std::get<Journal>(read).save);
  if (problem) {
    // Not a save this manager could have made: the board starts on the files it has, and the
    // journal is kept aside for whoever wants to look at it.
    log_manager->ROSERROR("Save journal " + save_journal_path + " not replayed (" + *problem + "): " +
                          korva::hostio::setAsideAt(journal_file, save_journal_path).note);
    return;
  }
  const Journal& journal = std::get<Journal>(read);
  const korva_manager::SaveValues& v = journal.save;
  log_manager->ROSWARN("A save was cut short: finishing it");
  if (!writeManagerConfig(managerConfigTree(v))) return;
  name_space = v.name_space;
  frame_id = v.frame_id;
  ip_in_files = journal.ip_in_files;
  mask_in_files = journal.mask_in_files;
  // A file that already holds the saved value is left as it is.
  if (korva_manager::isIPv4(v.ip)) heldNow(ip_in_files, v.ip);
  if (korva_manager::isNetmask(v.mask)) heldNow(mask_in_files, v.mask);
  current_distro = journal.distro_in_effect;
  bool ntp_refused = false;
  if (applySave(v, &ntp_refused) && !ntp_refused) {
    fs::remove(journal_file, ec);
    return;
  }
  // As a live save: all of it or none of it.
  log_manager->ROSERROR(std::string(ntp_refused ? "The save cut short cannot be finished: the NTP daemon rejects "
                                                  "its configuration"
                                                : "The save cut short cannot be finished whole") +
                        "; the board files go back to what they held before it");
  if (!journal.before) {
    log_manager->ROSERROR("Save journal " + save_journal_path + " holds no former files to go back to: " +
                          korva::hostio::setAsideAt(journal_file, save_journal_path).note);
    reloadStoredSettings();
    return;
  }
  const std::string undo_file = path(undo_journal_path);
  fs::rename(journal_file, undo_file, ec);
  if (ec) log_manager->ROSERROR("Could not keep the journal for the undo: " + ec.message());
  const Restored restored = restoreFiles(*journal.before, ntp_conf_path);
  for (const auto& line : restored.errors) log_manager->ROSERROR(line);
  if (restored.errors.empty()) {
    fs::remove(undo_file, ec);
    fs::remove(journal_file, ec);
  } else {
    log_manager->ROSERROR("Save could not be undone either: the undo is finished before the next change or at the "
                          "next start");
  }
  if (restored.ntp_changed) restartService("ntp");
  // This run's node keeps the name it started with; the programs take the former names at
  // their next start.
  reloadStoredSettings();
}

void MANNode::removeStaleTemporaries() {
  const std::string files[] = {launch_config_path, save_journal_path, undo_journal_path, hardware_path, hardware_copy_path,
                               disk_step_path,     motd_path,         usb0_path,       usb_script_path,
                               usb_network_path,   fastdds_path,      env_humble_path, env_jazzy_path,
                               ntp_conf_path,      ntp_conf_path + ".bak", ntp_conf_path + ".tmp", fstab_path};
  for (const auto& file : files) KorvaCommon::removeStaleParamTemporaries(path(file));
  // A parameter reset cut short leaves its copy of the device folder beside it.
  const std::string current = path("/opt/korva/config/current/");
  std::error_code ec;
  for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (korva::hostio::isTemporaryOf(it->path().filename().string(), device_type) && it->is_directory(type_ec)) {
      fs::remove_all(it->path(), type_ec);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading the values in effect

std::string MANNode::detectInterfaceMode() {
  const auto out = runTool({"ifconfig"}).output;
  const std::string name = out.find("eth0") != std::string::npos ? "eth0" : "br0";
  log_manager->ROSINFO("Network Interface: " + name);
  return name;
}

std::string MANNode::cmdGetCurrentIP() {
  log_manager->ROSINFO("Get current ip for : " + interface_name);
  std::string ip;
  if (interface_name == "eth0") {
    log_manager->ROSINFO("Command : ifconfig eth0");
    ip = korva_manager::fieldsOfLines(runTool({"ifconfig", "eth0"}).output, "inet ", 1);
  } else if (interface_name == "br0") {
    log_manager->ROSINFO("Command : ifconfig br0");
    ip = korva_manager::fieldsOfLines(runTool({"ifconfig", "br0"}).output, "netmask", 1, ':');
  }
  log_manager->ROSINFO("IP : " + ip);
  return ip;
}

std::string MANNode::cmdGetCurrentIPMask() {
  if (interface_name == "eth0") {
    return korva_manager::fieldsOfLines(runTool({"ifconfig", "eth0"}).output, "netmask", 3);
  }
  if (interface_name == "br0") {
    return korva_manager::fieldsOfLines(runTool({"ifconfig", "br0"}).output, "netmask", 3, ':');
  }
  return "";
}

std::string MANNode::cmdGetCurrentIPGateway() {
  return korva_manager::fieldsOfLines(runTool({"ip", "route"}).output, "default", 2);
}

std::string MANNode::cmdGetCurrentNTPServer() {
  std::string conf;
  std::optional<std::string> server;
  if (readText(ntp_conf_path, conf)) server = korva_manager::ntpServerOf(conf);
  if (!server) {
    std::cout << "No NTP server found in the configuration." << std::endl;
    log_manager->ROSINFO("NTP Server status : none , selecting default");
    return current_ip_gateway;
  }
  std::cout << "NTP server found: " << *server << std::endl;
  log_manager->ROSINFO("NTP Server status : " + *server);
  return *server;
}

void MANNode::getCurrentNetworkInformation() {
  current_ip = cmdGetCurrentIP();
  current_ip_mask = cmdGetCurrentIPMask();
  current_ip_gateway = cmdGetCurrentIPGateway();
  current_ntp_server = cmdGetCurrentNTPServer();
  log_manager->ROSINFO("Current NTP / PTP Server : " + current_ntp_server);
}

void MANNode::updateUserROS2DistroList() {
  distro_list.clear();
  std::error_code ec;
  const std::string folder = path(ros2_folder);
  if (!fs::is_directory(folder, ec)) {
    std::cerr << "Directory " << ros2_folder << " does not exist or is not a directory." << std::endl;
    return;
  }
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) distro_list += it->path().filename().string() + " ";
  }
  if (!distro_list.empty()) distro_list.pop_back();
  log_manager->ROSINFO("Supported ROS 2 distro(s): " + distro_list);
}

namespace {
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  std::string text = value != nullptr ? value : "";
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}
}  // namespace

std::string MANNode::cmdGetROSDomainID() { return environmentValue("ROS_DOMAIN_ID"); }
std::string MANNode::cmdGetROSDDSType() { return environmentValue("RMW_IMPLEMENTATION"); }

void MANNode::readSystemValues() {
  getCurrentNetworkInformation();
  updateUserROS2DistroList();
  current_dds_mode = cmdGetROSDDSType();
  current_domain_id = cmdGetROSDomainID();
  current_distro = ros2_distro;
  if (time_sync_mode.empty()) time_sync_mode = "NTP";
  current_time_sync_mode = time_sync_mode;
}

void MANNode::getSoftwareVersions() {
  swu_version = firstLine(swu_version_path);
  firmware_version = firstLine(firmware_version_path);
}

void MANNode::updateLoginBanner() { cmdReplaceTag("###", firmware_version, motd_path); }

// ---------------------------------------------------------------------------------------------
// Applying new values

void MANNode::writeSystemValues(const std::string& ip, const std::string& mask, const std::string& gateway,
                                const std::string& ntp_server, const std::string& domain_id,
                                const std::string& dds_mode, const std::string& distro,
                                const std::string& time_sync) {
  device_ip = ip;
  device_ip_mask = mask;
  device_ip_gateway = gateway;
  ros2_domain_id = domain_id;
  ros2_distro = distro;
  ros2_dds_mode = dds_mode;
  time_sync_mode = time_sync;

  cmdSetIp(ip);
  cmdSetIPMask(mask);
  cmdSetIPGateway(gateway);
  cmdSetIPNTPServer(ntp_server);
  cmdSetROSDomainID(domain_id);
  cmdSetROSDDSType(dds_mode);
}

void MANNode::cmdSetIp(const std::string& ip) {
  log_manager->ROSINFO("Ip change request, new ip: " + ip);
  if (!korva_manager::isIPv4(ip)) {
    log_manager->ROSERROR("Ip change refused: '" + ip + "' is not an IPv4 address");
    return;
  }
  for (const auto* file : {&usb0_path, &usb_script_path, &usb_network_path, &fastdds_path}) {
    if (!replaceFirstHeld(ip_in_files, ip, *file) && addresses_must_be_found_) {
      // Left as it is, the file would keep an address the save did not set, and the save
      // would still be answered as done.
      std::string looked_for;
      for (const auto& held : ip_in_files) looked_for += (looked_for.empty() ? "" : ", ") + held;
      log_manager->ROSERROR("Could not change " + *file + ": its address line holds none of the addresses it " +
                            "should (" + looked_for + ")");
      ++failed_writes_;
    }
    osMsSleep(500);
  }
  heldNow(ip_in_files, ip);
}

void MANNode::cmdSetIPMask(const std::string& mask) {
  log_manager->ROSINFO("Ip mask change request, new ip mask : " + mask);
  if (!korva_manager::isNetmask(mask)) {
    log_manager->ROSERROR("Ip mask change refused: '" + mask + "' is not a netmask");
    return;
  }
  replaceFirstHeld(mask_in_files, mask, usb0_path);
  replaceFirstHeld(mask_in_files, mask, usb_script_path);
  auto suffix = [](const std::string& m) { return "/" + std::to_string(korva_manager::convertMaskToCIDR(m)); };
  std::vector<std::string> old_suffixes;
  for (const auto& held : mask_in_files) {
    if (korva_manager::isNetmask(held)) old_suffixes.push_back(suffix(held));
  }
  const std::string new_suffix = suffix(mask);
  log_manager->ROSINFO("Ip mask old CIDR is : " + (old_suffixes.empty() ? suffix("") : old_suffixes.front()));
  log_manager->ROSINFO("Ip mask new CIDR is : " + new_suffix);
  replaceFirstHeld(old_suffixes, new_suffix, usb_network_path);
  heldNow(mask_in_files, mask);
}

void MANNode::cmdSetIPGateway(const std::string& gateway) {
  log_manager->ROSINFO("New Gateway IP : " + gateway);
  if (!korva_manager::isIPv4(gateway)) {
    log_manager->ROSERROR("Gateway change refused: '" + gateway + "' is not an IPv4 address");
    return;
  }
  runTool({"ip", "route", "delete", "default"});
  runTool({"ip", "route", "add", "default", "via", gateway});
}

bool MANNode::cmdSetIPNTPServer(const std::string& server_text) {
  const auto b = server_text.find_first_not_of(" \t\r\n");
  const std::string server =
      b == std::string::npos ? "" : server_text.substr(b, server_text.find_last_not_of(" \t\r\n") - b + 1);
  if (!korva_manager::isNtpServer(server)) {
    log_manager->ROSERROR("NTP server refused: '" + server + "' is not an address or host name");
    return false;
  }
  std::string conf;
  if (!readText(ntp_conf_path, conf)) {
    std::cerr << "Error: Could not open " << ntp_conf_path << " for reading." << std::endl;
    return false;
  }
  const std::string candidate = korva_manager::ntpCandidate(conf, server);
  // The file in use already says this: nothing to check, write or restart.
  if (candidate == conf) return true;
  if (!writeText(ntp_conf_path + ".bak", conf)) return false;
  const std::string tmp = ntp_conf_path + ".tmp";
  try {
    KorvaCommon::writeFileAtomically(path(tmp), candidate);
  } catch (const std::exception&) {
    std::cerr << "Error: Could not open " << tmp << " for writing." << std::endl;
    return false;
  }
  // Debian's ntpd (ntpsec) does not end by itself, with -n or without: it reads the file, then
  // runs as the daemon. The time limit ends the check, and the output decides: its
  // configuration errors come on standard error, as "CONFIG: ... syntax error". It runs beside
  // the board's own daemon, so it may neither set the clock nor take the NTP port.
  const auto check = runTool({"ntpd", "-n", "-c", path(tmp)}, "", ntp_check_limit, korva_manager::Isolation::Sandboxed);
  if (check.status == 127 || check.status < 0 || check.output.find("error") != std::string::npos ||
      korva_manager::ntpConfigError(check.errors)) {
    std::cerr << "Error: New NTP configuration is invalid. Changes not applied." << std::endl;
    ntp_refused_ = true;
    return false;
  }
  // Written in place of a move so the file keeps its mode and owner.
  if (!writeText(ntp_conf_path, candidate)) return false;
  std::error_code ec;
  fs::remove(path(tmp), ec);
  restartService("ntp");
  return true;
}

namespace {
// The script that the distribution in effect reads, or "" for another distribution.
std::string environmentScript(const MANNode& manager) {
  if (manager.current_distro == "humble") return manager.env_humble_path;
  if (manager.current_distro == "jazzy") return manager.env_jazzy_path;
  return "";
}
}  // namespace

void MANNode::cmdSetROSDomainID(const std::string& id) {
  if (!korva_manager::isDomainId(id)) {
    log_manager->ROSERROR("Domain id refused: '" + id + "' is not a number from 0 to 232");
    return;
  }
  const std::string script = environmentScript(*this);
  std::string text;
  if (script.empty() || !readText(script, text)) return;
  int count = 0;
  const std::string edited = korva_manager::replaceQuotedValue(text, "ROS_DOMAIN_ID", id, &count);
  if (count > 0 && edited != text && writeText(script, edited)) {
    log_manager->ROSINFO("Edited " + script + ": ROS_DOMAIN_ID=\"" + id + "\"");
  }
}

void MANNode::cmdSetROSDDSType(const std::string& dds_mode) {
  if (!korva_manager::isRmwName(dds_mode)) {
    log_manager->ROSERROR("RMW implementation refused: '" + dds_mode + "' is not a word of a-z, 0-9 and _");
    return;
  }
  const std::string script = environmentScript(*this);
  std::string text;
  if (script.empty() || !readText(script, text)) return;
  int count = 0;
  const std::string edited = korva_manager::replaceQuotedValue(text, "RMW_IMPLEMENTATION", dds_mode, &count);
  if (count > 0 && edited != text && writeText(script, edited)) {
    log_manager->ROSINFO("Edited " + script + ": RMW_IMPLEMENTATION=\"" + dds_mode + "\"");
  }
}

void MANNode::overrideDefaultFastDDSSetting() {
  // Before the interface has its address there is nothing to write: an empty element would stay
  // (the factory one it replaced is gone), so the profile waits for a start that knows it.
  if (!korva_manager::isIPv4(current_ip)) {
    log_manager->ROSWARN("FastDDS profile left as it is: the interface has no address yet ('" + current_ip + "')");
    return;
  }
  const std::string element = "<address>" + current_ip + "</address>";
  cmdReplaceTag("<address>192.168.7.100</address>", element, fastdds_path);
  // What a start before the network emptied in earlier versions is mended the same way.
  cmdReplaceTag("<address></address>", element, fastdds_path);
  log_manager->ROSINFO("FastDDS new ip: " + element);
}

void MANNode::resetConfigtoFactory() {
  writeSystemValues("192.168.7.100", "255.255.255.0", "192.168.7.200", "192.168.7.200", "0", "rmw_fastrtps_cpp",
                    "humble", "NTP");
}

namespace {
std::string failure(const std::vector<std::string>& args, const korva_manager::ToolResult& result) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  std::string reason = result.errors.empty() ? result.output : result.errors;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return line + " failed with status " + std::to_string(result.status) + (reason.empty() ? "" : ": " + reason);
}
}  // namespace

bool MANNode::cmdSetNTP(bool on) {
  const std::vector<std::string> args = {"timedatectl", "set-ntp", on ? "1" : "0"};
  const auto result = runTool(args);
  if (!result.ok()) {
    log_manager->ROSERROR(failure(args, result));
    return false;
  }
  network_time_on = on;
  return true;
}

bool MANNode::cmdSetTime(const std::string& time) {
  const std::vector<std::string> args = {"timedatectl", "set-time", time};
  const auto result = runTool(args);
  if (result.ok()) return true;
  log_manager->ROSERROR(failure(args, result));
  return false;
}

// ---------------------------------------------------------------------------------------------
// SD card and swap

bool MANNode::runFdisk(const std::string& dialogue, std::string* output) {
  const auto result = runTool({"fdisk", path(sd_card)}, dialogue);
  if (output != nullptr) *output = result.output;
  if (result.ok()) return true;
  // The card holds the mounted root: the kernel keeps its old table until the reboot, and fdisk
  // says so with a failing status after it has written the new one.
  if (result.status == 1 && result.output.find("The partition table has been altered") != std::string::npos) {
    return true;
  }
  log_manager->ROSERROR(failure({"fdisk", sd_card}, result));
  return false;
}

bool MANNode::cmdExpandSDCARD(bool wizard) {
  log_manager->ROSINFO(std::string("cmdExpandSDCARD wizard: ") + (wizard ? "1" : "0"));
  if (wizard) {
    std::string listing;
    if (!runFdisk("p\n", &listing)) return false;
    const int sector = korva_manager::GetStartSector(listing);
    if (sector == -1) {
      log_manager->ROSERROR("Cant' read the start sector index of the sdcard, wizard aborted");
      return true;
    }
    log_manager->ROSINFO("Sector: " + std::to_string(sector));
    // Delete and create in one dialogue: fdisk writes the table once, at "w", so a kill at any
    // point leaves partition 6 as it was or re-created, never deleted.
    if (!runFdisk("d\n6\nn\np\n6\n" + std::to_string(sector) + "\n\n\nw\n", nullptr)) return false;
    osMsSleep(2000);
    writeDiskStep("1");
    osMsSleep(1000);
    return true;
  }
  const std::string step = readDiskStep();
  if (step == "1") {
    runTool({"resize2fs", path(sd_partition)});
    osMsSleep(2000);
    writeDiskStep("2");
    log_manager->ROSINFO("Expansion done");
  } else if (step == "2") {
    if (!cmdIsSwapOn()) {
      cmdSetSwap();
      log_manager->ROSINFO("New SWP partition loaded");
    }
  }
  return true;
}

void MANNode::writeDiskStep(const std::string& step) {
  try {
    KorvaCommon::writeFileAtomically(path(disk_step_path), step + "\n");
  } catch (const std::exception& e) {
    std::cerr << "Unable to open file: " << disk_step_path << std::endl;
    log_manager->ROSERROR(std::string("Could not write ") + disk_step_path + ": " + e.what());
  }
}

std::string MANNode::readDiskStep() { return firstLine(disk_step_path); }

bool MANNode::cmdIsSwapOn() {
  const auto result = runTool({"swapon", "-s"});
  if (result.status == 127 || result.status < 0) {
    log_manager->ROSERROR("Read swap status failed");
    return false;
  }
  if (trim(result.output).empty()) {
    log_manager->ROSINFO("SWP not found");
    return false;
  }
  log_manager->ROSINFO("SWP found");
  return true;
}

void MANNode::cmdSetSwap() {
  auto failed = [this] { log_manager->ROSERROR("Adding swap file failed"); };
  auto started = [](const korva_manager::ToolResult& r) { return r.status != 127 && r.status >= 0; };
  if (!started(runTool({"fallocate", "-l", "1G", path(swap_file)}))) return failed();
  std::error_code ec;
  fs::permissions(path(swap_file), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return failed();
  if (!started(runTool({"mkswap", path(swap_file)}))) return failed();
  if (!started(runTool({"swapon", path(swap_file)}))) return failed();
  const std::string line = "/swapfile swap swap defaults 0 0";
  std::string table;
  std::error_code exists_ec;
  if (!readText(fstab_path, table) && fs::exists(path(fstab_path), exists_ec)) {
    log_manager->ROSERROR("Could not read " + fstab_path + ": swap line not added");
    return;
  }
  std::istringstream lines(table);
  for (std::string l; std::getline(lines, l);) {
    if (l == line) return;
  }
  if (!table.empty() && table.back() != '\n') table += "\n";
  writeText(fstab_path, table + line + "\n");
}
