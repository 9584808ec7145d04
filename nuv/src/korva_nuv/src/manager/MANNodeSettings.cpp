// The settings a save stores: the shared launch configuration, the save's journal, the undo of
// a save that failed and the replay of one cut short.
#include "MANNodeSettings.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <tuple>
#include <variant>

#include <korva/hostio.hpp>

#include "MANNode.hpp"
#include "ManagerRules.hpp"
#include "korva_identity.hpp"
#include "korva_parameter.hpp"

namespace fs = std::filesystem;
using korva::hostio::path;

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
  // A choice no save takes now (stored by an earlier version, or by hand) would leave every
  // later domain or middleware change written nowhere: the factory choice is taken instead.
  for (auto [key, value, ok, factory] :
       {std::tuple<const char*, std::string*, bool (*)(const std::string&), const char*>{
            "ros2_distro", &ros2_distro, korva_manager::isDistro, "humble"},
        {"time_sync_mode", &time_sync_mode, korva_manager::isTimeSyncMode, "NTP"}}) {
    if (ok(*value) || value->empty()) continue;
    const std::string line = "Launch configuration " + launch_config_path + ": node." + key + " '" + *value +
                             "' is not one the board can use, taken as " + factory;
    std::cout << line << std::endl;
    log_manager->ROSWARN(line);
    *value = factory;
  }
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
using korva_manager::BoardFiles;
const std::string* const kAddressFiles[] = {&BoardFiles::usb0_path, &BoardFiles::usb_script_path,
                                            &BoardFiles::usb_network_path, &BoardFiles::fastdds_path};

// What the network files among files set on their address lines: the addresses, or the masks.
std::vector<std::string> setIn(const FileContents& files,
                               std::vector<std::string> (*on_lines)(const std::string&) =
                                   korva_manager::addressesOnAddressLines) {
  std::vector<std::string> found;
  for (const auto& [file, held] : files) {
    if (!held) continue;
    for (const auto* address_file : kAddressFiles) {
      if (file != *address_file) continue;
      const auto values = on_lines(*held);
      found.insert(found.end(), values.begin(), values.end());
    }
  }
  return found;
}

// Those of held that the files set: only they may be looked for and replaced in the files.
std::vector<std::string> heldIn(const std::vector<std::string>& held, const std::vector<std::string>& set) {
  std::vector<std::string> kept;
  for (const auto& value : held) {
    if (std::find(set.begin(), set.end(), value) != set.end()) kept.push_back(value);
  }
  return kept;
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
      // A replay that cannot be finished puts back every file it may have written.
      for (const auto& file : save_files) {
        const auto named =
            std::count_if(before.begin(), before.end(), [&](const auto& one) { return one.first == file; });
        if (named != 1) return "before names " + file + (named == 0 ? " not at all" : " more than once");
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
        if (korva_manager::readBoardFile(*name, held) == 0) address_files.emplace_back(*name, held);
      }
    }
    // The same for a mask: "0.0.0.0" would be replaced in a route's destination.
    for (const auto& [key, list, on_lines] :
         {std::tuple<const char*, const std::vector<std::string>&, std::vector<std::string> (*)(const std::string&)>{
              "ip_in_files", journal.ip_in_files, korva_manager::addressesOnAddressLines},
          {"mask_in_files", journal.mask_in_files, korva_manager::masksOnMaskLines}}) {
      const auto set = setIn(address_files, on_lines);
      for (const auto& value : list) {
        if (std::find(set.begin(), set.end(), value) == set.end()) {
          return std::string(key) + " holds '" + value + "', which no network file sets on its address line";
        }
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
  const std::string& journal_path = BoardFiles::undo_journal_path;
  std::error_code ec;
  if (!fs::exists(path(journal_path), ec)) return outcome;
  auto read = readJournal(path(journal_path), korva_manager::saveFilesFor(config_dir));
  const Journal* journal = std::get_if<Journal>(&read);
  if (journal == nullptr || !journal->before) {
    // Never carried out, now or later: it no longer stands in the way.
    const std::string why = journal == nullptr ? std::get<std::string>(read) : "it holds no former files";
    outcome.lines.emplace_back(true, "Undo journal " + journal_path + " not replayed (" + why +
                                         "): " + korva::hostio::setAside(journal_path).note);
    return outcome;
  }
  const Restored restored = restoreFiles(*journal->before, BoardFiles::ntp_conf_path);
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

std::vector<std::string> korva_manager::saveFilesFor(const std::string& config_dir) {
  return {config_dir + "manager/launch_config_manager.yaml",
          BoardFiles::usb0_path,
          BoardFiles::usb_script_path,
          BoardFiles::usb_network_path,
          BoardFiles::fastdds_path,
          BoardFiles::env_humble_path,
          BoardFiles::env_jazzy_path,
          BoardFiles::ntp_conf_path,
          BoardFiles::ntp_conf_path + ".bak",
          BoardFiles::ntp_conf_path + ".tmp"};
}

std::vector<std::string> MANNode::saveFiles() const { return korva_manager::saveFilesFor(config_root_); }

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
  // A file that cannot be read can be neither edited nor put back: nothing is written.
  for (const auto& file : saveFiles()) {
    std::string text, reason;
    const int error = korva_manager::readBoardFile(file, text, &reason);
    if (error != 0 && error != ENOENT) {
      log_manager->ROSERROR("Save refused: unable to read file " + reason);
      return false;
    }
  }
  const SaveSnapshot before = takeSnapshot();
  const std::string journal_file = path(save_journal_path);
  // Only what a file sets on its address line is journaled to be looked for: the replay takes
  // no other (an address written since, or one the files never held).
  const auto ip_held = heldIn(ip_in_files, setIn(before.files));
  const auto mask_held = heldIn(mask_in_files, setIn(before.files, korva_manager::masksOnMaskLines));
  const std::string journal =
      KorvaCommon::emitParamTree(journalTree(v, current_distro, ip_held, mask_held, before.files));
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
  if (korva_manager::isIPv4(v.ip)) korva_manager::putFirst(ip_in_files, v.ip);
  if (korva_manager::isNetmask(v.mask)) korva_manager::putFirst(mask_in_files, v.mask);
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
