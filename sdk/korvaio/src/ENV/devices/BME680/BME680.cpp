/*
 * Drives a BME680 through the C driver and turns the driver's status codes into exceptions, which
 * SafeCall reports in the caller's response. Init comes first: it opens the bus, checks the chip,
 * configures the driver and appends a record that resource_index then names. Climate reads go
 * through Measure, which runs one forced measurement into that record's fieldData.
 * ReadGasResistance runs its own series with the heater on, then switches the gas part off again
 * for later climate reads.
 */
#include "ENV/devices/BME680/BME680.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "Util/Func.hpp"
#include "Util/I2C.hpp"

namespace KorvaIO::ENV {

// Init only appends here, so an index handed out earlier keeps naming the same record. A second
// Init on one device adds a new record and moves that device's index to it.
std::vector<std::shared_ptr<BME680_Resources>> _bme680_resources;

namespace {

constexpr int kAddress = BME680_I2C_ADDR_PRIMARY;
constexpr uint16_t kSettings = 0xCF;

// The driver's device id is 8 bits wide, a descriptor may not be: the id names a slot here.
std::vector<int>& BusSlots() {
  static std::vector<int> slots;
  return slots;
}

// An id without a slot gives -1, which both bus callbacks report to the driver as a failure.
int BusOf(unsigned char dev_id) {
  const auto& slots = BusSlots();
  return dev_id < slots.size() ? slots[dev_id] : -1;
}

// If the first bus has descriptor 300, it gets slot 0 and the driver sees dev_id 0. A descriptor
// already in the table gets its old slot back, so repeated calls do not use up slots.
uint8_t SlotFor(int fd) {
  auto& slots = BusSlots();
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i] == fd) return static_cast<uint8_t>(i);
  // Slots 0 to 255 fit the return type; a 257th distinct descriptor is refused, since its number
  // would wrap to 0.
  if (slots.size() > 255) throw std::runtime_error("BME680: too many buses");
  slots.push_back(fd);
  return static_cast<uint8_t>(slots.size() - 1);
}

// Adds a status to a running sum without letting a warning cancel an error.
int Combine(int sum, int status) {
  // The first error wins: (-2, -1) gives -2, and (2, -1) gives -1 where plain addition would give
  // 1.
  if (sum < 0) return sum;
  if (status < 0) return status;
  return sum + status;
}

}  // namespace

int8_t bme_read(unsigned char dev_id, unsigned char reg, unsigned char* data, unsigned short len) {
  const unsigned char n = static_cast<unsigned char>(len & 0xFF);
  const int fd = BusOf(dev_id);
  // ReadBytes returns a byte count, so a short read is a failure too; the driver itself expects 0
  // for success.
  if (fd < 0 || Util::I2C::ReadBytes(fd, kAddress, reg, n, data) != n) return -1;
  return 0;
}

int8_t bme_write(unsigned char dev_id, unsigned char reg, unsigned char* data, unsigned short len) {
  const int fd = BusOf(dev_id);
  // WriteBytes, unlike ReadBytes, signals success with 0 and not with the length.
  if (fd < 0 || Util::I2C::WriteBytes(fd, kAddress, reg, static_cast<unsigned char>(len & 0xFF), data) != 0) return -1;
  return 0;
}

void bme_delay(unsigned int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void _checkResult(int status, bool warnings_as_errors, std::string text) {
  // Negative is an error, positive a warning, 0 success: without warnings_as_errors a 2 passes and
  // a -2 throws.
  if (status < 0 || (status > 0 && warnings_as_errors)) {
    throw std::runtime_error(text + " Error code: " + std::to_string(status));
  }
}

BME680_Config BME680_Config::Default() {
  BME680_Config c;
  c.device = {"/dev/i2c-3", false};
  // Filled by position in declaration order, so 150 is the odd heater temperature and 350 the even
  // one.
  c.sensor = {25, BME680_OS_2X, BME680_OS_16X, BME680_OS_1X, 6, 2000, 150, 350};
  return c;
}

BME680_Resources& BME680::state() {
  // The flag has to be tested first: resource_index starts at 0, which may be another device's
  // record.
  if (!initialised_) throw std::runtime_error("BME680: not initialised");
  return *_bme680_resources.at(resource_index);
}

void BME680::CheckChipId() {
  // An uninitialised device keeps fd at -1 and so fails below with id 255, without reaching the
  // throw in state().
  const int fd = _bme680_resources.empty() || !initialised_ ? -1 : state().busFd;
  uint8_t id = 255;
  if (fd < 0 || Util::I2C::ReadBytes(fd, kAddress, 0xD0, 1, &id) != 1) id = 255;
  if (id != BME680_CHIP_ID) throw std::runtime_error("BME680: Error reading the chip ID! " + std::to_string(id));
}

bool BME680::Init(const KorvaIO::ConfigBase& config, KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        // A config of another type makes this reference cast throw before any member changes.
        const auto& cfg = dynamic_cast<const BME680_Config&>(config);
        Configuration = std::make_shared<BME680_Config>(cfg);
        auto res = std::make_shared<BME680_Resources>();
        std::memset(res.get(), 0, sizeof(BME680_Resources));
        res->busFd = Util::I2C::Init(cfg.device.i2c_bus);
        if (res->busFd == -1) throw std::runtime_error("BME680: i2c_init failed to return valid port");
        // The descriptor is open from here on, so each failure up to the catch must close it
        // before the exception leaves.
        try {
          bme680_dev& dev = res->driverDevice;
          dev.chip_id = BME680_CHIP_ID;
          dev.dev_id = SlotFor(res->busFd);
          dev.intf = BME680_I2C_INTF;
          dev.amb_temp = cfg.sensor.ambient_temperature;
          dev.read = bme_read;
          dev.write = bme_write;
          dev.delay_ms = bme_delay;

          uint8_t id = 255;
          if (Util::I2C::ReadBytes(res->busFd, kAddress, 0xD0, 1, &id) != 1) id = 255;
          if (id != BME680_CHIP_ID) throw std::runtime_error("BME680: Error reading the chip ID! " + std::to_string(id));

          const bool strict = cfg.device.warnings_as_errors;
          _checkResult(bme680_init(&dev), strict, "BME680: Error during initialization.");
          dev.power_mode = BME680_FORCED_MODE;
          dev.tph_sett.os_hum = cfg.sensor.humidity_oversampling;
          dev.tph_sett.os_pres = cfg.sensor.pressure_oversampling;
          dev.tph_sett.os_temp = cfg.sensor.temperature_oversampling;
          dev.gas_sett.run_gas = BME680_DISABLE_GAS_MEAS;
          _checkResult(bme680_set_sensor_settings(kSettings, &dev), strict, "BME680: Error while setting config.");
          // Has to follow the settings above, because the driver derives the duration from the
          // oversampling and from gas being off. The default settings give 43 ms.
          bme680_get_profile_dur(&res->measureDuration, &dev);
        } catch (...) {
          Util::I2C::Close(res->busFd);
          throw;
        }
        // The record is published only after all steps succeeded, so a failed Init adds nothing to
        // the list. The size before push_back is the new record's index.
        resource_index = static_cast<uint16_t>(_bme680_resources.size());
        _bme680_resources.push_back(res);
        initialised_ = true;
      },
      response);
}

bool BME680::Ping(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall([&]() { CheckChipId(); }, response);
}

bool BME680::SelfTest(KorvaIO::VoidResponse& response) {
  return Util::Func::SafeCall(
      [&]() {
        CheckChipId();
        // Strict whatever the configuration says: the driver reports a failed self test as a
        // positive code, which would otherwise pass as a warning.
        _checkResult(bme680_self_test(&state().driverDevice), true, "BME680: Error during self test.");
      },
      response);
}

void BME680::Measure() {
  BME680_Resources& res = state();
  const bool strict = Configuration->device.warnings_as_errors;
  // Needed before each reading, since the chip goes back to sleep after one forced measurement.
  _checkResult(bme680_set_sensor_mode(&res.driverDevice), strict, "BME680: Error! Couldn't initiate measurement.");
  res.driverDevice.delay_ms(res.measureDuration);
  const int status = bme680_get_sensor_data(&res.fieldData, &res.driverDevice);
  _checkResult(status, strict, "BME680: Error! Couldn't read sensor data.");
  // Without new data the record holds the previous measurement: never pass it off as new.
  if (status == BME680_W_NO_NEW_DATA) throw std::runtime_error("BME680: Error! Couldn't read sensor data. Error code: 2");
}

bool BME680::ReadTPH(KorvaIO::ArrayResponse<float, 3>& response) {
  return Util::Func::SafeCall(
      [&]() {
        Measure();
        const auto& d = state().fieldData;
        response.value = {d.temperature, d.pressure, d.humidity};
      },
      response);
}

bool BME680::ReadTemperature(KorvaIO::ValueResponse<float>& response) {
  // The comma operator finishes Measure before fieldData is read; if Measure throws,
  // response.value keeps its old content.
  return Util::Func::SafeCall([&]() { Measure(), response.value = state().fieldData.temperature; }, response);
}

bool BME680::ReadPressure(KorvaIO::ValueResponse<float>& response) {
  return Util::Func::SafeCall([&]() { Measure(), response.value = state().fieldData.pressure; }, response);
}

bool BME680::ReadHumidity(KorvaIO::ValueResponse<float>& response) {
  return Util::Func::SafeCall([&]() { Measure(), response.value = state().fieldData.humidity; }, response);
}

bool BME680::ReadGasResistance(KorvaIO::ValueResponse<float>& response) {
  return Util::Func::SafeCall(
      [&]() {
        BME680_Resources& res = state();
        const BME680_SensorSettings& s = Configuration->sensor;
        const bool strict = Configuration->device.warnings_as_errors;
        const char* failure = "BME680: Error while reading gas resistance.";
        // The ratio needs measurements 3, 4 and 5.
        if (s.gas_samples < 6) throw std::runtime_error(std::string(failure) + " gas_samples must be at least 6");
        bme680_dev& dev = res.driverDevice;
        dev.gas_sett.run_gas = BME680_ENABLE_GAS_MEAS;
        dev.gas_sett.heatr_dur = s.heater_duration;
        // A local duration that includes the heating time; the record's measureDuration stays
        // valid for climate reads without gas.
        uint16_t wait = 0;
        bme680_get_profile_dur(&wait, &dev);

        std::vector<bme680_field_data> samples(s.gas_samples);
        int status = 0;
        uint16_t done = 0;
        // Any nonzero status ends the series, warnings included, so samples below done are
        // complete ones.
        for (uint16_t i = 0; i < s.gas_samples && status == 0; ++i) {
          dev.gas_sett.heatr_temp = i % 2 == 0 ? s.heater_temperature_even : s.heater_temperature_odd;
          // The heater temperature changes each round and reaches the chip only through this call.
          status = bme680_set_sensor_settings(kSettings, &dev);
          if (status != 0) break;
          status = bme680_set_sensor_mode(&dev);
          if (status != 0) break;
          dev.delay_ms(wait);
          status = bme680_get_sensor_data(&samples[i], &dev);
          if (status == 0) done = static_cast<uint16_t>(i + 1);
        }
        // Reached after a failed series as well; otherwise later climate reads would run with gas
        // on but wait only for the shorter measureDuration.
        dev.gas_sett.run_gas = BME680_DISABLE_GAS_MEAS;
        status = Combine(status, bme680_set_sensor_settings(kSettings, &dev));
        _checkResult(status, strict, failure);
        // Catches a series cut short by a tolerated warning: a 2 at i = 4 passes the check above
        // but leaves done at 4, so samples 4 and 5 are not usable. The same warning at i = 6 of a
        // longer series still gives a ratio.
        if (done < 6) throw std::runtime_error(std::string(failure) + " Error code: " + std::to_string(status));
        const float value =
            (samples[3].gas_resistance + samples[5].gas_resistance) / (2 * samples[4].gas_resistance);
        // The ratio must reach 1.2. Resistances 25000, 20000, 25000 give 1.25, and 6.25 passes;
        // 22000, 19000, 21000 give about 1.13, and 5.66 fails, leaving response.value unchanged.
        if (5 * value < 6) throw std::runtime_error(failure);
        response.value = value;
      },
      response);
}

}  // namespace KorvaIO::ENV
