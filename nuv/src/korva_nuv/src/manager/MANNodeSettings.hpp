#pragma once
// What a save stores and how a save that failed or was cut short is brought back whole.
#include <string>
#include <utility>
#include <vector>

#include "MANNodeFiles.hpp"

namespace korva_manager {

// The files a save may change (system paths), with the launch configuration under config_dir.
std::vector<std::string> saveFilesFor(const std::string& config_dir);

// A save that failed and whose undo could not be written whole is undone at the next start,
// before anything reads the launch configuration: the manager's own node name comes from it.
class PendingUndo {
 protected:
  explicit PendingUndo(const std::string& config_dir);
  std::vector<std::pair<bool, std::string>> undo_lines_;  // (error, line), logged once there is a log
  bool undo_changed_ntp_ = false;
};

}  // namespace korva_manager
