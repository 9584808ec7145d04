/*
 * Carries raw ADC readings through to the telemetry messages. readAllChannels feeds an
 * AdcSmoother, whose values() has the array type ServoAnalog::update takes, and the array builders
 * then read that ServoAnalog, so one cycle has to run in this order to publish fresh numbers. The
 * smoother and the averaged current carry state from call to call, and nothing here locks, so
 * updates and reads of one object must not overlap.
 */
#include "ServoTelemetry.hpp"

#include <cmath>
#include <vector>

namespace korva_servo {

std::string adcPath(int channel) {
  return "/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw";
}

double truncateToOneDecimal(double x) {
  // Outside the integer range the cut is meaningless (and the conversion undefined).
  if (!std::isfinite(x) || std::fabs(x) > 1e15) return x;
  // At the 1e15 bound the product is 1e16, still well inside the range of long long, so the cast
  // stays defined.
  return static_cast<double>(static_cast<long long>(x * 10.0)) / 10.0;
}

AdcSmoother::AdcSmoother(double denominator1, double denominator2)
    : denominator1_(denominator1), denominator2_(denominator2) {}

void AdcSmoother::setDenominators(double denominator1, double denominator2) {
  denominator1_ = denominator1;
  denominator2_ = denominator2;
}

void AdcSmoother::update(int channel, unsigned short raw) {
  const double value = raw / (isSupply(channel) ? denominator2_ : denominator1_);
  // at() throws std::out_of_range for a bad channel; a negative one turns into a huge index and is
  // caught too.
  double& s = state_.at(static_cast<std::size_t>(channel));
  // The state starts at zero, so the first readings ramp up: a constant 8 gives 2, then 3.5, then
  // 4.625.
  s = 0.25 * value + 0.75 * s;
}

double AdcSmoother::value(int channel) const {
  const double s = state_.at(static_cast<std::size_t>(channel));
  return isSupply(channel) ? truncateToOneDecimal(s) : s;
}

std::array<double, kAdcChannels> AdcSmoother::values() const {
  std::array<double, kAdcChannels> out{};
  for (int i = 0; i < kAdcChannels; ++i) out[static_cast<std::size_t>(i)] = value(i);
  return out;
}

int readAllChannels(AdcSmoother& adc) {
  // The paths never change: built once, so a tick does not format twenty texts.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p;
    for (int i = 0; i < kAdcChannels; ++i) p.push_back(adcPath(i));
    return p;
  }();
  int failed = 0;
  for (int i = 0; i < kAdcChannels; ++i) {
    KorvaIO::ValueResponse<unsigned short> response;
    if (KorvaIO::SYS::SystemIO::ReadADCPin(paths[static_cast<std::size_t>(i)], response)) {
      adc.update(i, response.value);
    } else {
      ++failed;
    }
  }
  return failed;
}

constexpr int ServoAnalog::kBemfChannels[8];
constexpr int ServoAnalog::kCurrentChannels[4];

void ServoAnalog::update(const std::array<double, kAdcChannels>& adc, double gain) {
  voltage_system = adc[0];
  voltage_vcc = adc[1];
  voltage_out = adc[4];
  for (std::size_t i = 0; i < bemf.size(); ++i) bemf[i] = adc[static_cast<std::size_t>(kBemfChannels[i])];
  for (std::size_t i = 0; i < current.size(); ++i) current[i] = adc[static_cast<std::size_t>(kCurrentChannels[i])];
  const float mean = static_cast<float>((current[0] + current[1] + current[2] + current[3]) / 4.0);
  // With gain 0.9, an average of 1.0 and a mean of 2.0 give 1.1; a gain of 1 would freeze the
  // average.
  average_current = average_current * gain + mean * (1.0 - gain);
}

namespace {

// The single dimension carries all the names in one label, so readers tell values apart by
// position only: keep the values in the label's order.
std_msgs::msg::Float32MultiArray array(const std::string& label, const std::vector<double>& values) {
  std_msgs::msg::Float32MultiArray m;
  std_msgs::msg::MultiArrayDimension dim;
  dim.label = label;
  dim.size = static_cast<uint32_t>(values.size());
  dim.stride = 1;
  m.layout.dim.push_back(dim);
  m.layout.data_offset = 0;
  m.data.reserve(values.size());
  for (double v : values) m.data.push_back(static_cast<float>(v));
  return m;
}

}  // namespace

std_msgs::msg::Float32MultiArray currentArray(const ServoAnalog& a) {
  return array("average, current_1, current_2, current_3, current_4",
               {a.average_current, a.current[0], a.current[1], a.current[2], a.current[3]});
}

std_msgs::msg::Float32MultiArray voltageArray(const ServoAnalog& a) {
  return array("voltage_system, voltage_vcc, voltage_out", {a.voltage_system, a.voltage_vcc, a.voltage_out});
}

std_msgs::msg::Float32MultiArray controlLoopArray(double loops_per_second) {
  return array("control_loop", {loops_per_second});
}

std_msgs::msg::Float32MultiArray bemfArray(const ServoAnalog& a) {
  return array("BEMF1A, BEMF1B, BEMF2A, BEMF2B, BEMF3A, BEMF3B, BEMF4A, BEMF4B ",
               std::vector<double>(a.bemf.begin(), a.bemf.end()));
}

double pwmEffort(double last_command, double velocity) {
  if (last_command == 0) return last_command - velocity / 2;
  return last_command - velocity / 2 + (last_command > 0 ? 0.3 : -0.3);
}

}  // namespace korva_servo
