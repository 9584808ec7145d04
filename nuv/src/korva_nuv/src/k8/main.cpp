// The CAN motor drive program: four motors' speeds from ROS 2 onto the CAN bus.
#include "K8Node.hpp"

int main(int argc, char** argv) { return korva::runOutputProgram<K8Node>(argc, argv, "nuv_k8"); }
