#include "reset_button_fixture.hpp"

using namespace std::chrono_literals;
using namespace reset_button_test;
// The whole road: a hold past 10 s leaves the marker, and the manager started next on the same
// board completes the factory reset instead of a normal start.
TEST_F(ResetButton, ManagerCompletesTheFactoryResetAtItsNextStart) {
  std::filesystem::copy(KORVA_CONFIG_TREE, root_.dir(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  root_.symlink("/proc", "/proc");
  root_.mkdir("/home/korva");
  root_.mkdir("/opt/korva/log");
  root_.write("/etc/machine-id", "6b6f72766164656d6f626f6172643031\n");

  {
    auto daemon = start();
    EXPECT_EQ(button({"press"}), "ok\n");
    EXPECT_TRUE(korva::sim::waitUntil([&] { return count(calls(), kShutdown) == 1 && !checking(*daemon); }, 40s, 50ms))
        << daemon->output();
    EXPECT_EQ(button({"release"}), "ok\n");
    EXPECT_EQ(stop(*daemon), 0);
  }
  ASSERT_TRUE(root_.exists(kMarker));
  EXPECT_EQ(count(calls(), kShutdown), 1u);

  korva::sim::Program manager({"/usr/bin/env", stubPath(), KORVA_MANAGER});
  ASSERT_TRUE(manager.waitFor("NUV Manager Ready", 20s)) << manager.output();
  const std::string out = manager.output();
  EXPECT_NE(out.find("Factory Reset Mode"), std::string::npos) << out;
  EXPECT_EQ(out.find("Normal Operation Mode"), std::string::npos) << out;
  EXPECT_FALSE(root_.exists(kMarker));
  const auto c = calls();
  EXPECT_EQ(count(c, "reboot now"), 1u);
  for (const auto& line : c) EXPECT_EQ(line.rfind("systemctl", 0), std::string::npos) << line;  // no unit switched

  // Its parameter services show that discovery is done; its own services must be absent.
  std::string services;
  korva::sim::waitUntil(
      [&] {
        korva::sim::Program list({KORVA_ROS2, "service", "list"});
        list.wait(10s);
        services = list.output();
        return services.find("_nuv_man/get_parameters") != std::string::npos;
      },
      15s, 0ms);
  ASSERT_NE(services.find("_nuv_man/get_parameters"), std::string::npos) << services;
  for (const char* name : {"/reboot\n", "/restartNUVServices\n", "/standby\n"})
    EXPECT_EQ(services.find(name), std::string::npos) << services;
}
