// Joint controllers stepped by the servo programs: a caller sets a goal and the measured
// value, calls doLoop once per control pass and sends the returned normalised motor
// command on. Gains and limits live in a parameter file of the controller's own, served as
// ROS 2 parameters of the owning node and reloaded shortly after a change.
#pragma once

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "korva_common.hpp"

namespace KorvaCommon {
namespace Controllers {

class KRVControl {
public:
  virtual ~KRVControl();
  virtual float doLoop();
  virtual void paramReload();

  // Locked reads for threads other than the control thread.
  int getOverloadSafetyInterval() const;
  float getOverloadThreshold() const;

  std::shared_ptr<KorvaParameterManager> parameter_manager;
  std::shared_ptr<KorvaLogManager> log_manager;
  std::string param_path;
  std::shared_ptr<rclcpp::Node> node;
  int overload_safety_interval = 500;  // ms
  float overload_threshold = 5.0f;
  bool show_debug = false;
  const std::string version = "3.0.0";

  // Guards the parameter members: the reload thread writes them, the control step copies them.
  mutable std::mutex param_mutex;

protected:
  KRVControl() = default;
  KRVControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
             std::shared_ptr<KorvaLogManager> log);

  // Creates the parameter manager on the controller's file, hooks paramReload and declares
  // the parameters.
  void loadParameterFile();
  // Stops reloads (and the set check) before the derived part goes away; derived destructors
  // call it first.
  void stopReloads();
  // A check of every parameter set on the node before the parameter manager takes it.
  void checkParameterSets(std::function<rcl_interfaces::msg::SetParametersResult(
                              const std::vector<rclcpp::Parameter>&)>
                              check);

  // Reads one parameter by name; a name the node does not have (or of another type)
  // leaves the value unchanged.
  void readParameter(const char* name, float& value) const;
  void readParameter(const char* name, double& value) const;
  void readParameter(const char* name, int& value) const;
  void readParameter(const char* name, bool& value) const;

private:
  std::shared_ptr<rclcpp::node_interfaces::OnSetParametersCallbackHandle> set_check_;
};

}  // namespace Controllers
}  // namespace KorvaCommon
