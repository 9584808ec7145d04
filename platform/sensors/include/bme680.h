// BME680 driver calls: start-up with calibration read, sensor settings, measurement duration,
// forced-mode measurements with compensation (floating point) and a self test. The caller
// supplies the bus and delay callbacks; results are BME680_OK (0), negative errors or
// positive warnings.
#pragma once

#include <cstdint>

#define BME680_OK 0
#define BME680_E_NULL_PTR -1
#define BME680_E_COM_FAIL -2
#define BME680_E_DEV_NOT_FOUND -3
#define BME680_E_INVALID_LENGTH -4
#define BME680_W_DEFINE_PWR_MODE 1
#define BME680_W_NO_NEW_DATA 2
#define BME680_W_SELF_TEST_FAILED 3

#define BME680_I2C_ADDR_PRIMARY 0x76
#define BME680_CHIP_ID 0x61
#define BME680_I2C_INTF 1

#define BME680_SLEEP_MODE 0
#define BME680_FORCED_MODE 1

#define BME680_OS_NONE 0
#define BME680_OS_1X 1
#define BME680_OS_2X 2
#define BME680_OS_4X 3
#define BME680_OS_8X 4
#define BME680_OS_16X 5

#define BME680_DISABLE_GAS_MEAS 0
#define BME680_ENABLE_GAS_MEAS 1

// Settings selectors of bme680_set_sensor_settings
#define BME680_OST_SEL 1
// Each selector is a separate bit, so several are ORed into one call: temperature plus pressure
// oversampling is 1 | 2 = 3.
#define BME680_OSP_SEL 2
#define BME680_OSH_SEL 4
#define BME680_GAS_MEAS_SEL 8
#define BME680_FILTER_SEL 16
#define BME680_HCNTRL_SEL 32
#define BME680_RUN_GAS_SEL 64
#define BME680_NBCONV_SEL 128

// These three bits end up together in bme680_field_data.status, although the chip reports new data
// in the first byte of the field block and the two gas bits in the last.
#define BME680_NEW_DATA_MSK 0x80
#define BME680_GASM_VALID_MSK 0x20
#define BME680_HEAT_STAB_MSK 0x10

// Reads and writes share this signature, and a return of 0 means success. Any other value is kept
// in com_rslt and reported as BME680_E_COM_FAIL.
typedef int8_t (*bme680_com_fptr_t)(uint8_t dev_id, uint8_t reg_addr, uint8_t* data, uint16_t len);
typedef void (*bme680_delay_fptr_t)(uint32_t period_ms);

struct bme680_calib_data {
  uint16_t par_h1, par_h2;
  int8_t par_h3, par_h4, par_h5;
  uint8_t par_h6;
  int8_t par_h7;
  int8_t par_gh1;
  int16_t par_gh2;
  int8_t par_gh3;
  uint16_t par_t1;
  int16_t par_t2;
  int8_t par_t3;
  uint16_t par_p1;
  int16_t par_p2;
  int8_t par_p3;
  int16_t par_p4, par_p5;
  int8_t par_p6, par_p7;
  int16_t par_p8, par_p9;
  uint8_t par_p10;
  // Not a chip coefficient: each temperature compensation overwrites it, and the pressure and
  // humidity formulas read it.
  float t_fine;
  uint8_t res_heat_range;
  int8_t res_heat_val;
  int8_t range_sw_err;
};

struct bme680_tph_sett {
  uint8_t os_hum;
  uint8_t os_temp;
  uint8_t os_pres;
  uint8_t filter;
};

struct bme680_gas_sett {
  uint8_t nb_conv;
  uint8_t heatr_ctrl;
  uint8_t run_gas;
  uint16_t heatr_temp;  // degrees Celsius
  uint16_t heatr_dur;   // ms
};

struct bme680_dev {
  uint8_t chip_id;
  uint8_t dev_id;
  uint8_t intf;
  // Ambient temperature in degrees Celsius, an input to the heater resistance formula. Set it
  // before selecting BME680_GAS_MEAS_SEL, because the register value is computed at that moment.
  int8_t amb_temp;
  bme680_calib_data calib;
  bme680_tph_sett tph_sett;
  bme680_gas_sett gas_sett;
  uint8_t power_mode;
  bme680_com_fptr_t read;
  bme680_com_fptr_t write;
  bme680_delay_fptr_t delay_ms;
  // Raw result of the last bus callback, useful for finding the cause behind BME680_E_COM_FAIL.
  int8_t com_rslt;
};

// After BME680_W_NO_NEW_DATA only the status and the two indexes have been written; the four
// readings keep their earlier contents.
struct bme680_field_data {
  uint8_t status;
  uint8_t gas_index;
  uint8_t meas_index;
  float temperature;     // degrees Celsius
  float pressure;        // Pa
  float humidity;        // %
  float gas_resistance;  // ohm
};

int8_t bme680_init(bme680_dev* dev);
int8_t bme680_set_sensor_settings(uint16_t desired_settings, bme680_dev* dev);
// Gives milliseconds to wait between bme680_set_sensor_mode and bme680_get_sensor_data.
void bme680_get_profile_dur(uint16_t* duration, const bme680_dev* dev);
int8_t bme680_set_sensor_mode(bme680_dev* dev);
int8_t bme680_get_sensor_data(bme680_field_data* data, bme680_dev* dev);
int8_t bme680_self_test(bme680_dev* dev);
