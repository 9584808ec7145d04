// korva-sim-button: presses the simulated reset button of a board root (the button entry of
// its board simulator file; the preloaded program must be running).
//
//   korva-sim-button press | release | bounce [N] | hold SECONDS | status
//
// Talks to $KORVA_ROOT/sim/button.sock (or --socket PATH), prints the answer and exits 0 when
// it is "ok", 1 otherwise (an error answer, or none: the board stopped), 2 with the usage for
// bad arguments. A hold ended early (Ctrl-C, SIGTERM, SIGHUP)
// lets go of the button before the tool ends: the simulator releases it as soon as the
// connection of its hold closes, whatever ended the tool.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kUsage =
    "usage: korva-sim-button [--socket PATH] press | release | bounce [N] | hold SECONDS | status\n";

int usage(const char* why) {
  std::fprintf(stderr, "korva-sim-button: %s\n%s", why, kUsage);
  return 2;
}

// The whole text is a decimal number within [low, high].
bool wholeIn(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  return *text != 0 && *end == 0 && errno == 0 && v >= low && v <= high;
}

bool secondsIn(const char* text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  return *text != 0 && *end == 0 && errno == 0 && v >= low && v <= high;
}

volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) { g_signal = sig; }

// Reads the answer; a signal meanwhile half-closes the connection, which ends a hold with the
// button released, and the answer to that is still read.
std::string answer(int fd) {
  std::string reply;
  bool told = false;
  for (;;) {
    if (g_signal != 0 && !told) {
      ::shutdown(fd, SHUT_WR);
      told = true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  int i = 1;
  if (i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
    socket_path = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage("no command");
  // Every usage error is found here, before the board is asked: status 2 and the usage.
  const std::string word = argv[i];
  const int extra = argc - i - 1;
  std::string why;
  if (word == "press" || word == "release" || word == "status") {
    if (extra > 0) why = word + " takes no argument, got \"" + argv[i + 1] + "\"";
  } else if (word == "bounce") {
    if (extra > 1) why = "bounce takes at most one count";
    else if (extra == 1 && !wholeIn(argv[i + 1], 1, 1000)) why = "bounce count must be 1 to 1000";
  } else if (word == "hold") {
    if (extra != 1) why = "hold takes one time in seconds";
    else if (!secondsIn(argv[i + 1], 0, 3600)) why = "hold time must be 0 to 3600 seconds";
  } else {
    why = "unknown command \"" + word + "\"";
  }
  if (!why.empty()) return usage(why.c_str());
  std::string text;
  for (; i < argc; ++i) text += std::string(text.empty() ? "" : " ") + argv[i];
  if (socket_path.empty()) {
    const char* root = std::getenv("KORVA_ROOT");
    if (root == nullptr || *root == 0) return usage("KORVA_ROOT is not set (or give --socket)");
    socket_path = std::string(root) + "/sim/button.sock";
  }

  // Without SA_RESTART: a signal wakes the wait for the answer.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return usage("socket path too long");
  std::strcpy(addr.sun_path, socket_path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "korva-sim-button: cannot reach %s: %s (is the program on the board simulator running?)\n",
                 socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  text += "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::fprintf(stderr, "korva-sim-button: send failed: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string reply = answer(fd);
  close(fd);
  std::fputs(reply.c_str(), stdout);
  if (reply.empty() && g_signal == 0) {
    // The simulator answers every command: without an answer the program it runs in ended.
    std::fprintf(stderr, "korva-sim-button: no answer from %s: the board stopped%s\n", socket_path.c_str(),
                 word == "hold" ? " during the hold" : "");
    return 1;
  }
  if (g_signal != 0) {
    // Ended as the signal ends a program, now that the button is let go.
    std::fflush(stdout);
    signal(g_signal, SIG_DFL);
    raise(g_signal);
  }
  return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}
