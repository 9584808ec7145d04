#include "korva_signal_stop.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korva {

std::atomic<int> SignalStop::stop_signal{0};

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};
constexpr int kSuspendSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr char kQuit = 0;  // shutdown()'s byte; a signal's byte is 1

int g_wake[2] = {-1, -1};
std::once_flag g_pipe_made;
std::mutex g_thread_mutex;  // start() and shutdown()
// Never destroyed: a process that exits without shutdown() must not die of a joinable thread.
std::thread& g_thread = *new std::thread;
std::atomic<bool> g_have_thread{false};
pthread_t g_stop_thread;

std::mutex g_action_mutex;
SignalStop::Action g_action;
SignalStop::End g_end = SignalStop::End::Exit;

// Ends the process by the signal's own default action, from the stop thread that blocks it.
[[noreturn]] void dieOf(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

void SignalStop::print(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

namespace {

void stopThread() {
  bool served = false;  // the action has run and left the ending to the program
  int status = 0;
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(g_wake[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A signal recorded before the quit byte is still served: the handler saw the thread.
    const int signal = SignalStop::stop_signal.load();
    if (byte == kQuit && (signal == 0 || served)) return;
    if (signal == 0) continue;
    // A further signal while the program winds down: its outputs are stopped already.
    if (served) ::_exit(status);
    SignalStop::Action action;
    SignalStop::End end;
    {
      std::lock_guard<std::mutex> lock(g_action_mutex);
      action = g_action;
      end = g_end;
    }
    if (!action) {
      SignalStop::print(std::string(SignalStop::message(signal)) + "\n");
      ::_exit(signal);
    }
    status = signal;
    try {
      status = action(signal);
    } catch (...) {
      // The process ends below whatever the stop did.
    }
    if (end == SignalStop::End::Exit) ::_exit(status);
    if (SignalStop::isFault(signal)) dieOf(signal);
    served = true;
  }
}

void onTerminate() {
  std::string what = "unknown exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
  } else {
    what = "std::terminate without an exception";
  }
  const std::string line = "terminate called: " + what + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();  // into the SIGABRT stop
}

}  // namespace

void SignalStop::start() {
  std::call_once(g_pipe_made, [] {
    if (::pipe2(g_wake, O_CLOEXEC) != 0) throw std::runtime_error(std::string("stop pipe: ") + std::strerror(errno));
  });
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (g_thread.joinable()) return;
  // Created with every signal blocked, so none is ever delivered to the stop thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  g_thread = std::thread(stopThread);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_stop_thread = g_thread.native_handle();
  g_have_thread = true;
}

void SignalStop::shutdown() {
  disarm();
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (!g_thread.joinable()) return;
  // From here a signal ends the process in the handler itself.
  g_have_thread = false;
  const char quit = kQuit;
  while (::write(g_wake[1], &quit, 1) < 0 && errno == EINTR) {
  }
  g_thread.join();
}

void SignalStop::install() {
  struct sigaction sa {};
  sa.sa_handler = &SignalStop::handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  for (int s : stopSignals()) sigaction(s, &sa, nullptr);
  for (int s : kFaultSignals) sigaction(s, &sa, nullptr);
  std::set_terminate(onTerminate);
}

void SignalStop::arm(Action action, End end) {
  std::lock_guard<std::mutex> lock(g_action_mutex);
  g_action = std::move(action);
  g_end = end;
}

void SignalStop::disarm() { arm(nullptr); }

const std::vector<int>& SignalStop::stopSignals() {
  // Never destroyed: a signal may come while static destructors run.
  static const std::vector<int>& list = *[] {
    auto* v = new std::vector<int>{SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1,   SIGUSR2,
                                   SIGALRM, SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                                   SIGSTKFLT};
    v->insert(v->end(), std::begin(kSuspendSignals), std::end(kSuspendSignals));
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) v->push_back(s);
    return v;
  }();
  return list;
}

bool SignalStop::suspends(int signal) {
  for (int s : kSuspendSignals) {
    if (s == signal) return true;
  }
  return false;
}

bool SignalStop::isFault(int signal) {
  for (int s : kFaultSignals) {
    if (s == signal) return true;
  }
  return false;
}

void SignalStop::handler(int signal) {
  const int saved = errno;
  int none = 0;
  stop_signal.compare_exchange_strong(none, signal);
  // A fault inside the stop thread itself: nobody is left to stop the motors.
  if (g_have_thread.load() && pthread_equal(pthread_self(), g_stop_thread)) ::_exit(signal);
  if (!g_have_thread.load()) {
    // Before start() or after shutdown(): no motor is driven any more. No allocation here.
    const char* text = message(signal);
    (void)!::write(STDOUT_FILENO, text, std::strlen(text));
    (void)!::write(STDOUT_FILENO, "\n", 1);
    ::_exit(signal);
  }
  const char byte = 1;
  if (g_wake[1] < 0 || ::write(g_wake[1], &byte, 1) != 1) {
    if (isFault(signal)) ::_exit(signal);
  }
  if (isFault(signal)) {
    for (;;) ::pause();
  }
  errno = saved;
}

const char* SignalStop::message(int signal) {
  switch (signal) {
    case SIGINT: return "NUV Received SIGINT (Ctrl+C). Terminating...";
    case SIGSEGV: return "NUV Received SIGSEGV (Segmentation Fault). Terminating...";
    case SIGTERM: return "NUV Received SIGTERM. Terminating...";
    case SIGABRT: return "NUV Received SIGABRT (Abort). Terminating...";
    case SIGBUS: return "NUV Received SIGBUS (Bus Error). Terminating...";
    case SIGFPE: return "NUV Received SIGFPE (Floating-Point Exception). Terminating...";
    case SIGILL: return "NUV Received SIGILL (Illegal Instruction). Terminating...";
    case SIGHUP: return "NUV Received SIGHUP (Hang-up). Terminating...";
    case SIGQUIT: return "NUV Received SIGQUIT (Quit). Terminating...";
    case SIGPIPE: return "NUV Received SIGPIPE (Broken Pipe). Terminating...";
    case SIGUSR1: return "NUV Received SIGUSR1. Terminating...";
    case SIGUSR2: return "NUV Received SIGUSR2. Terminating...";
    case SIGALRM: return "NUV Received SIGALRM (Alarm). Terminating...";
    case SIGXCPU: return "NUV Received SIGXCPU (CPU Time Limit). Terminating...";
    case SIGTSTP: return "NUV Received SIGTSTP (Terminal Stop). Terminating...";
    case SIGSYS: return "NUV Received SIGSYS (Bad System Call). Terminating...";
    default: return "NUV Received a signal. Terminating...";
  }
}

}  // namespace korva
