// Writes one waveform per IIO ADC input into a board root until killed: sine, triangle, square
// and sawtooth in turn, each channel a little slower than the one before, full 16-bit scale.
//   sim_iio_waveforms --root DIR [--device iio:device0] [--channels 1,2,4,5,6,7,9,14] [--period MS]
// The files are rewritten in place at a fixed width (never truncated), so a reader that keeps
// them open and rewinds always finds a whole number.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Value 0..65535 of waveform kind at time t for a cycle of period seconds.
int waveform(int kind, double t, double period) {
  const double phase = std::fmod(t / period, 1.0);
  double x = 0;
  switch (kind % 4) {
    case 0: x = 0.5 + 0.5 * std::sin(2 * M_PI * phase); break;
    case 1: x = phase < 0.5 ? 2 * phase : 2 * (1 - phase); break;
    case 2: x = phase < 0.5 ? 1.0 : 0.0; break;
    default: x = phase; break;
  }
  return static_cast<int>(std::lround(x * 65535));
}

int usage() {
  std::cerr << "usage: sim_iio_waveforms --root DIR [--device iio:device0] [--channels 1,2,4,5,6,7,9,14] "
               "[--period MS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, device = "iio:device0", channels = "1,2,4,5,6,7,9,14";
  int period_ms = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--root") root = v;
    else if (a == "--device") device = v;
    else if (a == "--channels") channels = v;
    else if (a == "--period") period_ms = std::max(1, std::stoi(v));
    else return usage();
  }
  if (root.empty()) return usage();

  const std::filesystem::path dir = std::filesystem::path(root) / "sys/bus/iio/devices" / device;
  std::filesystem::create_directories(dir);
  std::vector<int> fds;
  std::stringstream list(channels);
  for (std::string n; std::getline(list, n, ',');) {
    const std::string file = (dir / ("in_voltage" + n + "_raw")).string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(file.c_str());
      return 1;
    }
    if (ftruncate(fd, 6) != 0) std::perror(file.c_str());
    fds.push_back(fd);
    std::cout << file << std::endl;
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  const auto start = std::chrono::steady_clock::now();
  while (!g_stop) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (size_t i = 0; i < fds.size(); ++i) {
      char text[8];
      std::snprintf(text, sizeof text, "%-5d\n", waveform(static_cast<int>(i), t, 2.0 + i));
      if (pwrite(fds[i], text, 6, 0) != 6) std::perror("pwrite");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
