/*
 * A controller with no behaviour of its own: the constructor passes its three arguments on to
 * KRVControl, both setters drop their message, and the step returns 0 whatever was set before.
 */
#include "KRVTorqueControl.hpp"

namespace KorvaCommon {
namespace Controllers {

KRVTorqueControl::KRVTorqueControl(std::string path, std::shared_ptr<rclcpp::Node> owner,
                                   std::shared_ptr<KorvaLogManager> log)
    : KRVControl(std::move(path), std::move(owner), std::move(log)) {}

void KRVTorqueControl::setJointState(std::shared_ptr<const sensor_msgs::msg::JointState>) {}
void KRVTorqueControl::setGoalTorque(std::shared_ptr<const std_msgs::msg::Float32>) {}
float KRVTorqueControl::doLoop() { return 0.0f; }
void KRVTorqueControl::paramReload() {}

}  // namespace Controllers
}  // namespace KorvaCommon
