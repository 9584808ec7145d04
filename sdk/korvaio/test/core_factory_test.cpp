// The family factories: registered ids create their device class, unknown ids give nothing.
#include <typeinfo>

#include <gtest/gtest.h>

#include "ACT/ACT.hpp"
#include "CAM/CAM.hpp"
#include "ENV/ENV.hpp"
#include "GNSS/GNSS.hpp"
#include "IMU/IMU.hpp"
#include "SON/SON.hpp"

namespace {

// A family of our own, to check the factory pattern independent of which devices are built.
struct FakeBase : KorvaIO::Base {
  bool Init(const KorvaIO::ConfigBase&, KorvaIO::VoidResponse&) override { return true; }
  bool Ping(KorvaIO::VoidResponse&) override { return true; }
};
struct DevA : FakeBase {
  // Left without an initialiser on purpose of the check below: it is zero only if the factory
  // value-initialises the object. Giving it a default here would make that check pass whatever the
  // factory does.
  int zeroed;
};
struct DevB : FakeBase {};
enum class Ids : unsigned char { A = 0, B = 1 };

// Checks one registered id: the factory must give a device of the expected class, and a second
// call must give another object. A failed ASSERT leaves only this helper, not the test that called
// it.
template <typename Factory, typename Devices, typename Expected>
void ExpectCreates(Devices id) {
  Factory f;
  auto a = f.Create(id);
  auto b = f.Create(id);
  ASSERT_TRUE(a) << typeid(Expected).name();
  // Both devices are still alive here, so equal addresses could only mean a shared object, not
  // reused memory.
  EXPECT_NE(a.get(), b.get());
  // Create returns a base pointer, so the dynamic cast is what proves the concrete class.
  EXPECT_NE(dynamic_cast<Expected*>(a.get()), nullptr);
  EXPECT_EQ(a->resource_index, 0);
}

}  // namespace

TEST(Factory, PatternRegistersReplacesAndRefuses) {
  KorvaIO::Detail::FactoryOf<FakeBase, Ids> f;
  f.Register<0, DevA>();
  auto a = f.Create(Ids::A);
  ASSERT_TRUE(a);
  EXPECT_NE(dynamic_cast<DevA*>(a.get()), nullptr);
  EXPECT_EQ(static_cast<DevA*>(a.get())->zeroed, 0);  // value-initialised
  // An id that was not registered gives an empty pointer, not an exception.
  EXPECT_FALSE(f.Create(Ids::B));
  f.Register<0, DevB>();  // a second registration replaces the first
  // The temporary device lives until the end of the full expression, so the raw pointer is valid
  // during the cast.
  EXPECT_NE(dynamic_cast<DevB*>(f.Create(Ids::A).get()), nullptr);
  // Registering id 0 twice leaves one entry, so the second maker took the place of the first.
  EXPECT_EQ(f.makers.size(), 1u);
}

TEST(Factory, FamilyIds) {
  // The ids are compared as plain numbers, so inserting or reordering a device in one of these
  // enums fails here even though the code using the names still compiles.
  EXPECT_EQ(static_cast<int>(KorvaIO::IMU::Devices::Dummy), 0);
  EXPECT_EQ(static_cast<int>(KorvaIO::IMU::Devices::BNO055), 1);
  EXPECT_EQ(static_cast<int>(KorvaIO::IMU::Devices::BMI270), 2);
  EXPECT_EQ(static_cast<int>(KorvaIO::ACT::Devices::Servo), 0);
  EXPECT_EQ(static_cast<int>(KorvaIO::CAM::Devices::GenericOpenCV), 0);
  EXPECT_EQ(static_cast<int>(KorvaIO::CAM::Devices::GenericV4L2), 1);
  EXPECT_EQ(static_cast<int>(KorvaIO::SON::Devices::RCWL1005), 0);
  EXPECT_EQ(static_cast<int>(KorvaIO::ENV::Devices::BME680), 0);

  // Each cast makes the first number after the ids listed above, such as 3 for the IMU family with
  // 0 to 2, and must be refused in every build.
  EXPECT_FALSE(KorvaIO::IMU::Factory().Create(static_cast<KorvaIO::IMU::Devices>(3)));
  EXPECT_FALSE(KorvaIO::CAM::Factory().Create(static_cast<KorvaIO::CAM::Devices>(2)));
  EXPECT_FALSE(KorvaIO::ACT::Factory().Create(static_cast<KorvaIO::ACT::Devices>(1)));

#ifdef KORVAIO_IMU_HAS_DUMMY
  // Each of these checks is compiled only when the macro for its device is defined, so a build
  // without that device skips it and does not fail.
  ExpectCreates<KorvaIO::IMU::Factory, KorvaIO::IMU::Devices, KorvaIO::IMU::Dummy>(KorvaIO::IMU::Devices::Dummy);
#endif
#ifdef KORVAIO_IMU_HAS_BNO055
  ExpectCreates<KorvaIO::IMU::Factory, KorvaIO::IMU::Devices, KorvaIO::IMU::BNO055>(KorvaIO::IMU::Devices::BNO055);
#endif
#ifdef KORVAIO_IMU_HAS_BMI270
  ExpectCreates<KorvaIO::IMU::Factory, KorvaIO::IMU::Devices, KorvaIO::IMU::BMI270>(KorvaIO::IMU::Devices::BMI270);
#endif
#ifdef KORVAIO_ACT_HAS_SERVO
  ExpectCreates<KorvaIO::ACT::Factory, KorvaIO::ACT::Devices, KorvaIO::ACT::Servo>(KorvaIO::ACT::Devices::Servo);
#endif
#ifdef KORVAIO_CAM_HAS_GENERICOPENCV
  // From its plugin: a fresh device each time (its class is checked by the plugin's own test).
  {
    KorvaIO::CAM::Factory f;
    auto a = f.Create(KorvaIO::CAM::Devices::GenericOpenCV);
    auto b = f.Create(KorvaIO::CAM::Devices::GenericOpenCV);
    // Asserted before use, so a plugin that did not load ends the test here.
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
  }
#endif
#ifdef KORVAIO_CAM_HAS_GENERICV4L2
  ExpectCreates<KorvaIO::CAM::Factory, KorvaIO::CAM::Devices, KorvaIO::CAM::GenericV4L2>(
      KorvaIO::CAM::Devices::GenericV4L2);
#endif
#ifdef KORVAIO_SON_HAS_RCWL1005
  ExpectCreates<KorvaIO::SON::Factory, KorvaIO::SON::Devices, KorvaIO::SON::RCWL1005>(KorvaIO::SON::Devices::RCWL1005);
#endif
#ifdef KORVAIO_ENV_HAS_BME680
  ExpectCreates<KorvaIO::ENV::Factory, KorvaIO::ENV::Devices, KorvaIO::ENV::BME680>(KorvaIO::ENV::Devices::BME680);
#endif
#ifdef KORVAIO_GNSS_HAS_MTK33X9
  ExpectCreates<KorvaIO::GNSS::Factory, KorvaIO::GNSS::Devices, KorvaIO::GNSS::MTK33x9>(KorvaIO::GNSS::Devices::MTK33x9);
#endif
#ifdef KORVAIO_GNSS_HAS_ERINOMEI
  ExpectCreates<KorvaIO::GNSS::Factory, KorvaIO::GNSS::Devices, KorvaIO::GNSS::ErinomeI>(
      KorvaIO::GNSS::Devices::ErinomeI);
#endif
}

// A plugin that is not there: every call of the stand-in fails naming it and the package that
// brings it; nothing throws.
TEST(Factory, MissingPluginFailsNamingIt) {
  auto cam = KorvaIO::CAM::CreatePluginDevice("KorvaIO_absent", "Nothing", "korva-nothing");
  // Creation itself succeeds without the plugin; the failure shows up in the calls made on the
  // device.
  ASSERT_TRUE(cam);
  KorvaIO::VoidResponse r;
  EXPECT_FALSE(cam->Ping(r));
  EXPECT_NE(r.message.find("libKorvaIO_absent.so"), std::string::npos) << r.message;
  KorvaIO::VecResponse<unsigned char> frame;
  // Starts with one byte in it, so the empty check below proves that the failed read cleared the
  // old frame.
  frame.value = {1};
  EXPECT_FALSE(cam->ReadFrame(frame));
  EXPECT_TRUE(frame.value.empty());
  KorvaIO::CAM::ConfigBase cfg;
  EXPECT_FALSE(cam->Init(cfg, r));
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(r.message.rfind("ERROR: plugin ", 0), 0u) << r.message;
  EXPECT_NE(r.message.find("the Nothing camera needs the package korva-nothing"), std::string::npos) << r.message;
}
