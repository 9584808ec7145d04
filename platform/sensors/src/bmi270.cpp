/*
 * Brings the motion sensor up and then configures and reads it through two checked register calls,
 * bmi2_get_regs and bmi2_set_regs, which also record the raw bus result in dev. Start-up must
 * finish first: it resets the chip, checks its id, uploads the configuration image and waits until
 * the chip reports that it accepted it. The caller can then set rates and ranges, switch sensors
 * on and route the data-ready interrupt, in separate calls. Errors stop a call at once, and
 * registers already written stay written.
 */
#include "bmi270.h"

#include <cstdio>

namespace {

constexpr uint8_t kRegChipId = 0x00;
constexpr uint8_t kRegAccData = 0x0C;  // acc x, y, z then gyr x, y, z, little endian
constexpr uint8_t kRegIntStatus0 = 0x1C;
constexpr uint8_t kRegInternalStatus = 0x21;
constexpr uint8_t kRegAccConf = 0x40;
constexpr uint8_t kRegAccRange = 0x41;
constexpr uint8_t kRegGyrConf = 0x42;
constexpr uint8_t kRegGyrRange = 0x43;
constexpr uint8_t kRegIntMapData = 0x58;
constexpr uint8_t kRegInitCtrl = 0x59;
constexpr uint8_t kRegInitAddr0 = 0x5B;
constexpr uint8_t kRegInitData = 0x5E;
constexpr uint8_t kRegPwrConf = 0x7C;
constexpr uint8_t kRegPwrCtrl = 0x7D;
constexpr uint8_t kRegCmd = 0x7E;
constexpr uint8_t kSoftReset = 0xB6;

bool Valid(const bmi2_dev* dev) { return dev && dev->read && dev->write && dev->delay_us; }

int8_t Write1(uint8_t reg, uint8_t value, bmi2_dev* dev) { return bmi2_set_regs(reg, &value, 1, dev); }

// Gives the sensor's enable bit in the power control register; 0 marks an unknown id, which
// SetPower turns into an error.
uint8_t PowerBit(uint8_t sensor) {
  switch (sensor) {
    case BMI2_ACCEL: return 0x04;
    case BMI2_GYRO: return 0x02;
    case BMI2_TEMP: return 0x08;
    default: return 0;
  }
}

// Collects the bits of all listed sensors before touching the bus, so one unknown id leaves every
// sensor as it was. Accelerometer and gyroscope together give 0x04 | 0x02 = 0x06. The register is
// read first to preserve the sensors that are not listed.
int8_t SetPower(const uint8_t* list, uint8_t count, bool on, bmi2_dev* dev) {
  if (!Valid(dev) || !list) return BMI2_E_NULL_PTR;
  uint8_t mask = 0;
  for (uint8_t i = 0; i < count; ++i) {
    const uint8_t bit = PowerBit(list[i]);
    if (!bit) return BMI2_E_INVALID_SENSOR;
    mask |= bit;
  }
  uint8_t ctrl = 0;
  int8_t r = bmi2_get_regs(kRegPwrCtrl, &ctrl, 1, dev);
  if (r != BMI2_OK) return r;
  ctrl = on ? static_cast<uint8_t>(ctrl | mask) : static_cast<uint8_t>(ctrl & ~mask);
  return Write1(kRegPwrCtrl, ctrl, dev);
}

int8_t UploadImage(bmi2_dev* dev) {
  const uint8_t* image = dev->config_file_ptr ? dev->config_file_ptr : bmi270_config_file;
  // The built-in image's size applies to a supplied image too, so config_file_ptr must point to at
  // least that many readable bytes.
  const size_t size = bmi270_config_file_size;
  size_t chunk = dev->read_write_len ? dev->read_write_len : 32;
  // An odd chunk would make the next start address fall inside a word. A limit of 33 becomes 32,
  // and a limit of 1 becomes 0 and is then raised to 2, so the loop still advances.
  chunk &= ~static_cast<size_t>(1);  // the image address counts 16-bit words
  if (chunk == 0) chunk = 2;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    const uint16_t word = static_cast<uint16_t>(at / 2);
    // The word address is split into its low 4 bits and the bits above. Byte offset 64 is word 32,
    // sent as 0x00 and 0x02. It is set again before each chunk, so the upload does not rely on the
    // chip advancing it.
    const uint8_t addr[2] = {static_cast<uint8_t>(word & 0x0F), static_cast<uint8_t>(word >> 4)};
    int8_t r = bmi2_set_regs(kRegInitAddr0, addr, 2, dev);
    if (r == BMI2_OK) r = bmi2_set_regs(kRegInitData, image + at, static_cast<uint16_t>(n), dev);
    if (r != BMI2_OK) return r;
  }
  return BMI2_OK;
}

}  // namespace

int8_t bmi2_get_regs(uint8_t reg, uint8_t* data, uint16_t len, bmi2_dev* dev) {
  if (!Valid(dev) || !data) return BMI2_E_NULL_PTR;
  // A nonzero callback result stays in intf_rslt, while callers see only BMI2_E_COM_FAIL.
  dev->intf_rslt = dev->read(reg, data, len, dev->intf_ptr);
  return dev->intf_rslt == 0 ? BMI2_OK : BMI2_E_COM_FAIL;
}

int8_t bmi2_set_regs(uint8_t reg, const uint8_t* data, uint16_t len, bmi2_dev* dev) {
  if (!Valid(dev) || !data) return BMI2_E_NULL_PTR;
  dev->intf_rslt = dev->write(reg, data, len, dev->intf_ptr);
  return dev->intf_rslt == 0 ? BMI2_OK : BMI2_E_COM_FAIL;
}

int8_t bmi270_init(bmi2_dev* dev) {
  if (!Valid(dev)) return BMI2_E_NULL_PTR;
  int8_t r = Write1(kRegCmd, kSoftReset, dev);
  if (r != BMI2_OK) return r;
  // The chip needs this pause to restart after the reset before it can answer the id read.
  dev->delay_us(2000, dev->intf_ptr);
  r = bmi2_get_regs(kRegChipId, &dev->chip_id, 1, dev);
  if (r != BMI2_OK) return r;
  if (dev->chip_id != BMI270_CHIP_ID) return BMI2_E_DEV_NOT_FOUND;
  dev->resolution = 16;

  // Advanced power save off, then the image goes in while initialisation is held.
  r = Write1(kRegPwrConf, 0x00, dev);
  if (r != BMI2_OK) return r;
  // Leaving power save takes the chip time; register writes sent sooner may be lost.
  dev->delay_us(450, dev->intf_ptr);
  r = Write1(kRegInitCtrl, 0x00, dev);
  if (r == BMI2_OK) r = UploadImage(dev);
  // Writing 1 ends the upload and starts initialisation, so it is sent only when every chunk was
  // written.
  if (r == BMI2_OK) r = Write1(kRegInitCtrl, 0x01, dev);
  if (r != BMI2_OK) return r;

  // Polls up to 20 times with 1 ms before each read, so a chip that never reports success costs
  // about 20 ms and ends in BMI2_E_CONFIG_LOAD. A bus error ends the wait immediately.
  for (int attempt = 0; attempt < 20; ++attempt) {
    dev->delay_us(1000, dev->intf_ptr);
    uint8_t status = 0;
    r = bmi2_get_regs(kRegInternalStatus, &status, 1, dev);
    if (r != BMI2_OK) return r;
    if ((status & 0x0F) == 0x01) return BMI2_OK;
  }
  return BMI2_E_CONFIG_LOAD;
}

int8_t bmi270_get_sensor_config(bmi2_sens_config* config, uint8_t count, bmi2_dev* dev) {
  if (!Valid(dev) || !config) return BMI2_E_NULL_PTR;
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t regs[2];
    bmi2_sens_config& c = config[i];
    if (c.type == BMI2_ACCEL) {
      // The caller sets type beforehand, as it selects both the registers and the union member.
      // The two-byte burst reads the configuration register and the range register that follows
      // it.
      const int8_t r = bmi2_get_regs(kRegAccConf, regs, 2, dev);
      if (r != BMI2_OK) return r;
      c.cfg.acc.odr = regs[0] & 0x0F;
      c.cfg.acc.bwp = (regs[0] >> 4) & 0x07;
      c.cfg.acc.filter_perf = (regs[0] >> 7) & 0x01;
      c.cfg.acc.range = regs[1] & 0x03;
    } else if (c.type == BMI2_GYRO) {
      const int8_t r = bmi2_get_regs(kRegGyrConf, regs, 2, dev);
      if (r != BMI2_OK) return r;
      c.cfg.gyr.odr = regs[0] & 0x0F;
      c.cfg.gyr.bwp = (regs[0] >> 4) & 0x03;
      c.cfg.gyr.noise_perf = (regs[0] >> 6) & 0x01;
      c.cfg.gyr.filter_perf = (regs[0] >> 7) & 0x01;
      c.cfg.gyr.range = regs[1] & 0x07;
      c.cfg.gyr.ois_range = (regs[1] >> 3) & 0x01;
    } else {
      return BMI2_E_INVALID_SENSOR;
    }
  }
  return BMI2_OK;
}

int8_t bmi270_set_sensor_config(bmi2_sens_config* config, uint8_t count, bmi2_dev* dev) {
  if (!Valid(dev) || !config) return BMI2_E_NULL_PTR;
  // Entries are checked and written one at a time, so when a later one is invalid the earlier ones
  // are already active in the chip.
  for (uint8_t i = 0; i < count; ++i) {
    const bmi2_sens_config& c = config[i];
    uint8_t regs[2];
    int8_t r;
    if (c.type == BMI2_ACCEL) {
      const bmi2_accel_config& a = c.cfg.acc;
      if (a.odr < 0x01 || a.odr > 0x0C || a.bwp > 7 || a.filter_perf > 1 || a.range > 3) return BMI2_E_ACC_INVALID_CFG;
      // Rate in bits 0 to 3, filter bandwidth in 4 to 6, performance mode in bit 7. The 1600 Hz
      // rate with bandwidth 2 and performance mode gives 0x0C | 0x20 | 0x80 = 0xAC.
      regs[0] = static_cast<uint8_t>(a.odr | a.bwp << 4 | a.filter_perf << 7);
      regs[1] = a.range;
      r = bmi2_set_regs(kRegAccConf, regs, 2, dev);
    } else if (c.type == BMI2_GYRO) {
      const bmi2_gyro_config& g = c.cfg.gyr;
      if (g.odr < 0x06 || g.odr > 0x0D || g.bwp > 3 || g.range > 4 || g.ois_range > 1) return BMI2_E_GYRO_INVALID_CFG;
      // The two performance flags are cut to their lowest bit here, whereas the other gyroscope
      // fields are rejected when out of range. Rate 0x0D, bandwidth 2 and both flags set give
      // 0xED.
      regs[0] = static_cast<uint8_t>(g.odr | g.bwp << 4 | (g.noise_perf & 1) << 6 | (g.filter_perf & 1) << 7);
      regs[1] = static_cast<uint8_t>(g.range | g.ois_range << 3);
      r = bmi2_set_regs(kRegGyrConf, regs, 2, dev);
    } else {
      return BMI2_E_INVALID_SENSOR;
    }
    if (r != BMI2_OK) return r;
  }
  return BMI2_OK;
}

int8_t bmi270_sensor_enable(const uint8_t* list, uint8_t count, bmi2_dev* dev) { return SetPower(list, count, true, dev); }

int8_t bmi270_sensor_disable(const uint8_t* list, uint8_t count, bmi2_dev* dev) {
  return SetPower(list, count, false, dev);
}

int8_t bmi2_map_data_int(uint8_t data_int, uint8_t int_pin, bmi2_dev* dev) {
  if (!Valid(dev)) return BMI2_E_NULL_PTR;
  if (data_int != BMI2_DRDY_INT) return BMI2_E_OUT_OF_RANGE;
  if (int_pin != BMI2_INT1 && int_pin != BMI2_INT2) return BMI2_E_INVALID_INT_PIN;
  uint8_t map = 0;
  int8_t r = bmi2_get_regs(kRegIntMapData, &map, 1, dev);
  if (r != BMI2_OK) return r;
  // The bit is added to the existing map, so calling once per pin routes data-ready to both, and
  // an earlier mapping is not removed.
  map |= int_pin == BMI2_INT1 ? 0x04 : 0x40;
  return Write1(kRegIntMapData, map, dev);
}

int8_t bmi2_get_int_status(uint16_t* int_status, bmi2_dev* dev) {
  if (!int_status) return BMI2_E_NULL_PTR;
  uint8_t regs[2];
  const int8_t r = bmi2_get_regs(kRegIntStatus0, regs, 2, dev);
  // On failure the caller's value is left untouched, so the return code must be checked before
  // testing the mask bits.
  if (r == BMI2_OK) *int_status = static_cast<uint16_t>(regs[1] << 8 | regs[0]);
  return r;
}

int8_t bmi2_get_sensor_data(bmi2_sens_data* data, bmi2_dev* dev) {
  if (!data) return BMI2_E_NULL_PTR;
  uint8_t regs[12];
  // One burst fetches all six axes, so they are not spread over separate bus transfers.
  const int8_t r = bmi2_get_regs(kRegAccData, regs, sizeof regs, dev);
  if (r != BMI2_OK) return r;
  // Joins low and high byte and reinterprets them as signed: 0x00, 0xC0 is 0xC000, which becomes
  // -16384.
  auto word = [&](int i) { return static_cast<int16_t>(regs[2 * i + 1] << 8 | regs[2 * i]); };
  data->acc = {word(0), word(1), word(2)};
  data->gyr = {word(3), word(4), word(5)};
  return BMI2_OK;
}

// Warnings also return false, so a caller that tolerates them has to look at the sign of rslt. For
// BMI2_OK the buffer is not written and must not be read as text.
bool bmi2_check_error_code__(int8_t rslt, char* buffer) {
  if (rslt == BMI2_OK) return true;
  const char* text;
  switch (rslt) {
    case BMI2_W_FIFO_EMPTY: text = "Warning [%d] : FIFO empty"; break;
    case BMI2_W_FIFO_PARTIAL_READ: text = "Warning [%d] : FIFO partial read"; break;
    case BMI2_E_NULL_PTR: text = "Error [%d] : Null pointer"; break;
    case BMI2_E_COM_FAIL: text = "Error [%d] : Communication failure"; break;
    case BMI2_E_DEV_NOT_FOUND: text = "Error [%d] : Device not found (wrong chip id)"; break;
    case BMI2_E_OUT_OF_RANGE: text = "Error [%d] : Value out of range"; break;
    case BMI2_E_ACC_INVALID_CFG: text = "Error [%d] : Invalid accelerometer configuration"; break;
    case BMI2_E_GYRO_INVALID_CFG: text = "Error [%d] : Invalid gyroscope configuration"; break;
    case BMI2_E_INVALID_SENSOR: text = "Error [%d] : Invalid sensor"; break;
    case BMI2_E_CONFIG_LOAD: text = "Error [%d] : Configuration image not accepted by the chip"; break;
    case BMI2_E_INVALID_INT_PIN: text = "Error [%d] : Invalid interrupt pin"; break;
    default: text = "Error [%d] : Unknown error code"; break;
  }
  // Each text holds exactly one %d for the code; a new text must keep to that. Longer output is
  // cut to BMI2_ERROR_TEXT_MAX, including the terminating zero.
  std::snprintf(buffer, BMI2_ERROR_TEXT_MAX, text, rslt);
  return false;
}
