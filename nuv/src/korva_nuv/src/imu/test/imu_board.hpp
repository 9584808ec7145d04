// The simulated chips of an imu board (a BNO055 and two BMI270s) for the end-to-end tests;
// motion_extra adds settings to the motion model.
#pragma once

#include <string>

#include <korva/sim/board_root.hpp>
#include <yaml-cpp/yaml.h>

inline std::string imuBoardYaml(const std::string& motion_extra = "") {
  return "devices:\n"
         "  - {kind: i2c, path: /dev/i2c-1, chips: [{model: BNO055, address: 0x28}]}\n"
         "  - {kind: i2c, path: /dev/i2c-4, chips: [{model: BMI270, address: 0x68}]}\n"
         "  - {kind: i2c, path: /dev/i2c-2, chips: [{model: BMI270, address: 0x68}]}\n"
         "  - kind: imu_motion\n"
         "    bno055: /dev/i2c-1@0x28\n"
         "    bmi270: [/dev/i2c-4@0x68, /dev/i2c-2@0x68]\n"
         "    scan_answers: /sim/stub\n" +
         motion_extra;
}

// Sets one stored parameter of the program's current configuration for a mode (1 or 2).
inline void setImuParam(const korva::sim::BoardRoot& board, int mode, const std::string& name,
                        const std::string& value) {
  const std::string file =
      std::string("/opt/korva/config/current/imu/") + (mode == 1 ? "m5" : "m7_max") + "/launch_param_imu.yaml";
  YAML::Node params = YAML::Load(board.read(file));
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it->second["name"].as<std::string>() == name) it->second["value"] = value;
  }
  board.write(file, YAML::Dump(params));
}
