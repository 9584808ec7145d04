/*
 * Checks how SafeCall turns the outcome of a callable into a response record, and what response
 * records hold when fresh. Each table row runs one body through SafeCall on a response that
 * already has an old message and the wrong success flag, so a field that SafeCall fails to set
 * shows in the comparison. The second test covers default values and the conversion of time points
 * to whole milliseconds.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Core/Response.hpp"
#include "Util/Exceptions.hpp"
#include "Util/Func.hpp"
#include "Util/Time.hpp"

using KorvaIO::Util::Func::SafeCall;

TEST(SafeCall, FillsResponseFromBodyOutcome) {
  struct Case {
    const char* name;
    std::function<void()> body;
    bool ok;
    const char* message;
  } cases[] = {
      {"success keeps old message", [] {}, true, "earlier failure"},
      {"runtime_error", [] { throw std::runtime_error("ping failed"); }, false, "ping failed"},
      {"not implemented", [] { throw KorvaIO::Util::NotImplementedException(); }, false,
       "function not implemented"},
      {"bad_cast", [] { throw std::bad_cast(); }, false, std::bad_cast().what()},
      {"integer", [] { throw 42; }, false, "unknown"},
      {"string literal", [] { throw "text"; }, false, "unknown"},
  };
  for (const auto& c : cases) {
    KorvaIO::ValueResponse<int> r;
    r.message = "earlier failure";
    // Starts as the opposite of the expected flag, so the check below passes only if SafeCall sets
    // it on success as well as on failure.
    r.success = !c.ok;
    const auto before = std::chrono::system_clock::now();
    const bool result = SafeCall(
        [&] {
          r.value = 7;  // payload written before a throw stays
          r.info = "note";
          c.body();
        },
        r);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result, c.ok);
    EXPECT_EQ(r.success, c.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.value, 7);
    EXPECT_EQ(r.info, "note");
    EXPECT_GE(r.timestamp, before);
  }
}

TEST(Responses, FreshRecordsAndTime) {
  KorvaIO::FloatVec4Response q;
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_EQ(q.z, 0.0f);
  EXPECT_EQ(q.w, 1.0f);
  KorvaIO::FloatVec3Response v;
  EXPECT_EQ(v.x + v.y + v.z, 0.0f);
  KorvaIO::VoidResponse r;
  EXPECT_EQ(KorvaIO::Util::Time::GetMsFromTimePoint(r.timestamp), 0);
  EXPECT_TRUE(r.message.empty());
  KorvaIO::ArrayResponse<unsigned long long, 3> a;
  EXPECT_EQ(a.value.size(), 3u);

  const auto tp = std::chrono::system_clock::time_point(std::chrono::microseconds(1999));
  // 1999 microseconds are 1.999 ms; the fraction is cut off, not rounded up to 2.
  EXPECT_EQ(KorvaIO::Util::Time::GetMsFromTimePoint(tp), 1);
  const long long now = KorvaIO::Util::Time::NowMs();
  // The two clocks are read one after the other, so a second of slack is allowed.
  EXPECT_NEAR(static_cast<double>(now),
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()),
              1000.0);
}
