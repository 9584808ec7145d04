/*
 * Holds the table of PWM outputs and the two halves of stopping one: opening its duty file ahead
 * of time, then writing 0 through that descriptor. It keeps no descriptor itself, so the caller
 * owns and closes it.
 */
#include "JFZOutputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <korva/hostio.hpp>

namespace korva_jfz {

// /pwm4 to /pwm7 sit on pwmchip4, where the channel numbers start again at 0.
const std::pair<const char*, const char*> kPwmOutputs[kPwmChannels] = {
    {"/pwm0", "/sys/class/pwm/pwmchip0/pwm0/duty_cycle"}, {"/pwm1", "/sys/class/pwm/pwmchip0/pwm1/duty_cycle"},
    {"/pwm2", "/sys/class/pwm/pwmchip0/pwm2/duty_cycle"}, {"/pwm3", "/sys/class/pwm/pwmchip0/pwm3/duty_cycle"},
    {"/pwm4", "/sys/class/pwm/pwmchip4/pwm0/duty_cycle"}, {"/pwm5", "/sys/class/pwm/pwmchip4/pwm1/duty_cycle"},
    {"/pwm6", "/sys/class/pwm/pwmchip4/pwm2/duty_cycle"}, {"/pwm7", "/sys/class/pwm/pwmchip4/pwm3/duty_cycle"},
};

int openDutyForStop(const std::string& duty_path) {
  return ::open(korva::hostio::path(duty_path).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

bool writeZeroDuty(int fd) {
  if (fd < 0) return false;
  // Regular files (a board root) need the truncation; sysfs and FIFOs ignore it.
  (void)!::ftruncate(fd, 0);
  (void)::lseek(fd, 0, SEEK_SET);
  return ::write(fd, "0", 1) == 1;
}

}  // namespace korva_jfz
