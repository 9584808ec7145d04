// The V4L2 camera probes' frame files, written into the working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "probe_tools.hpp"

namespace {

using Probe = korva::probe::test::Run;
using namespace std::chrono_literals;

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Case {
  const char* tool;
  const char* file;  // the file named by the report after some hundred frames
};

TEST(CameraProbe, WritesTheLastFrameEveryHundredFrames) {
  const Case cases[] = {
      {"probe_cam_v4l2_read", "frame_v4l2.jpg"},
      {"probe_cam_v4l2_settings", "br_0.1-sa_0.5-co_0.5-ga_0.5-wb_0.5.jpg"},
      {"probe_cam_v4l2_settings", "br_0.5-sa_0.0-co_0.5-ga_0.5-wb_0.5.jpg"},  // frame 1000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    korva::sim::BoardRoot root;
    root.write("/sim/board.yaml",
               "devices:\n"
               "  - kind: v4l2\n"
               "    path: /dev/video0\n"
               "    still: true\n");
    const std::string work = root.path("/work");
    root.mkdir("/work");
    ASSERT_EQ(chdir(work.c_str()), 0);  // the tool writes into its working directory
    Probe run(korva::probe::test::tool(c.tool, {"0", "640", "480", "0", "0"}));
    const std::string file = work + "/" + c.file;
    // The tool may still be writing the file when it appears, and it rewrites it every hundred frames:
    // keep the contents seen once they are the whole reported frame.
    std::string text;
    const bool written = run.readUntil(
        [&] {
          if (access(file.c_str(), F_OK) != 0) return false;
          text = fileText(file);
          return !text.empty() &&
                 run.out().find("data size: " + std::to_string(text.size()) + " approx. frequency [Hz]: ") !=
                     std::string::npos;
        },
        20s);
    run.signal(SIGTERM);
    run.wait(5s);
    ASSERT_TRUE(written) << run.out() << run.err();
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xFF);  // a JPEG image
    EXPECT_EQ(static_cast<unsigned char>(text[1]), 0xD8);
    ASSERT_EQ(chdir("/"), 0);
  }
}

}  // namespace
