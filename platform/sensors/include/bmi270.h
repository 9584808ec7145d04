// BMI270 driver calls: chip start-up with the configuration image upload, sensor configuration,
// interrupt mapping, data and register reads. The caller supplies the bus and delay callbacks;
// every call returns BMI2_OK (0), a negative error or a positive warning.
#pragma once

#include <cstddef>
#include <cstdint>

#define BMI2_OK 0
#define BMI2_E_NULL_PTR -1
#define BMI2_E_COM_FAIL -2
#define BMI2_E_DEV_NOT_FOUND -3
#define BMI2_E_OUT_OF_RANGE -4
#define BMI2_E_ACC_INVALID_CFG -5
#define BMI2_E_GYRO_INVALID_CFG -6
#define BMI2_E_INVALID_SENSOR -8
#define BMI2_E_CONFIG_LOAD -9
#define BMI2_E_INVALID_INT_PIN -16
#define BMI2_W_FIFO_EMPTY 1
#define BMI2_W_FIFO_PARTIAL_READ 2

#define BMI2_I2C_INTF 1
#define BMI270_CHIP_ID 0x24

// Sensor ids
#define BMI2_ACCEL 0
#define BMI2_GYRO 1
#define BMI2_TEMP 32

// Interrupt sources and pins
#define BMI2_DRDY_INT 4
#define BMI2_INT1 1
#define BMI2_INT2 2

// Interrupt status bits (INT_STATUS_1 in the high byte)
#define BMI2_ACC_DRDY_INT_MASK 0x8000
#define BMI2_GYR_DRDY_INT_MASK 0x4000

// Output data rates, filters and ranges as the chip's register fields encode them.
#define BMI2_ACC_ODR_1600HZ 0x0C
#define BMI2_GYR_ODR_3200HZ 0x0D
#define BMI2_ACC_NORMAL_AVG4 0x02
#define BMI2_GYR_NORMAL_MODE 0x02
#define BMI2_PERF_OPT_MODE 0x01
#define BMI2_POWER_OPT_MODE 0x00
#define BMI2_ACC_RANGE_2G 0x00
#define BMI2_GYR_RANGE_2000 0x00
#define BMI2_GYR_OIS_2000 0x01

typedef int8_t (*bmi2_read_fptr_t)(uint8_t reg_addr, uint8_t* data, uint32_t len, void* intf_ptr);
typedef int8_t (*bmi2_write_fptr_t)(uint8_t reg_addr, const uint8_t* data, uint32_t len, void* intf_ptr);
typedef void (*bmi2_delay_fptr_t)(uint32_t period_us, void* intf_ptr);

struct bmi2_dev {
  uint8_t chip_id;
  void* intf_ptr;
  uint8_t intf;
  uint16_t read_write_len;  // longest burst the bus takes
  const uint8_t* config_file_ptr;  // null: the built-in image
  bmi2_read_fptr_t read;
  bmi2_write_fptr_t write;
  bmi2_delay_fptr_t delay_us;
  uint8_t resolution;  // bits of the data registers, set by bmi270_init
  int8_t intf_rslt;    // result of the last bus callback
};

struct bmi2_accel_config {
  uint8_t odr;
  uint8_t bwp;
  uint8_t filter_perf;
  uint8_t range;
};

struct bmi2_gyro_config {
  uint8_t odr;
  uint8_t bwp;
  uint8_t filter_perf;
  uint8_t noise_perf;
  uint8_t range;
  uint8_t ois_range;
};

struct bmi2_sens_config {
  uint8_t type;
  union {
    bmi2_accel_config acc;
    bmi2_gyro_config gyr;
  } cfg;
};

struct bmi2_sens_axes_data {
  int16_t x;
  int16_t y;
  int16_t z;
};

struct bmi2_sens_data {
  bmi2_sens_axes_data acc;
  bmi2_sens_axes_data gyr;
  uint32_t sens_time;
};

// The configuration image uploaded by bmi270_init when config_file_ptr is null.
extern const uint8_t bmi270_config_file[];
extern const size_t bmi270_config_file_size;

int8_t bmi270_init(bmi2_dev* dev);
int8_t bmi270_get_sensor_config(bmi2_sens_config* config, uint8_t count, bmi2_dev* dev);
int8_t bmi270_set_sensor_config(bmi2_sens_config* config, uint8_t count, bmi2_dev* dev);
int8_t bmi270_sensor_enable(const uint8_t* sensor_list, uint8_t count, bmi2_dev* dev);
int8_t bmi270_sensor_disable(const uint8_t* sensor_list, uint8_t count, bmi2_dev* dev);
int8_t bmi2_map_data_int(uint8_t data_int, uint8_t int_pin, bmi2_dev* dev);
int8_t bmi2_get_int_status(uint16_t* int_status, bmi2_dev* dev);
int8_t bmi2_get_sensor_data(bmi2_sens_data* data, bmi2_dev* dev);
int8_t bmi2_get_regs(uint8_t reg_addr, uint8_t* data, uint16_t len, bmi2_dev* dev);
int8_t bmi2_set_regs(uint8_t reg_addr, const uint8_t* data, uint16_t len, bmi2_dev* dev);

// True for BMI2_OK; otherwise writes the code's text into buffer (at least
// BMI2_ERROR_TEXT_MAX bytes) and returns false.
#define BMI2_ERROR_TEXT_MAX 96
bool bmi2_check_error_code__(int8_t rslt, char* buffer);
