// The analogue and PWM program: eight ADC inputs and eight PWM outputs on ROS 2.
#include "JFZNode.hpp"

int main(int argc, char** argv) { return korva::runOutputProgram<JFZNode>(argc, argv, "nuv_jfz"); }
