// kind: v4l2_model. Shapes the camera of an earlier v4l2 entry as a described model
// (FakeV4L2Camera::describe: its formats, sizes and controls):
//
//   - kind: v4l2_model
//     camera: /dev/video0
//     model: usb                 # usb | thermal
//     marker: false              # optional: a moving tag36h11 marker (id 7) in the pattern
#include <stdexcept>

#include <korva/sim/board.hpp>
#include <korva/sim/fake_v4l2.hpp>

namespace {

void make(const YAML::Node& entry, korva::sim::board::Board& board) {
  const auto path = korva::sim::board::required<std::string>(entry, "camera");
  const auto model = korva::sim::board::required<std::string>(entry, "model");
  auto cam = board.find<korva::sim::FakeV4L2Camera>(path);
  if (!cam) throw std::runtime_error("no v4l2 camera at " + path);
  if (!cam->describe(model)) throw std::runtime_error("unknown camera model '" + model + "' (usb, thermal)");
  cam->marker = korva::sim::board::optional<bool>(entry, "marker", false);
}

}  // namespace

KORVA_SIM_BOARD_KIND(v4l2_model, make)
