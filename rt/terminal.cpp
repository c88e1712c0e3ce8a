#include "rt/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "rt/files.h"
#include "rt/keys.h"
#include "rt/render.h"
#include "rt/run.h"

namespace msgsift::terminal {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the terminal may take to answer where its cursor is.
constexpr milliseconds kReportTimeout{100};
// While text is being written, the terminal is brought up to date at least this often.
constexpr milliseconds kFlushInterval{20};
// Bells closer together than this sound once.
constexpr milliseconds kBellInterval{100};
// How long one poll for a key waits when nothing is typed: long enough that a waiting loop of
// polls costs next to no processor time, short enough that the caller stays responsive.
constexpr milliseconds kIdleWait{100};
// The pause before the end prompt discards what was typed.
constexpr milliseconds kPromptPause{300};
constexpr milliseconds kSequenceTimeout{kKeySequenceTimeoutMs};

constexpr std::size_t kPendingReserve = 64 * 1024;

constexpr std::string_view kAskCursorPosition = "\x1b[6n";
constexpr std::string_view kEndPrompt = "\r\nHit any key to return to system";
constexpr std::string_view kLineEnd = "\r\n";

// --- System calls, retried when a signal interrupts them ----------------------------------------

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes everything, waiting while the terminal is busy. False when the terminal refuses (it was
// hung up): the caller drops the rest, since writing to the screen never fails the run.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{fd, POLLOUT, 0};
      ::poll(&out, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

bool get_mode(int fd, termios& mode) {
  for (;;) {
    if (::tcgetattr(fd, &mode) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool set_mode(int fd, const termios& mode) {
  for (;;) {
    if (::tcsetattr(fd, TCSANOW, &mode) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// poll(2) for at most `timeout` (negative: no limit). A signal ends the wait early like a
// timeout, so that the caller looks at what the signal asked for.
int poll_for(pollfd* fds, nfds_t count, milliseconds timeout) {
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  const int ready = ::poll(fds, count, ms);
  return ready < 0 && errno == EINTR ? 0 : ready;
}

void pause_for(milliseconds length) {
  const Clock::time_point end = Clock::now() + length;
  for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
    poll_for(nullptr, 0, std::chrono::duration_cast<milliseconds>(end - now) + milliseconds{1});
  }
}

milliseconds until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? milliseconds{0} : left + milliseconds{1};
}

// Raw single keys: no line editing, no echo, no signal keys (Ctrl-C, Ctrl-Z and Ctrl-\ arrive as
// bytes), no flow control, Enter as 13, each byte as soon as it is typed. Output processing is
// left as it was.
termios raw_mode(termios mode) {
  mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  return mode;
}

bool device_of(int fd, dev_t& device) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  device = st.st_rdev;
  return true;
}

// --- Signals -------------------------------------------------------------------------------------

// Set by the notice handlers; the program acts on them at its next console operation or poll.
volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_continued = 0;
volatile sig_atomic_t g_suspend = 0;
// The handlers write a byte here so that a poll for a key wakes up at once.
int g_wake_write = -1;

extern "C" void on_notice(int sig) {
  const int saved_errno = errno;
  if (sig == SIGWINCH) g_resized = 1;
  if (sig == SIGCONT) g_continued = 1;
  if (sig == SIGTSTP) g_suspend = 1;
  if (g_wake_write >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_wake_write, &byte, 1);
  }
  errno = saved_errno;
}

// What the crash path gives back, in plain data that a signal handler may read: the saved
// terminal modes and whether the screen settings are in force.
constexpr int kMaxTerminals = 2;
struct CrashRestore {
  int fds[kMaxTerminals] = {-1, -1};
  termios modes[kMaxTerminals] = {};
  volatile sig_atomic_t count = 0;
  volatile sig_atomic_t screen_engaged = 0;
  int out_fd = -1;
};
CrashRestore g_crash;

// The signals that end the process at once. kill -INT and kill -QUIT are among them: the keys
// cannot raise them in raw mode, but a signal sent from outside would leave the terminal raw.
constexpr std::array kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGINT, SIGQUIT};
constexpr std::array kNoticeSignals = {SIGWINCH, SIGCONT, SIGTSTP};
struct sigaction g_previous[std::size(kCrashSignals) + std::size(kNoticeSignals)];
bool g_installed[std::size(kCrashSignals) + std::size(kNoticeSignals)] = {};

std::size_t slot_of(int sig) {
  for (std::size_t i = 0; i < kCrashSignals.size(); ++i) {
    if (kCrashSignals[i] == sig) return i;
  }
  for (std::size_t i = 0; i < kNoticeSignals.size(); ++i) {
    if (kNoticeSignals[i] == sig) return kCrashSignals.size() + i;
  }
  return 0;
}

// Async-signal-safe only: write, tcsetattr, sigaction, raise.
extern "C" void on_crash(int sig, siginfo_t* info, void*) {
  if (g_crash.screen_engaged != 0 && g_crash.out_fd >= 0) {
    const std::string_view bytes = Renderer::emergency_release();
    [[maybe_unused]] const ssize_t n = ::write(g_crash.out_fd, bytes.data(), bytes.size());
  }
  for (int i = g_crash.count - 1; i >= 0; --i) {
    ::tcsetattr(g_crash.fds[i], TCSANOW, &g_crash.modes[i]);
  }
  // Then the signal takes its course as if this handler had not been there: the previous action
  // (the default, or a sanitizer's report) is put back. A signal sent by kill or raise is raised
  // again, to arrive on return; a fault happens again when the faulting instruction is retried,
  // with its own address for whoever reports it.
  ::sigaction(sig, &g_previous[slot_of(sig)], nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

using NoticeHandler = void (*)(int);
using CrashHandler = void (*)(int, siginfo_t*, void*);

bool install(int sig, NoticeHandler notice, CrashHandler crash) {
  const std::size_t slot = slot_of(sig);
  struct sigaction previous {};
  if (::sigaction(sig, nullptr, &previous) != 0) return false;
  // A signal the program was started with ignored (or that the run ignores) stays ignored.
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) return false;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (crash != nullptr) {
    action.sa_sigaction = crash;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = notice;
    action.sa_flags = SA_RESTART;
  }
  if (::sigaction(sig, &action, &g_previous[slot]) != 0) return false;
  g_installed[slot] = true;
  return true;
}

void uninstall(int sig) {
  const std::size_t slot = slot_of(sig);
  if (!g_installed[slot]) return;
  ::sigaction(sig, &g_previous[slot], nullptr);
  g_installed[slot] = false;
}

// --- The one owner of the terminal's state -------------------------------------------------------

// Start, in this order: (1) the wake pipe and the signal handlers, (2) raw mode on each terminal
// device in use, (3) for output, the cursor position asked and the window placed, (4) at the
// first render, the screen settings. Stop undoes them from (4) back to (1).
class Terminal {
 public:
  bool start_output(int& start_row, int& start_column);
  bool start_input();
  void changed(ScreenModel& model);
  void flush(ScreenModel& model);
  void bell();
  Text poll_key();
  void stop() noexcept;
  void end_prompt();

 private:
  bool begin();
  bool enter_raw(int fd);
  void leave_raw() noexcept;
  void reenter_raw();
  int open_report_reader(dev_t output_device);
  bool ask_cursor_position(int reader, bool reader_is_input, int& row, int& column);
  void render(ScreenModel& model);
  void write_out();
  void notice_signals();
  void suspend();

  bool begun_ = false;
  bool output_ = false;
  bool input_ = false;
  int wake_read_ = -1;
  int opened_fd_ = -1;  // the output terminal opened to read its answer, while it is asked

  struct SavedMode {
    int fd;
    dev_t device;
    termios original;
  };
  std::array<SavedMode, kMaxTerminals> saved_{};
  int saved_count_ = 0;

  Renderer renderer_;
  std::string pending_;  // bytes for the terminal not yet written
  bool output_broken_ = false;
  Clock::time_point last_flush_{};
  Clock::time_point last_bell_{};

  KeyDecoder decoder_;
  Clock::time_point sequence_deadline_{};
};

Terminal& the_terminal() {
  static Terminal terminal;
  return terminal;
}

void stop_at_exit() {
  the_terminal().stop();
}

bool Terminal::begin() {
  if (begun_) return true;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wake_read_ = pipe_fds[0];
  g_wake_write = pipe_fds[1];
  g_resized = 0;
  g_continued = 0;
  g_suspend = 0;
  for (const int sig : kNoticeSignals) install(sig, on_notice, nullptr);
  for (const int sig : kCrashSignals) install(sig, nullptr, on_crash);
  static const bool registered = std::atexit(stop_at_exit) == 0;
  (void)registered;
  begun_ = true;
  return true;
}

bool Terminal::enter_raw(int fd) {
  dev_t device{};
  if (!device_of(fd, device)) return false;
  for (int i = 0; i < saved_count_; ++i) {
    if (saved_[i].device == device) return true;  // the same terminal, already raw
  }
  if (saved_count_ == kMaxTerminals) return false;
  SavedMode& saved = saved_[saved_count_];
  saved.fd = fd;
  saved.device = device;
  if (!get_mode(fd, saved.original)) return false;
  g_crash.fds[saved_count_] = fd;
  g_crash.modes[saved_count_] = saved.original;
  ++saved_count_;
  g_crash.count = saved_count_;
  // tcsetattr reports success when it made any of the changes, so the result is read back.
  const termios raw = raw_mode(saved.original);
  termios now{};
  const bool raw_now = set_mode(fd, raw) && get_mode(fd, now) &&
                       (now.c_lflag & (ICANON | ECHO | ISIG)) == 0 && now.c_cc[VMIN] == 1;
  if (!raw_now) {
    set_mode(fd, saved.original);
    --saved_count_;
    g_crash.count = saved_count_;
    return false;
  }
  return true;
}

void Terminal::leave_raw() noexcept {
  g_crash.count = 0;
  for (int i = saved_count_ - 1; i >= 0; --i) set_mode(saved_[i].fd, saved_[i].original);
}

void Terminal::reenter_raw() {
  for (int i = 0; i < saved_count_; ++i) set_mode(saved_[i].fd, raw_mode(saved_[i].original));
  g_crash.count = saved_count_;
}

// The descriptor on which the output terminal's answers arrive: standard input when it is that
// terminal, else the terminal opened anew; -1 when neither is possible.
int Terminal::open_report_reader(dev_t output_device) {
  dev_t input_device{};
  if (::isatty(STDIN_FILENO) == 1 && device_of(STDIN_FILENO, input_device) &&
      input_device == output_device) {
    return STDIN_FILENO;
  }
  const char* name = ::ttyname(STDOUT_FILENO);
  if (name == nullptr) return -1;
  opened_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  return opened_fd_;
}

// Waits a short while, after ESC [ 6 n was sent, for ESC [ row ; column R. Keys typed before the
// answer are kept for key_poll when they came from standard input; the answer itself is never a
// key.
bool Terminal::ask_cursor_position(int reader, bool reader_is_input, int& row, int& column) {
  KeyDecoder other;  // keys typed on a terminal that is not standard input are not ours
  KeyDecoder& decoder = reader_is_input ? decoder_ : other;
  decoder.expect_cursor_report(true);
  const Clock::time_point deadline = Clock::now() + kReportTimeout;
  bool answered = false;
  while (!answered && Clock::now() < deadline) {
    pollfd in{reader, POLLIN, 0};
    if (poll_for(&in, 1, until(deadline)) <= 0) continue;
    if ((in.revents & POLLIN) == 0) break;
    char buffer[256];
    const ssize_t n = read_some(reader, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      decoder.feed(static_cast<unsigned char>(buffer[i]));
      if (!answered && decoder.take_cursor_report(row, column)) {
        answered = true;
        decoder.expect_cursor_report(false);
      }
    }
  }
  decoder.expect_cursor_report(false);
  if (decoder.partial()) sequence_deadline_ = Clock::now() + kSequenceTimeout;
  return answered;
}

bool Terminal::start_output(int& start_row, int& start_column) {
  if (output_) stop();
  if (::isatty(STDOUT_FILENO) != 1) return false;
  dev_t device{};
  if (!device_of(STDOUT_FILENO, device) || !begin()) return false;
  // Raw mode on the output terminal too: its answer must not wait for Enter or be echoed, and
  // keys typed on it must not be echoed into the screen.
  if (!enter_raw(STDOUT_FILENO)) {
    if (!input_) stop();
    return false;
  }
  int rows = 0;
  int columns = 0;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    rows = size.ws_row;
    columns = size.ws_col;
  }
  if (rows <= 0) rows = kScreenRows;
  if (columns <= 0) columns = kScreenColumns;

  // A terminal that does not even take the question cannot be used as a screen; one that does
  // not answer is taken to have its cursor on the last row, column 1.
  if (!write_all(STDOUT_FILENO, kAskCursorPosition)) {
    if (!input_) stop();
    return false;
  }
  int row = rows;
  int column = 1;
  const int reader = open_report_reader(device);
  if (reader < 0 || !ask_cursor_position(reader, reader == STDIN_FILENO, row, column)) {
    row = rows;
    column = 1;
  }
  if (opened_fd_ >= 0) {
    ::close(opened_fd_);  // not retried: the descriptor is gone even when close reports EINTR
    opened_fd_ = -1;
  }
  int model_row = 1;
  const TerminalWindow window = place_window(rows, columns, row, model_row);
  start_row = model_row;
  start_column = std::clamp(column, 1, kScreenColumns);
  renderer_ = Renderer(window, Cursor{start_row, start_column});
  pending_.clear();
  pending_.reserve(kPendingReserve);  // so that stop's few bytes never need new memory
  output_broken_ = false;
  last_flush_ = Clock::time_point{};
  last_bell_ = Clock::time_point{};
  g_crash.out_fd = STDOUT_FILENO;
  output_ = true;
  return true;
}

bool Terminal::start_input() {
  if (::isatty(STDIN_FILENO) != 1 || !begin()) return false;
  if (!enter_raw(STDIN_FILENO)) {
    if (!output_) stop();
    return false;
  }
  input_ = true;
  return true;
}

void Terminal::write_out() {
  if (!output_broken_ && !pending_.empty()) output_broken_ = !write_all(STDOUT_FILENO, pending_);
  pending_.clear();
  last_flush_ = Clock::now();
}

void Terminal::render(ScreenModel& model) {
  renderer_.render(model, model.take_dirty_rows(), pending_);
  // Engaged before the bytes go out: a crash in between restores settings that are harmless to
  // restore anyway.
  g_crash.screen_engaged = renderer_.engaged() ? 1 : 0;
  write_out();
}

// Stopped from outside (kill -TSTP): the terminal is given back before stopping, and taken again
// and redrawn at the first render after the continue.
void Terminal::suspend() {
  // Files may be looked at while the program is stopped: they hold every byte written so far.
  file_send_all();
  std::string give_back;
  if (output_) renderer_.release(give_back);
  g_crash.screen_engaged = 0;
  if (!output_broken_) write_all(STDOUT_FILENO, give_back);
  leave_raw();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &dfl, &ours);
  ::raise(SIGTSTP);  // stops here until SIGCONT
  ::sigaction(SIGTSTP, &ours, nullptr);
  reenter_raw();
}

void Terminal::notice_signals() {
  if (g_suspend != 0) {
    g_suspend = 0;
    suspend();
    g_continued = 1;
  }
  if (g_continued != 0) {
    // Whoever had the terminal meanwhile may have changed its modes and its screen.
    g_continued = 0;
    reenter_raw();
    renderer_.invalidate();
  }
  if (g_resized != 0) {
    g_resized = 0;
    winsize size{};
    if (output_ && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
      renderer_.resize(size.ws_row, size.ws_col);
    }
  }
}

void Terminal::changed(ScreenModel& model) {
  if (!output_) return;
  notice_signals();
  if (Clock::now() - last_flush_ >= kFlushInterval) render(model);
}

void Terminal::flush(ScreenModel& model) {
  if (!output_) return;
  notice_signals();
  render(model);
}

void Terminal::bell() {
  if (!output_) return;
  const Clock::time_point now = Clock::now();
  if (now - last_bell_ < kBellInterval) return;
  last_bell_ = now;
  pending_ += '\a';
}

Text Terminal::poll_key() {
  if (!input_) return {};
  const Clock::time_point idle_end = Clock::now() + kIdleWait;
  const int signal_fd = run_signal_fd();
  bool watch_signals = signal_fd >= 0;
  for (;;) {
    notice_signals();
    if (decoder_.has_key()) return decoder_.take_key();
    const bool partial = decoder_.partial();
    if (partial && Clock::now() >= sequence_deadline_) {
      decoder_.expire();
      continue;
    }
    if (!partial && Clock::now() >= idle_end) return {};

    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const nfds_t count = watch_signals ? 3 : 2;
    if (poll_for(fds, count, until(partial ? sequence_deadline_ : idle_end)) <= 0) continue;

    if (watch_signals && fds[2].revents != 0) {
      run_check_signals();    // unwinds the run on SIGTERM and SIGHUP
      watch_signals = false;  // readable without a signal for us: stop watching rather than spin
    }
    if (fds[1].revents != 0) {
      char drain[64];
      while (read_some(wake_read_, drain, sizeof drain) > 0) {
      }
      notice_signals();
      // A resize or continue: back to the caller, whose next flush redraws the screen.
      return decoder_.take_key();
    }
    if (fds[0].revents == 0) continue;
    char buffer[1024];
    const ssize_t n =
        (fds[0].revents & POLLIN) != 0 ? read_some(STDIN_FILENO, buffer, sizeof buffer) : 0;
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
      // The terminal is gone (hung up): no key can come any more, so the run ends as it does at
      // the end of redirected input, unless the hang-up signal ends it first.
      run_check_signals();
      end_run();
    }
    for (ssize_t i = 0; i < n; ++i) decoder_.feed(static_cast<unsigned char>(buffer[i]));
    if (decoder_.partial()) sequence_deadline_ = Clock::now() + kSequenceTimeout;
  }
}

void Terminal::stop() noexcept {
  if (!begun_) return;
  // (4) The screen settings.
  if (output_) {
    renderer_.release(pending_);
    g_crash.screen_engaged = 0;
    write_out();
    g_crash.out_fd = -1;
  }
  // (3) needs no undoing; (2) raw mode, each terminal given back its own settings, last first.
  leave_raw();
  saved_count_ = 0;
  // (1) The handlers and the wake pipe.
  for (auto sig = kCrashSignals.rbegin(); sig != kCrashSignals.rend(); ++sig) uninstall(*sig);
  for (auto sig = kNoticeSignals.rbegin(); sig != kNoticeSignals.rend(); ++sig) uninstall(*sig);
  const int wake_write = g_wake_write;
  g_wake_write = -1;
  if (wake_write >= 0) ::close(wake_write);
  if (wake_read_ >= 0) ::close(wake_read_);
  wake_read_ = -1;
  decoder_ = KeyDecoder();
  output_ = input_ = begun_ = false;
}

// After the run was given back: the prompt, a pause, then one key read in a short no-echo,
// one-key mode that is undone at once. The wait is a poll without a time limit.
void Terminal::end_prompt() {
  write_all(STDOUT_FILENO, kEndPrompt);
  pause_for(kPromptPause);
  termios original{};
  const bool moded = get_mode(STDIN_FILENO, original) && set_mode(STDIN_FILENO, raw_mode(original));
  ::tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed before the prompt do not end it

  const int signal_fd = run_signal_fd();
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  for (;;) {
    const int ready = poll_for(fds, signal_fd >= 0 ? 2 : 1, milliseconds{-1});
    if (ready < 0) break;
    if (ready == 0) continue;
    if (fds[1].revents != 0) break;  // SIGTERM or SIGHUP: the run is ending anyway
    if ((fds[0].revents & POLLIN) != 0) {
      char key;
      if (read_some(STDIN_FILENO, &key, 1) <= 0) break;
      // The rest of a key that sends several bytes arrives within the sequence timeout.
      pollfd rest{STDIN_FILENO, POLLIN, 0};
      char discard[64];
      while (poll_for(&rest, 1, kSequenceTimeout) > 0 && (rest.revents & POLLIN) != 0 &&
             read_some(STDIN_FILENO, discard, sizeof discard) > 0) {
      }
      ::tcflush(STDIN_FILENO, TCIFLUSH);
      break;
    }
    if (fds[0].revents != 0) break;  // hung up
  }
  if (moded) set_mode(STDIN_FILENO, original);
  write_all(STDOUT_FILENO, kLineEnd);
}

}  // namespace

bool start_output(int& start_row, int& start_column) {
  return the_terminal().start_output(start_row, start_column);
}
void changed(ScreenModel& model) {
  the_terminal().changed(model);
}
void flush(ScreenModel& model) {
  the_terminal().flush(model);
}
void bell() {
  the_terminal().bell();
}
bool start_input() {
  return the_terminal().start_input();
}
Text poll_key() {
  return the_terminal().poll_key();
}
void stop() {
  the_terminal().stop();
}
void end_prompt() {
  the_terminal().end_prompt();
}

}  // namespace msgsift::terminal
