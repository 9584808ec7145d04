// The fuzz entry over the committed seeds and fixed mutations of them, as an ordinary test.
// KORVA_CDR_WRITE_SEEDS=1 rewrites the seeds from the samples below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <diagnostic_msgs/msg/diagnostic_array.hpp>
#include <rcl_interfaces/msg/parameter_event.hpp>
#include <rmw_dds_common/msg/participant_entities_info.hpp>
#include <sensor_msgs/msg/camera_info.hpp>
#include <sensor_msgs/msg/image.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <tf2_msgs/msg/tf_message.hpp>

#include "../../platform/ros2/cdr/test/cdr_test_util.hpp"
#include "cdr_fuzz_entry.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

std::vector<Bytes> read_seeds() {
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(KORVA_CDR_CORPUS)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> seeds;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

// Selector byte + encoding, for a message of one of the fuzzed types.
template <class T>
Bytes seed(const T& msg) {
  const auto* mm = members_of<T>();
  size_t index = 0;
  while (korva_cdr_fuzz::type_at(index) != mm) ++index;
  Bytes b;
  korva_cdr::serialize(mm, &msg, b);
  b.insert(b.begin(), static_cast<uint8_t>(index));
  return b;
}

std::vector<std::pair<std::string, Bytes>> samples() {
  sensor_msgs::msg::JointState js;
  js.name = {"a", "b"};
  js.position = {1.0, 2.0};
  sensor_msgs::msg::Image img;
  img.encoding = "mono8";
  img.width = 4;
  img.height = 2;
  img.data.assign(8, 0x55);
  sensor_msgs::msg::CameraInfo ci;
  ci.distortion_model = "plumb_bob";
  ci.d = {0.1, 0.2, 0.0, 0.0, 0.0};
  diagnostic_msgs::msg::DiagnosticArray da;
  da.status.resize(1);
  da.status[0].name = "x";
  da.status[0].values.resize(1);
  tf2_msgs::msg::TFMessage tf;
  tf.transforms.resize(1);
  tf.transforms[0].child_frame_id = "c";
  rcl_interfaces::msg::ParameterEvent ev;
  ev.new_parameters.resize(1);
  ev.new_parameters[0].value.bool_array_value = {true};
  rmw_dds_common::msg::ParticipantEntitiesInfo pi;
  pi.node_entities_info_seq.resize(1);
  pi.node_entities_info_seq[0].node_name = "n";
  pi.node_entities_info_seq[0].writer_gid_seq.resize(1);
  return {
      {"joint_state", seed(js)},          {"image", seed(img)},
      {"camera_info", seed(ci)},          {"diagnostic_array", seed(da)},
      {"tf_message", seed(tf)},           {"parameter_event", seed(ev)},
      {"participant_info", seed(pi)},     {"kitchen_sink_full", seed(kitchen_sink(true))},
      {"kitchen_sink_empty", seed(kitchen_sink(false))},
  };
}

TEST(CdrFuzzSeeds, WriteSeedsOnRequest) {
  if (!std::getenv("KORVA_CDR_WRITE_SEEDS")) GTEST_SKIP() << "set KORVA_CDR_WRITE_SEEDS=1";
  for (const auto& [name, bytes] : samples()) {
    std::ofstream(fs::path(KORVA_CDR_CORPUS) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

TEST(CdrFuzzSeeds, EverySeedIsAccepted) {
  auto seeds = read_seeds();
  ASSERT_FALSE(seeds.empty());
  for (const Bytes& s : seeds) EXPECT_TRUE(korva_cdr_fuzz::run_one(s.data(), s.size()));
}

// Every cut, every byte forced to 0xFF, and a fixed stream of random flips per seed, under
// every fuzzed type: the entry traps on any inconsistency, the sanitizers on any over-read.
TEST(CdrFuzzSeeds, MutationsStayConsistent) {
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto run = [](const Bytes& b) { korva_cdr_fuzz::run_one(b.data(), b.size()); };
  for (const Bytes& s : read_seeds()) {
    for (size_t len = 0; len < s.size(); ++len) run(Bytes(s.begin(), s.begin() + len));
    for (size_t i = 1; i < s.size(); ++i) {
      Bytes m = s;
      m[i] = 0xFF;
      run(m);
    }
    for (size_t type = 0; type < korva_cdr_fuzz::type_count(); ++type) {
      Bytes m = s;
      m[0] = static_cast<uint8_t>(type);
      run(m);
    }
    for (int k = 0; k < 2000; ++k) {
      Bytes m = s;
      m[1 + next() % (m.size() - 1)] ^= static_cast<uint8_t>(1u << (next() % 8));
      run(m);
    }
  }
}

}  // namespace
