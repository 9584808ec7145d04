// kind: button. A push button on a line of a gpio entry above it, active low (the line reads
// low while pressed), driven through a control socket in the board root:
//
//   - kind: button
//     chip: /dev/gpiochip7
//     line: 8
//     socket: /sim/button.sock    # optional; a system path under the board root
//
// One command per connection, one line each, answered with "ok[ ...]" or "error <why>" once
// done: "press", "release", "bounce [N]" (N short presses 2 ms apart, default 5, ending
// released), "hold SECONDS" (press, wait, release; let go early, answered "ok released
// early", when the client closes or half-closes its connection), "status" ("ok
// pressed|released requested|free"). build/bin/korva-sim-button sends them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <korva/sim/board.hpp>
#include <korva/sim/fake_gpio.hpp>

namespace {

using korva::sim::FakeGpioChip;

// Waits up to `seconds` unless the client's side of the connection ends first (it read all it
// sends, so anything readable is its end); true when it ended.
bool client_left(int connection, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
    pollfd p{connection, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

std::string command(FakeGpioChip& chip, unsigned line, const std::string& text, int connection) {
  std::istringstream in(text);
  std::string word;
  in >> word;
  if (word == "press" || word == "release") {
    chip.set_input(line, word == "release");
  } else if (word == "bounce") {
    int n = 5;
    if (!(in >> n)) n = 5;
    if (n < 1 || n > 1000) return "error bounce count out of range";
    for (int i = 0; i < n; ++i) {
      chip.set_input(line, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      chip.set_input(line, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else if (word == "hold") {
    double seconds = -1;
    if (!(in >> seconds) || seconds < 0 || seconds > 3600) return "error hold needs a time in seconds";
    chip.set_input(line, false);
    const bool early = client_left(connection, seconds);
    chip.set_input(line, true);
    if (early) return "ok released early";
  } else if (word == "status") {
    const auto l = chip.line(line);
    return std::string("ok ") + (l.value ? "released" : "pressed") + (l.requested ? " requested" : " free");
  } else {
    return "error unknown command \"" + word + "\" (press, release, bounce [N], hold SECONDS, status)";
  }
  return "ok";
}

void serve(int listener, std::shared_ptr<FakeGpioChip> chip, unsigned line) {
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::string text;
    char ch;
    while (text.size() < 256 && ::read(c, &ch, 1) == 1 && ch != '\n') text += ch;
    const std::string reply = command(*chip, line, text, c) + "\n";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  }
}

void make(const YAML::Node& entry, korva::sim::board::Board& board) {
  const auto chip_path = korva::sim::board::required<std::string>(entry, "chip");
  const auto line = korva::sim::board::required<unsigned>(entry, "line");
  const auto socket_path = board.root() + korva::sim::board::optional<std::string>(entry, "socket", "/sim/button.sock");
  auto chip = board.find<FakeGpioChip>(chip_path);
  if (!chip) throw std::runtime_error("no gpio entry " + chip_path + " above");
  if (line >= chip->line_count()) throw std::runtime_error("no line " + std::to_string(line) + " on " + chip_path);
  chip->set_input(line, true);  // released

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + socket_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  ::unlink(socket_path.c_str());  // left by an earlier run
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("cannot listen on " + socket_path + ": " + why);
  }
  board.start_thread([fd, chip, line] { serve(fd, chip, line); });
}

}  // namespace

KORVA_SIM_BOARD_KIND(button, make)
