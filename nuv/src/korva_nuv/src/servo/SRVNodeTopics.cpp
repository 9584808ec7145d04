// Joint state and the analogue arrays.
#include "SRVNode.hpp"

// Refreshes effort by mode, then publishes one joint state and four arrays. PWM mode derives
// effort from the last command and the velocity, modes 2 to 5 from their controller's error;
// without a controller the previous effort is sent again.
void ServoNode::ROSPublishTimerCallback() {
  switch (mode) {
    case 1: effort = korva_servo::pwmEffort(last_command, velocity); break;
    case 2:
    case 4:
      if (position_controller) effort = position_controller->getError();
      break;
    case 3:
    case 5:
      if (velocity_controller) effort = velocity_controller->getError();
      break;
    default: break;
  }

  joint_state.header.stamp = rclcpp::Clock(RCL_SYSTEM_TIME).now();
  joint_state.name.assign(1, name_space);
  if (mode >= 1 && mode <= 4) {
    float p = static_cast<float>(position.load());
    // Readings above pi wrap to the negative side: 4.0 is published as about -2.283.
    if (p > kPi) p = static_cast<float>(p - kTwoPi);
    joint_state.position.assign(1, p);
  } else if (mode == 5) {
    joint_state.position.assign(1, multi_turn_position.load());
  }
  joint_state.velocity.assign(1, velocity.load());
  joint_state.effort.assign(1, effort.load());
  joint_state_publisher->publish(joint_state);

  current_publisher->publish(korva_servo::currentArray(analog));
  voltage_publisher->publish(korva_servo::voltageArray(analog));
  control_loop_publisher->publish(korva_servo::controlLoopArray(loops_per_second));
  bemf_publisher->publish(korva_servo::bemfArray(analog));
}
