// Configuration image uploaded into the BMI270 at start-up. The chip's feature engine needs
// the vendor's image to run its features on real hardware; this build carries a neutral
// image of the right size (accelerometer and gyroscope data paths do not depend on it).
// Replace this file with the image for the board's chip revision when building for hardware.
#include "bmi270.h"

const size_t bmi270_config_file_size = 8192;
const uint8_t bmi270_config_file[8192] = {};
