/*
 * Gives the controllers their link to ROS parameters: a parameter manager loads the file and calls
 * the virtual paramReload after a change, and typed readers copy single values out of the node. A
 * derived class loads the file first, then reads its values, and may add a check on later sets.
 * Reloads have to stop before the derived object is torn down.
 */
#include "KRVControl.hpp"

namespace KorvaCommon {
namespace Controllers {

KRVControl::KRVControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
                       std::shared_ptr<KorvaLogManager> log)
    : log_manager(std::move(log)), param_path(std::move(path)), node(std::move(owner)) {}

KRVControl::~KRVControl() { stopReloads(); }

float KRVControl::doLoop() { return 0.0f; }

void KRVControl::paramReload() {}

int KRVControl::getOverloadSafetyInterval() const {
  std::lock_guard<std::mutex> lock(param_mutex);
  return overload_safety_interval;
}

float KRVControl::getOverloadThreshold() const {
  std::lock_guard<std::mutex> lock(param_mutex);
  return overload_threshold;
}

void KRVControl::loadParameterFile() {
  parameter_manager = std::make_shared<KorvaParameterManager>(node, log_manager, param_path);
  // Hooked up before loadParams so that no reload can find it missing. It holds a bare this, so it
  // must not outlive the controller.
  parameter_manager->reload_callback = [this] { paramReload(); };
  parameter_manager->loadParams();
}

void KRVControl::checkParameterSets(
    std::function<rcl_interfaces::msg::SetParametersResult(const std::vector<rclcpp::Parameter>&)> check) {
  // Added after the parameter manager's callback, so it runs first: a refused set never reaches
  // the manager, its file or a reload.
  set_check_ = node->add_on_set_parameters_callback(std::move(check));
}

// May run more than once, as the derived and the base destructor both call it: the manager may be
// null, and the handle is reset after its removal.
void KRVControl::stopReloads() {
  if (parameter_manager) parameter_manager->stopReloadThread();
  if (set_check_) {
    try {
      node->remove_on_set_parameters_callback(set_check_.get());
    } catch (const std::exception&) {
      // Already gone with the node.
    }
    set_check_.reset();
  }
}

namespace {
// Stored is the type ROS keeps, Value the member's own. A float is read as double and an int as
// int64_t, then narrowed.
template <class Stored, class Value>
void readAs(const rclcpp::Node& node, const char* name, Value& value) {
  try {
    Stored v{};
    if (node.get_parameter(name, v)) value = static_cast<Value>(v);
  } catch (const std::exception&) {
    // Declared with another type: keep the current value.
  }
}
}  // namespace

void KRVControl::readParameter(const char* name, float& value) const { readAs<double>(*node, name, value); }
void KRVControl::readParameter(const char* name, double& value) const { readAs<double>(*node, name, value); }
void KRVControl::readParameter(const char* name, int& value) const { readAs<int64_t>(*node, name, value); }
void KRVControl::readParameter(const char* name, bool& value) const { readAs<bool>(*node, name, value); }

}  // namespace Controllers
}  // namespace KorvaCommon
