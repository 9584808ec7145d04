// The SD-card steps: the wizard's partition table, the file system grown at the next start,
// then the swap file.
#include <filesystem>
#include <iostream>
#include <sstream>

#include <korva/hostio.hpp>

#include "MANNode.hpp"
#include "ManagerRules.hpp"
#include "korva_parameter.hpp"

namespace fs = std::filesystem;
using korva::hostio::path;

bool MANNode::runFdisk(const std::string& dialogue, std::string* output) {
  const auto result = runTool({"fdisk", path(sd_card)}, dialogue);
  if (output != nullptr) *output = result.output;
  if (result.ok()) return true;
  // The card holds the mounted root: the kernel keeps its old table until the reboot, and fdisk
  // says so with a failing status after it has written the new one.
  if (result.status == 1 && result.output.find("The partition table has been altered") != std::string::npos) {
    return true;
  }
  log_manager->ROSERROR(korva_manager::failureLine({"fdisk", sd_card}, result.status, result.output, result.errors));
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
