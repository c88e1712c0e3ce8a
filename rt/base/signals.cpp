#include "rt/base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "rt/base/failure.h"

namespace msgsift::signals {
namespace {

// --- What the handlers touch --------------------------------------------------------------------

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_ending = 0;
volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_continued = 0;
volatile sig_atomic_t g_suspend = 0;
// The self-pipe, made once per process and kept: every run starts by emptying it.
int g_wake[2] = {-1, -1};

struct CrashRestore {
  KeptMode modes[kMaxKeptModes] = {};
  volatile sig_atomic_t mode_count = 0;
  volatile sig_atomic_t release_fd = -1;
  const char* release = nullptr;
  std::size_t release_size = 0;
};
CrashRestore g_crash;

void wake() {
  if (g_wake[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_wake[1], &byte, 1);
  }
}

extern "C" void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  g_stop_signal = signal_number;
  wake();
  errno = saved_errno;
}

extern "C" void on_notice(int signal_number) {
  const int saved_errno = errno;
  if (signal_number == SIGWINCH) g_resized = 1;
  if (signal_number == SIGCONT) g_continued = 1;
  if (signal_number == SIGTSTP) g_suspend = 1;
  wake();
  errno = saved_errno;
}

// Async-signal-safe only: write and tcsetattr. Used by the crash path and at exit.
void give_back_terminal() {
  if (g_crash.release_fd >= 0 && g_crash.release != nullptr) {
    [[maybe_unused]] const ssize_t n =
        ::write(g_crash.release_fd, g_crash.release, g_crash.release_size);
  }
  for (int i = g_crash.mode_count - 1; i >= 0; --i) {
    ::tcsetattr(g_crash.modes[i].fd, TCSANOW, &g_crash.modes[i].mode);
  }
}

// --- Installing and putting back ---------------------------------------------------------------

constexpr std::array kIgnoredSignals = {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ};
// Of those, the ones that a write can raise.
constexpr std::array kWriteSignals = {SIGPIPE, SIGXFSZ};
// The signals that end the run in order: every signal whose default action ends the process,
// but for SIGKILL, which cannot be caught, and those above, which are ignored. The real-time
// signals join them from SIGRTMIN to SIGRTMAX, which the C library tells only at run time (it
// keeps the lowest for itself).
constexpr std::array kStopSignals = {SIGTERM, SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                                     SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
// Of these, the ones that are taken over only from their default action: a handler that the
// host of an in-process run has set (a fuzzer's timer and its own signals) is left in place.
bool taken_from_default_only(int signal_number) {
  return signal_number != SIGTERM && signal_number != SIGHUP;
}
constexpr std::array kNoticeSignals = {SIGWINCH, SIGCONT, SIGTSTP};
// SIGTRAP and SIGSYS do not come again when the instruction after them runs: they are raised
// again by hand (see on_crash).
constexpr std::array kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Every signal has one slot for the disposition the program put aside.
struct Saved {
  bool installed = false;
  struct sigaction previous {};
};
std::array<Saved, NSIG> g_saved;

Saved& slot_of(int signal_number) {
  return g_saved[static_cast<std::size_t>(signal_number)];
}

extern "C" void on_crash(int signal_number, siginfo_t* info, void*) {
  give_back_terminal();
  // Then the signal takes its course as if this handler had not been there: the previous action
  // (the default, or a sanitizer's report) is put back. A signal sent by kill or raise is raised
  // again, to arrive on return; so is a trap or a refused system call, whose instruction is
  // behind when the handler returns. A fault happens again when the faulting instruction is
  // retried, with its own address for whoever reports it.
  ::sigaction(signal_number, &slot_of(signal_number).previous, nullptr);
  if (info == nullptr || info->si_code <= 0 || signal_number == SIGTRAP ||
      signal_number == SIGSYS) {
    ::raise(signal_number);
  }
}

// Sets `action` for the signal, once, keeping the action it replaces for put_back.
void install_action(int signal_number, struct sigaction action) {
  Saved& saved = slot_of(signal_number);
  if (saved.installed) return;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal_number, &action, &saved.previous) == 0) saved.installed = true;
}

void install(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  install_action(signal_number, action);
}

void put_back(int signal_number) {
  Saved& saved = slot_of(signal_number);
  if (!saved.installed) return;
  ::sigaction(signal_number, &saved.previous, nullptr);
  saved.installed = false;
}

// Whether the signal's action may be taken over: not when the program was started with the
// signal ignored (nohup), which is left as it was.
bool may_take_over(int signal_number) {
  struct sigaction now {};
  if (::sigaction(signal_number, nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_IGN;
}

void install_unless_ignored(int signal_number, void (*handler)(int), int flags) {
  if (may_take_over(signal_number)) install(signal_number, handler, flags);
}

// Whether the signal's action is the default one.
bool is_default(int signal_number) {
  struct sigaction now {};
  if (::sigaction(signal_number, nullptr, &now) != 0) return false;
  return (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
}

// No SA_RESTART: a blocking call returns EINTR, so that the stop is seen. A stop signal that the
// program was started with ignored (nohup) stays ignored.
void install_stop(int signal_number) {
  if (taken_from_default_only(signal_number) ? is_default(signal_number)
                                             : may_take_over(signal_number)) {
    install(signal_number, on_stop_signal, 0);
  }
}

void install_stops() {
  for (const int s : kStopSignals) install_stop(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install_stop(s);
}

void put_back_stops() {
  for (int s = SIGRTMAX; s >= SIGRTMIN; --s) put_back(s);
  for (auto s = kStopSignals.rbegin(); s != kStopSignals.rend(); ++s) put_back(*s);
}

void install_crash(int signal_number) {
  if (!may_take_over(signal_number)) return;
  struct sigaction action {};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO;
  install_action(signal_number, action);
}

void open_wake_pipe() {
  if (g_wake[0] >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_wake[0] = fds[0];
    g_wake[1] = fds[1];
  }
}

}  // namespace

RunSignals::RunSignals() {
  g_stop_signal = 0;
  g_ending = 0;
  g_resized = 0;
  g_continued = 0;
  g_suspend = 0;
  open_wake_pipe();
  drain_wake();
  for (const int s : kIgnoredSignals) install(s, SIG_IGN, 0);
  install_stops();
}

RunSignals::~RunSignals() {
  unwatch_terminal();
  put_back_stops();
  for (const int s : kIgnoredSignals) put_back(s);
}

int wake_fd() {
  return g_wake[0];
}

void drain_wake() {
  char bytes[64];
  while (g_wake[0] >= 0 && ::read(g_wake[0], bytes, sizeof bytes) > 0) {
  }
}

int stop_signal() {
  return g_stop_signal;
}

void check_stop() {
  if (g_stop_signal != 0 && g_ending == 0)
    throw RunEnding{false, 0, Site::current(), g_stop_signal, {}};
}

void die_by(int signal_number) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal_number, &dfl, nullptr);
  ::raise(signal_number);
}

void with_write_signals_ignored(const std::function<void()>& work) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  std::array<struct sigaction, kWriteSignals.size()> previous{};
  std::array<bool, kWriteSignals.size()> ignoring{};
  for (std::size_t i = 0; i < kWriteSignals.size(); ++i) {
    ignoring[i] = ::sigaction(kWriteSignals[i], &ignore, &previous[i]) == 0;
  }
  // Put back however the work ends.
  struct PutBack {
    const std::array<struct sigaction, kWriteSignals.size()>& actions;
    const std::array<bool, kWriteSignals.size()>& taken;
    ~PutBack() {
      for (std::size_t i = kWriteSignals.size(); i-- > 0;) {
        if (taken[i]) ::sigaction(kWriteSignals[i], &actions[i], nullptr);
      }
    }
  } put_back_after{previous, ignoring};
  work();
}

void begin_ending() {
  g_ending = 1;
}

bool ending() {
  return g_ending != 0;
}

void watch_terminal() {
  static const bool at_exit = std::atexit(give_back_terminal) == 0;
  (void)at_exit;
  g_resized = 0;
  g_continued = 0;
  g_suspend = 0;
  for (const int s : kNoticeSignals) install_unless_ignored(s, on_notice, SA_RESTART);
  for (const int s : kCrashSignals) install_crash(s);
}

void unwatch_terminal() {
  for (auto s = kCrashSignals.rbegin(); s != kCrashSignals.rend(); ++s) put_back(*s);
  for (auto s = kNoticeSignals.rbegin(); s != kNoticeSignals.rend(); ++s) put_back(*s);
  crash_keep_modes(nullptr, 0);
  crash_keep_release(-1, {});
}

bool take(Notice notice) {
  volatile sig_atomic_t& flag = notice == Notice::Resized     ? g_resized
                                : notice == Notice::Continued ? g_continued
                                                              : g_suspend;
  if (flag == 0) return false;
  flag = 0;
  return true;
}

void stop_process() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &dfl, &ours);
  ::raise(SIGTSTP);  // stops here until SIGCONT
  ::sigaction(SIGTSTP, &ours, nullptr);
}

void crash_keep_modes(const KeptMode* modes, int count) {
  g_crash.mode_count = 0;
  for (int i = 0; i < count && i < kMaxKeptModes; ++i) g_crash.modes[i] = modes[i];
  g_crash.mode_count = count < kMaxKeptModes ? count : kMaxKeptModes;
}

void crash_keep_release(int fd, std::string_view bytes) {
  g_crash.release_fd = -1;
  g_crash.release = bytes.data();
  g_crash.release_size = bytes.size();
  g_crash.release_fd = fd;
}

}  // namespace msgsift::signals
