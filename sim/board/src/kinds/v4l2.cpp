// kind: v4l2. A V4L2 capture device (FakeV4L2Camera of sim/v4l2):
//
//   - kind: v4l2
//     path: /dev/video0
//     card: "Fake Test Camera"   # optional
//     still: false               # optional: keep each buffer's first frame
//
// Publishes the camera as FakeV4L2Camera under its path, for kinds that reshape it. An "unplug"
// line in the faults file pulls it out and plugs it in again (FakeV4L2Camera::unplug).
#include <stdexcept>

#include <korva/sim/board.hpp>
#include <korva/sim/fake_v4l2.hpp>

namespace {

using korva::sim::board::optional;

unsigned trailing_number(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] >= '0' && path[i - 1] <= '9') --i;
  return i == path.size() ? 0 : static_cast<unsigned>(std::stoul(path.substr(i)));
}

void make(const YAML::Node& entry, korva::sim::board::Board& board) {
  const auto path = korva::sim::board::required<std::string>(entry, "path");
  // The pattern's painter (and libjpeg with it) is loaded only for boards with a camera.
  std::string error;
  if (!korva::sim::FakeV4L2Camera::loadPainter(error)) throw std::runtime_error(error);
  auto cam = std::make_shared<korva::sim::FakeV4L2Camera>();
  cam->card = optional<std::string>(entry, "card", cam->card);
  cam->still = optional<bool>(entry, "still", false);
  board.publish<korva::sim::FakeV4L2Camera>(path, cam);
  board.add_device(path, cam, 81, trailing_number(path));  // videodev's major
  korva::sim::board::Board::fault(path).on_unplug([cam] { cam->unplug(); });
}

}  // namespace

KORVA_SIM_BOARD_KIND(v4l2, make)
