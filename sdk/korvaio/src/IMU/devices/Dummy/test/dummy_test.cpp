/*
 * Creates the Dummy IMU through the factory and checks its fixed readings, its successful Init and
 * its failing Ping, including the info text that survives the failure.
 */
#include <gtest/gtest.h>

#include "ACT/Base.hpp"
#include "IMU/IMU.hpp"

TEST(DummyImu, FixedValuesAndFailingPing) {
  auto imu = KorvaIO::IMU::Factory().Create(KorvaIO::IMU::Devices::Dummy);
  ASSERT_NE(imu, nullptr);
  // A config of another family passes because Dummy::Init never looks at its argument.
  KorvaIO::ACT::ConfigBase other;  // any record will do
  KorvaIO::VoidResponse r;
  EXPECT_TRUE(imu->Init(other, r));
  EXPECT_EQ(r.info, "Dummy IMU: initialized");
  EXPECT_FALSE(imu->Ping(r));
  EXPECT_EQ(r.message, "function not implemented");
  EXPECT_EQ(r.info, "Dummy IMU: Ping not implemented on purpose");
  KorvaIO::FloatVec3Response v;
  EXPECT_TRUE(imu->ReadAccel(v));
  EXPECT_EQ(std::vector<float>({v.x, v.y, v.z}), std::vector<float>({0.0f, 1.0f, -999.9f}));
  EXPECT_TRUE(imu->ReadGyro(v));
  EXPECT_EQ(std::vector<float>({v.x, v.y, v.z}), std::vector<float>({0.0f, -1.0f, 999.0f}));
  EXPECT_EQ(v.info, "Dummy IMU: ReadGyro");
  KorvaIO::ValueResponse<float> t;
  EXPECT_TRUE(imu->ReadTemperature(t));
  EXPECT_EQ(t.value, -666.0f);
}
