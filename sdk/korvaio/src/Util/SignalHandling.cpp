/*
 * Setup installs one handler for each listed signal; when one arrives, the handler formats its
 * number on the stack, writes the line with one system call and leaves through _exit, so no
 * destructors or atexit functions run.
 */
#include "Util/SignalHandling.hpp"

#include <unistd.h>

#include <csignal>

namespace KorvaIO::Util {

const std::vector<int> SignalHandling::HandledSignals = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS, SIGFPE,
    SIGSEGV, SIGPIPE, SIGTERM, SIGSTKFLT, SIGTSTP, SIGURG,  SIGPWR};

void SignalHandling::Setup() {
  for (int s : HandledSignals) std::signal(s, &SignalHandling::_handle);
}

// Async-signal-safe: the line is built on the stack, written once, then _exit.
void SignalHandling::_handle(int signum) {
  char line[64];
  size_t n = 0;
  auto put = [&](const char* s) {
    while (*s && n < sizeof line) line[n++] = *s++;
  };
  put("Interrupt signal (");
  char digits[12];
  int d = 0;
  // Digits come out lowest first, so 15 is stored as 5, 1 and copied back in reverse.
  unsigned v = signum < 0 ? 0u : static_cast<unsigned>(signum);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < 11);
  while (d > 0 && n < sizeof line) line[n++] = digits[--d];
  put(") received. Critical shutdown.\n");
  (void)!::write(STDOUT_FILENO, line, n);
  ::_exit(signum);
}

}  // namespace KorvaIO::Util
