/*
 * Drives the sensor through register reads and writes and turns its raw counts into physical
 * values. Start-up resets the chip and fills dev->calib, which both the heater set point and the
 * compensation formulas depend on, so it has to come first. After that the caller writes settings,
 * triggers a forced measurement, waits for the profile duration and reads the result. The settings
 * and mode calls put the chip to sleep before changing it. Within a read, temperature is
 * compensated first because it leaves t_fine in the shared calibration data for pressure and
 * humidity.
 */
#include "bme680.h"

#include <cmath>

namespace {

constexpr uint8_t kRegResHeatVal = 0x00;
constexpr uint8_t kRegResHeatRange = 0x02;
constexpr uint8_t kRegRangeSwErr = 0x04;
constexpr uint8_t kRegField0 = 0x1D;
constexpr uint8_t kRegResHeat0 = 0x5A;
constexpr uint8_t kRegGasWait0 = 0x64;
constexpr uint8_t kRegCtrlGas1 = 0x71;
constexpr uint8_t kRegCtrlHum = 0x72;
constexpr uint8_t kRegCtrlMeas = 0x74;
constexpr uint8_t kRegConfig = 0x75;
constexpr uint8_t kRegCoeff1 = 0x89;  // 25 bytes
constexpr uint8_t kRegChipId = 0xD0;
constexpr uint8_t kRegSoftReset = 0xE0;
constexpr uint8_t kRegCoeff2 = 0xE1;  // 16 bytes

// The public calls that use the bus check this first; the helpers below then use the device and
// its callbacks without checking again.
bool Valid(const bme680_dev* dev) { return dev && dev->read && dev->write && dev->delay_ms; }

int8_t Get(uint8_t reg, uint8_t* data, uint16_t len, bme680_dev* dev) {
  dev->com_rslt = dev->read(dev->dev_id, reg, data, len);
  return dev->com_rslt == 0 ? BME680_OK : BME680_E_COM_FAIL;
}

int8_t Set(uint8_t reg, uint8_t value, bme680_dev* dev) {
  dev->com_rslt = dev->write(dev->dev_id, reg, &value, 1);
  return dev->com_rslt == 0 ? BME680_OK : BME680_E_COM_FAIL;
}


int8_t ReadCalibration(bme680_dev* dev) {
  // Holds both coefficient blocks back to back, 25 + 16 bytes. Nothing is decoded until both reads
  // succeed, so a failure here leaves dev->calib as it was.
  uint8_t c[41];
  int8_t r = Get(kRegCoeff1, c, 25, dev);
  if (r == BME680_OK) r = Get(kRegCoeff2, c + 25, 16, dev);
  if (r != BME680_OK) return r;
  // c[i] is register 0x89 + i for i < 25, register 0xE1 + (i - 25) after.
  auto reg = [&](int address) -> uint8_t { return address >= 0xE1 ? c[25 + address - 0xE1] : c[address - 0x89]; };
  bme680_calib_data& k = dev->calib;
  k.par_t1 = static_cast<uint16_t>(reg(0xEA) << 8 | reg(0xE9));
  k.par_t2 = static_cast<int16_t>(reg(0x8B) << 8 | reg(0x8A));
  k.par_t3 = static_cast<int8_t>(reg(0x8C));
  k.par_p1 = static_cast<uint16_t>(reg(0x8F) << 8 | reg(0x8E));
  k.par_p2 = static_cast<int16_t>(reg(0x91) << 8 | reg(0x90));
  k.par_p3 = static_cast<int8_t>(reg(0x92));
  k.par_p4 = static_cast<int16_t>(reg(0x95) << 8 | reg(0x94));
  k.par_p5 = static_cast<int16_t>(reg(0x97) << 8 | reg(0x96));
  // The register order is p7 before p6, unlike the numbering of the other coefficients.
  k.par_p7 = static_cast<int8_t>(reg(0x98));
  k.par_p6 = static_cast<int8_t>(reg(0x99));
  k.par_p8 = static_cast<int16_t>(reg(0x9D) << 8 | reg(0x9C));
  k.par_p9 = static_cast<int16_t>(reg(0x9F) << 8 | reg(0x9E));
  k.par_p10 = reg(0xA0);
  // h1 and h2 are 12-bit values sharing register 0xE2: h1 takes its low nibble, h2 its high one.
  // With 0xE1 = 0x3F, 0xE2 = 0x2A and 0xE3 = 0x2D, h1 is 0x2DA and h2 is 0x3F2.
  k.par_h1 = static_cast<uint16_t>(reg(0xE3) << 4 | (reg(0xE2) & 0x0F));
  k.par_h2 = static_cast<uint16_t>(reg(0xE1) << 4 | reg(0xE2) >> 4);
  k.par_h3 = static_cast<int8_t>(reg(0xE4));
  k.par_h4 = static_cast<int8_t>(reg(0xE5));
  k.par_h5 = static_cast<int8_t>(reg(0xE6));
  k.par_h6 = reg(0xE7);
  k.par_h7 = static_cast<int8_t>(reg(0xE8));
  k.par_gh2 = static_cast<int16_t>(reg(0xEC) << 8 | reg(0xEB));
  k.par_gh1 = static_cast<int8_t>(reg(0xED));
  k.par_gh3 = static_cast<int8_t>(reg(0xEE));

  uint8_t b = 0;
  if ((r = Get(kRegResHeatRange, &b, 1, dev)) != BME680_OK) return r;
  k.res_heat_range = (b >> 4) & 0x03;
  if ((r = Get(kRegResHeatVal, &b, 1, dev)) != BME680_OK) return r;
  k.res_heat_val = static_cast<int8_t>(b);
  if ((r = Get(kRegRangeSwErr, &b, 1, dev)) != BME680_OK) return r;
  // The value is a signed number in the high nibble. The cast to int8_t before the shift keeps the
  // sign, so 0xF0 gives -1 and not 15.
  k.range_sw_err = static_cast<int8_t>(static_cast<int8_t>(b) >> 4);
  return BME680_OK;
}

// Converts a target temperature into the heater register value, using the gas coefficients and the
// ambient temperature. Targets above 400 degrees are lowered to 400, and the result is clamped to
// 0..255 because converting an out-of-range float to uint8_t is undefined.
uint8_t HeaterResistance(const bme680_dev* dev, uint16_t temp) {
  if (temp > 400) temp = 400;
  const bme680_calib_data& k = dev->calib;
  const float var1 = (k.par_gh1 / 16.0f) + 49.0f;
  const float var2 = ((k.par_gh2 / 32768.0f) * 0.0005f) + 0.00235f;
  const float var3 = k.par_gh3 / 1024.0f;
  const float var4 = var1 * (1.0f + (var2 * temp));
  const float var5 = var4 + (var3 * dev->amb_temp);
  const float res = 3.4f * ((var5 * (4.0f / (4.0f + k.res_heat_range)) * (1.0f / (1.0f + (k.res_heat_val * 0.002f)))) - 25.0f);
  if (res <= 0) return 0;
  return res >= 255 ? 255 : static_cast<uint8_t>(res);
}

// Heater time in the chip's encoding: 6 bits of value, 2 bits of a x4 multiplier.
uint8_t HeaterDuration(uint16_t dur) {
  // 0xFC0 is 63 * 64, the longest time the encoding can express. Shorter times are divided by 4
  // until they fit in 6 bits, losing the remainder: 1000 becomes 250, then 62 with factor 2,
  // giving 62 + 128 = 190, which stands for 62 * 16 = 992 ms.
  if (dur >= 0xFC0) return 0xFF;
  uint8_t factor = 0;
  while (dur > 0x3F) {
    dur /= 4;
    ++factor;
  }
  return static_cast<uint8_t>(dur + factor * 64);
}

float CompensateTemperature(uint32_t adc, bme680_calib_data& k) {
  const float var1 = ((adc / 16384.0f) - (k.par_t1 / 1024.0f)) * k.par_t2;
  const float d = (adc / 131072.0f) - (k.par_t1 / 8192.0f);
  const float var2 = d * d * (k.par_t3 * 16.0f);
  // t_fine is the temperature in units of 1/5120 degree, so 128000 means 25 degrees. It must come
  // from the same measurement as the pressure and humidity counts it corrects.
  k.t_fine = var1 + var2;
  return k.t_fine / 5120.0f;
}

float CompensatePressure(uint32_t adc, const bme680_calib_data& k) {
  float var1 = (k.t_fine / 2.0f) - 64000.0f;
  float var2 = var1 * var1 * (k.par_p6 / 131072.0f);
  var2 = var2 + (var1 * k.par_p5 * 2.0f);
  var2 = (var2 / 4.0f) + (k.par_p4 * 65536.0f);
  var1 = (((k.par_p3 * var1 * var1) / 16384.0f) + (k.par_p2 * var1)) / 524288.0f;
  var1 = (1.0f + (var1 / 32768.0f)) * k.par_p1;
  // var1 is the divisor two lines on; a zero, as par_p1 = 0 would give, yields a pressure of 0
  // instead of a division by zero.
  if (var1 == 0.0f) return 0.0f;
  float p = 1048576.0f - adc;
  p = ((p - (var2 / 4096.0f)) * 6250.0f) / var1;
  var1 = (k.par_p9 * p * p) / 2147483648.0f;
  var2 = p * (k.par_p8 / 32768.0f);
  const float q = p / 256.0f;
  const float var3 = q * q * q * (k.par_p10 / 131072.0f);
  return p + (var1 + var2 + var3 + (k.par_p7 * 128.0f)) / 16.0f;
}

float CompensateHumidity(uint16_t adc, const bme680_calib_data& k) {
  const float t = k.t_fine / 5120.0f;
  const float var1 = adc - ((k.par_h1 * 16.0f) + ((k.par_h3 / 2.0f) * t));
  const float var2 = var1 * ((k.par_h2 / 262144.0f) * (1.0f + ((k.par_h4 / 16384.0f) * t) + ((k.par_h5 / 1048576.0f) * t * t)));
  const float var3 = k.par_h6 / 16384.0f;
  const float var4 = k.par_h7 / 2097152.0f;
  const float h = var2 + ((var3 + (var4 * t)) * var2 * var2);
  // The polynomial can leave the physical range near its ends, so the result is held to 0..100 %.
  return h > 100.0f ? 100.0f : (h < 0.0f ? 0.0f : h);
}

// Each range step doubles the divisor. With adc 512 and no range error the result is 8,000,000 ohm
// for range 0 and 4,000,000 for range 1; k1 and k2 add small percentage corrections per range. The
// range must be below 16, which the caller ensures by masking with 0x0F.
float CompensateGas(uint16_t adc, uint8_t range, const bme680_calib_data& k) {
  static const float k1[16] = {0, 0, 0, 0, 0, -1, 0, -0.8f, 0, 0, -0.2f, -0.5f, 0, -1, 0, 0};
  static const float k2[16] = {0, 0, 0, 0, 0.1f, 0.7f, 0, -0.8f, -0.1f, 0, 0, 0, 0, 0, 0, 0};
  const float var1 = 1340.0f + (5.0f * k.range_sw_err);
  const float var2 = var1 * (1.0f + k1[range] / 100.0f);
  const float var3 = 1.0f + (k2[range] / 100.0f);
  return 1.0f / (var3 * 0.000000125f * static_cast<float>(1u << range) * (((adc - 512.0f) / var2) + 1.0f));
}

}  // namespace

int8_t bme680_init(bme680_dev* dev) {
  if (!Valid(dev)) return BME680_E_NULL_PTR;
  // The reset discards settings written earlier, so they have to be sent again after every init.
  // The delay gives the chip time to restart before its id is read.
  int8_t r = Set(kRegSoftReset, 0xB6, dev);
  if (r != BME680_OK) return r;
  dev->delay_ms(10);
  uint8_t id = 0;
  if ((r = Get(kRegChipId, &id, 1, dev)) != BME680_OK) return r;
  if (id != BME680_CHIP_ID) return BME680_E_DEV_NOT_FOUND;
  dev->chip_id = id;
  return ReadCalibration(dev);
}

int8_t bme680_set_sensor_settings(uint16_t desired, bme680_dev* dev) {
  if (!Valid(dev)) return BME680_E_NULL_PTR;
  int8_t r = BME680_OK;
  // The chip takes settings in sleep mode only.
  uint8_t meas = 0;
  if ((r = Get(kRegCtrlMeas, &meas, 1, dev)) != BME680_OK) return r;
  if (meas & 0x03) {
    if ((r = Set(kRegCtrlMeas, static_cast<uint8_t>(meas & ~0x03), dev)) != BME680_OK) return r;
    dev->delay_ms(10);
    // The local copy must lose its mode bits too, otherwise the oversampling write below would
    // start a measurement again.
    meas &= static_cast<uint8_t>(~0x03);
  }
  if (desired & BME680_GAS_MEAS_SEL) {
    // Only heater set point 0 is programmed, so nb_conv has to be 0 for a gas measurement to use
    // it.
    if ((r = Set(kRegResHeat0, HeaterResistance(dev, dev->gas_sett.heatr_temp), dev)) != BME680_OK) return r;
    if ((r = Set(kRegGasWait0, HeaterDuration(dev->gas_sett.heatr_dur), dev)) != BME680_OK) return r;
  }
  if (desired & BME680_FILTER_SEL) {
    uint8_t cfg = 0;
    if ((r = Get(kRegConfig, &cfg, 1, dev)) != BME680_OK) return r;
    // The filter occupies bits 2 to 4; the read before this keeps the other bits of the register.
    cfg = static_cast<uint8_t>((cfg & ~0x1C) | (dev->tph_sett.filter & 0x07) << 2);
    if ((r = Set(kRegConfig, cfg, dev)) != BME680_OK) return r;
  }
  if (desired & (BME680_OST_SEL | BME680_OSP_SEL)) {
    // Temperature takes bits 5 to 7 and pressure bits 2 to 4, and a group that is not selected
    // keeps its bits. Codes 2 and 5 give 0x40 | 0x14 = 0x54.
    if (desired & BME680_OST_SEL) meas = static_cast<uint8_t>((meas & ~0xE0) | (dev->tph_sett.os_temp & 0x07) << 5);
    if (desired & BME680_OSP_SEL) meas = static_cast<uint8_t>((meas & ~0x1C) | (dev->tph_sett.os_pres & 0x07) << 2);
    if ((r = Set(kRegCtrlMeas, meas, dev)) != BME680_OK) return r;
  }
  if (desired & BME680_OSH_SEL) {
    if ((r = Set(kRegCtrlHum, dev->tph_sett.os_hum & 0x07, dev)) != BME680_OK) return r;
  }
  if (desired & (BME680_RUN_GAS_SEL | BME680_NBCONV_SEL)) {
    // Both fields share one register that is written without a read, so selecting either one sends
    // both from gas_sett.
    const uint8_t gas = static_cast<uint8_t>((dev->gas_sett.run_gas & 1) << 4 | (dev->gas_sett.nb_conv & 0x0F));
    if ((r = Set(kRegCtrlGas1, gas, dev)) != BME680_OK) return r;
  }
  return r;
}

void bme680_get_profile_dur(uint16_t* duration, const bme680_dev* dev) {
  if (!duration || !dev) return;
  static const uint8_t cycles[6] = {0, 1, 2, 4, 8, 16};
  auto c = [](uint8_t os) { return os < 6 ? cycles[os] : 16; };
  // Time is 1963 us per oversampling cycle plus fixed costs. For 2X, 16X and 1X that is 19 * 1963
  // = 37297 us, 42090 us with the additions, hence 43 ms; a 1000 ms heater time makes it 1043.
  uint32_t us = static_cast<uint32_t>(c(dev->tph_sett.os_temp) + c(dev->tph_sett.os_pres) + c(dev->tph_sett.os_hum)) * 1963;
  us += 477 * 4;  // switching between measurements
  us += 477 * 5;  // gas measurement
  us += 500;      // rounding up
  uint32_t ms = us / 1000 + 1;  // wake-up
  if (dev->gas_sett.run_gas) ms += dev->gas_sett.heatr_dur;
  *duration = static_cast<uint16_t>(ms);
}

int8_t bme680_set_sensor_mode(bme680_dev* dev) {
  if (!Valid(dev)) return BME680_E_NULL_PTR;
  uint8_t meas = 0;
  int8_t r = Get(kRegCtrlMeas, &meas, 1, dev);
  if (r != BME680_OK) return r;
  if (meas & 0x03) {
    if ((r = Set(kRegCtrlMeas, static_cast<uint8_t>(meas & ~0x03), dev)) != BME680_OK) return r;
    dev->delay_ms(10);
  }
  if (dev->power_mode == BME680_SLEEP_MODE) return BME680_OK;
  // Forced mode covers one measurement, after which the chip returns to sleep, so this call is
  // repeated for each reading. The oversampling bits in meas are written back unchanged.
  return Set(kRegCtrlMeas, static_cast<uint8_t>((meas & ~0x03) | (dev->power_mode & 0x03)), dev);
}

int8_t bme680_get_sensor_data(bme680_field_data* data, bme680_dev* dev) {
  if (!Valid(dev) || !data) return BME680_E_NULL_PTR;
  uint8_t b[15];
  const int8_t r = Get(kRegField0, b, sizeof b, dev);
  if (r != BME680_OK) return r;
  data->status = static_cast<uint8_t>(b[0] & BME680_NEW_DATA_MSK);
  data->gas_index = b[0] & 0x0F;
  data->meas_index = b[1];
  if (!data->status) return BME680_W_NO_NEW_DATA;
  // Pressure and temperature are 20-bit counts, most significant byte first, with the last 4 bits
  // in the high nibble of the third byte. Bytes 0x80, 0x00, 0x00 give 524288.
  const uint32_t adc_p = static_cast<uint32_t>(b[2]) << 12 | static_cast<uint32_t>(b[3]) << 4 | b[4] >> 4;
  const uint32_t adc_t = static_cast<uint32_t>(b[5]) << 12 | static_cast<uint32_t>(b[6]) << 4 | b[7] >> 4;
  const uint16_t adc_h = static_cast<uint16_t>(b[8] << 8 | b[9]);
  const uint16_t adc_g = static_cast<uint16_t>(b[13] << 2 | b[14] >> 6);
  const uint8_t range = b[14] & 0x0F;
  data->status |= b[14] & (BME680_GASM_VALID_MSK | BME680_HEAT_STAB_MSK);
  data->temperature = CompensateTemperature(adc_t, dev->calib);
  data->pressure = CompensatePressure(adc_p, dev->calib);
  data->humidity = CompensateHumidity(adc_h, dev->calib);
  // Computed even if the gas bits are clear, so a caller must check BME680_GASM_VALID_MSK and
  // BME680_HEAT_STAB_MSK in status before using it.
  data->gas_resistance = CompensateGas(adc_g, range, dev->calib);
  return BME680_OK;
}

// Resets the chip and overwrites the settings and power mode in dev, so the caller has to restore
// its own configuration afterwards. amb_temp is used as the caller left it.
int8_t bme680_self_test(bme680_dev* dev) {
  if (!Valid(dev)) return BME680_E_NULL_PTR;
  int8_t r = bme680_init(dev);
  if (r != BME680_OK) return r;
  // One forced measurement with a hot plate; the readings must be those of a room.
  dev->tph_sett = {BME680_OS_1X, BME680_OS_2X, BME680_OS_16X, 0};
  dev->gas_sett.run_gas = BME680_ENABLE_GAS_MEAS;
  dev->gas_sett.nb_conv = 0;
  dev->gas_sett.heatr_temp = 350;
  dev->gas_sett.heatr_dur = 1000;
  dev->power_mode = BME680_FORCED_MODE;
  r = bme680_set_sensor_settings(BME680_OST_SEL | BME680_OSP_SEL | BME680_OSH_SEL | BME680_GAS_MEAS_SEL |
                                     BME680_RUN_GAS_SEL | BME680_NBCONV_SEL,
                                 dev);
  if (r == BME680_OK) r = bme680_set_sensor_mode(dev);
  if (r != BME680_OK) return r;
  uint16_t dur = 0;
  bme680_get_profile_dur(&dur, dev);
  dev->delay_ms(dur);
  bme680_field_data d{};
  r = bme680_get_sensor_data(&d, dev);
  // Bus errors pass through unchanged, while a missing measurement counts as a failed test.
  if (r != BME680_OK) return r < 0 ? r : BME680_W_SELF_TEST_FAILED;
  const bool ok = d.temperature >= 0 && d.temperature <= 60 && d.pressure >= 90000 && d.pressure <= 110000 &&
                  d.humidity >= 20 && d.humidity <= 80 && d.gas_resistance > 0 && (d.status & BME680_GASM_VALID_MSK) &&
                  (d.status & BME680_HEAT_STAB_MSK);
  return ok ? BME680_OK : BME680_W_SELF_TEST_FAILED;
}
