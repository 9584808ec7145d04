#pragma once
// The servo board's analogue side and the telemetry arrays built from it: twenty smoothed
// ADC channels (supply and output voltages, back-EMF of the eight H-bridge outputs, four
// motor currents), the averaged current that the overload supervision watches, and the four
// Float32MultiArray messages published beside the joint state.
#include <array>
#include <string>

#include <std_msgs/msg/float32_multi_array.hpp>

#include "SYS/SystemIO.hpp"

namespace korva_servo {

constexpr int kAdcChannels = 20;

// "/sys/bus/iio/devices/iio:device0/in_voltage" + channel + "_raw".
std::string adcPath(int channel);

// int(x * 10) / 10, cut toward zero: 2.57 gives 2.5, -2.57 gives -2.5.
double truncateToOneDecimal(double x);

// The twenty channels, each smoothed as 0.25 x new + 0.75 x previous. The supply channels
// (0, 1 and 4) are divided by denominator2, the rest by denominator1. The smoothing keeps
// full precision; the supply channels are shown cut to one decimal.
class AdcSmoother {
 public:
  AdcSmoother(double denominator1 = 13000.0, double denominator2 = 2052.79);

  void setDenominators(double denominator1, double denominator2);
  // One raw reading of a channel.
  void update(int channel, unsigned short raw);
  // A channel as members, topics and the browser see it.
  double value(int channel) const;
  std::array<double, kAdcChannels> values() const;

  static bool isSupply(int channel) { return channel == 0 || channel == 1 || channel == 4; }

 private:
  double denominator1_;
  double denominator2_;
  std::array<double, kAdcChannels> state_{};
};

// Reads every channel once through the board's ADC streams. Each channel has its own
// response: a failed read leaves that channel as it was. Returns the number of failed reads.
int readAllChannels(AdcSmoother& adc);

// The named quantities of the channel map.
struct ServoAnalog {
  double voltage_system = 0, voltage_vcc = 0, voltage_out = 0;
  std::array<double, 8> bemf{};     // 1A, 1B, 2A, 2B, 3A, 3B, 4A, 4B
  std::array<double, 4> current{};  // motors 1 to 4
  double average_current = 0;

  static constexpr int kBemfChannels[8] = {15, 18, 3, 7, 5, 10, 12, 13};
  static constexpr int kCurrentChannels[4] = {14, 19, 9, 11};

  // Copies the channels into the named members, then low-passes the mean of the four
  // currents into average_current with the weight gain on the previous value.
  void update(const std::array<double, kAdcChannels>& adc, double gain);
};

std_msgs::msg::Float32MultiArray currentArray(const ServoAnalog& a);
std_msgs::msg::Float32MultiArray voltageArray(const ServoAnalog& a);
std_msgs::msg::Float32MultiArray controlLoopArray(double loops_per_second);
std_msgs::msg::Float32MultiArray bemfArray(const ServoAnalog& a);

// Effort of PWM mode: the command less half the velocity, with a friction term of 0.3 in
// the command's direction.
double pwmEffort(double last_command, double velocity);

}  // namespace korva_servo
