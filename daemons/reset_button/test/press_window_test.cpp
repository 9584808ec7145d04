// The press-duration windows at their edges, one step after another as the checking thread
// takes them: the armed shutdown holds through 6.0 s, blinking replaces it just above, the
// factory reset starts only above 10 s.
#include <gtest/gtest.h>

extern "C" {
enum press_action { PRESS_NONE, PRESS_ARMED, PRESS_BLINK, PRESS_FACTORY_RESET };
press_action press_window(double t, bool* shutdown_armed, bool* blink);
}

TEST(PressWindow, EdgesOfEachWindow) {
  struct Row {
    double t;
    press_action action;
    bool armed, blink;
  };
  const Row rows[] = {
      {1.9, PRESS_NONE, false, false},          {2.0, PRESS_ARMED, true, false},
      {6.0, PRESS_ARMED, true, false},          {6.01, PRESS_BLINK, false, true},
      {10.0, PRESS_BLINK, false, true},         {10.01, PRESS_FACTORY_RESET, false, false},
  };
  bool armed = false, blink = false;
  for (const Row& r : rows) {
    EXPECT_EQ(press_window(r.t, &armed, &blink), r.action) << r.t;
    EXPECT_EQ(armed, r.armed) << r.t;
    EXPECT_EQ(blink, r.blink) << r.t;
  }
}
