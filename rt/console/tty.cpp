#include "rt/console/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "rt/base/sys.h"

namespace msgsift {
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

// poll(2) for at most `timeout` (negative: no limit); a signal ends the wait early.
int poll_for(pollfd* fds, nfds_t count, milliseconds timeout) {
  return sys::poll(fds, count, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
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
  if (sys::fstat(fd, st) != 0) return false;
  device = st.st_rdev;
  return true;
}

}  // namespace

bool terminal_can_show_screen(const char* term) {
  // The screen is drawn with a fixed set of ECMA-48 and DEC sequences rather than the terminal's
  // terminfo entry: every terminal emulator in use (the xterm family, screen, tmux, the Linux
  // console, vt100 and its successors) takes that set, the renderer stays a pure function whose
  // bytes a terminal emulator can check, and the program needs no terminal library to build or
  // run. What terminfo would add is knowing the terminals that take none of it, and those are
  // told by name: no name, or one of the terminals that cannot address a cursor.
  if (term == nullptr) return false;
  const std::string_view name = term;
  for (const std::string_view cannot : {"", "dumb", "unknown", "glasstty", "lpr", "printer"}) {
    if (name == cannot) return false;
  }
  return true;
}

void Tty::begin() {
  if (begun_) return;
  signals::watch_terminal();
  begun_ = true;
}

void Tty::keep_modes_for_crash() const {
  signals::KeptMode modes[kMaxTerminals];
  for (int i = 0; i < saved_count_; ++i) modes[i] = {saved_[i].fd, saved_[i].original};
  signals::crash_keep_modes(modes, raw_ ? saved_count_ : 0);
}

bool Tty::enter_raw(int fd) {
  dev_t device{};
  if (!device_of(fd, device)) return false;
  for (int i = 0; i < saved_count_; ++i) {
    if (saved_[i].device == device) return true;  // the same terminal, already raw
  }
  if (saved_count_ == kMaxTerminals) return false;
  SavedMode& saved = saved_[saved_count_];
  saved.fd = fd;
  saved.device = device;
  if (!sys::get_mode(fd, saved.original)) return false;
  ++saved_count_;
  raw_ = true;
  keep_modes_for_crash();
  // tcsetattr reports success when it made any of the changes, so the result is read back.
  const termios raw = raw_mode(saved.original);
  termios now{};
  const bool raw_now = sys::set_mode(fd, raw) && sys::get_mode(fd, now) &&
                       (now.c_lflag & (ICANON | ECHO | ISIG)) == 0 && now.c_cc[VMIN] == 1;
  if (!raw_now) {
    sys::set_mode(fd, saved.original);
    --saved_count_;
    keep_modes_for_crash();
    return false;
  }
  return true;
}

void Tty::leave_raw() noexcept {
  raw_ = false;
  keep_modes_for_crash();
  for (int i = saved_count_ - 1; i >= 0; --i) sys::set_mode(saved_[i].fd, saved_[i].original);
}

void Tty::reenter_raw() {
  for (int i = 0; i < saved_count_; ++i) sys::set_mode(saved_[i].fd, raw_mode(saved_[i].original));
  raw_ = true;
  keep_modes_for_crash();
}

// The descriptor on which the output terminal's answers arrive: standard input when it is that
// terminal, else the terminal opened anew; -1 when neither is possible.
int Tty::open_report_reader(dev_t output_device) {
  dev_t input_device{};
  if (::isatty(STDIN_FILENO) == 1 && device_of(STDIN_FILENO, input_device) &&
      input_device == output_device) {
    return STDIN_FILENO;
  }
  const char* name = ::ttyname(STDOUT_FILENO);
  if (name == nullptr) return -1;
  opened_fd_ = sys::open_at(AT_FDCWD, name, O_RDWR);
  return opened_fd_;
}

// Waits a short while, after ESC [ 6 n was sent, for ESC [ row ; column R. Keys typed before the
// answer are kept for key_poll when they came from standard input; the answer itself is never a
// key.
bool Tty::ask_cursor_position(int reader, bool reader_is_input, int& row, int& column) {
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
    const ssize_t n = sys::read(reader, buffer, sizeof buffer);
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

bool Tty::start_output(int& start_row, int& start_column, const CharacterSet& glyphs) {
  if (output_) stop();
  if (::isatty(STDOUT_FILENO) != 1) return false;
  dev_t device{};
  if (!device_of(STDOUT_FILENO, device)) return false;
  begin();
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
  if (!sys::write_all(out_fd_, kAskCursorPosition)) {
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
    sys::close(opened_fd_);
    opened_fd_ = -1;
  }
  int model_row = 1;
  const TerminalWindow window = place_window(rows, columns, row, model_row);
  start_row = model_row;
  start_column = std::clamp(column, 1, kScreenColumns);
  renderer_ = Renderer(window, Cursor{start_row, start_column}, glyphs);
  pending_.clear();
  pending_.reserve(kPendingReserve);  // so that stop's few bytes never need new memory
  output_broken_ = false;
  last_flush_ = Clock::time_point{};
  last_bell_ = Clock::time_point{};
  output_ = true;
  return true;
}

bool Tty::start_input() {
  if (::isatty(STDIN_FILENO) != 1) return false;
  begin();
  if (!enter_raw(STDIN_FILENO)) {
    if (!output_) stop();
    return false;
  }
  input_ = true;
  return true;
}

void Tty::write_out() {
  if (!output_broken_ && !pending_.empty()) {
    try {
      output_broken_ = !sys::write_all(out_fd_, pending_);
    } catch (...) {
      // A terminating signal in a wait for room: what did not go is dropped, never sent twice.
      pending_.clear();
      throw;
    }
  }
  pending_.clear();
  last_flush_ = Clock::now();
}

void Tty::show_notice() {
  renderer_.show_notice(pending_);
  signals::crash_keep_release(out_fd_, Renderer::emergency_release());
  write_out();
}

// Reads every byte that the terminal has now into the decoder, without waiting; `fed` tells
// whether there were any. False once the terminal is gone (hung up or failing): no byte will
// come from it any more.
bool Tty::read_typed_keys(bool& fed) {
  fed = false;
  char buffer[256];
  pollfd in{STDIN_FILENO, POLLIN, 0};
  while (poll_for(&in, 1, milliseconds{0}) > 0) {
    if ((in.revents & POLLIN) == 0) return false;
    const ssize_t n = sys::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    for (ssize_t i = 0; i < n; ++i) decoder_.feed(static_cast<unsigned char>(buffer[i]));
    fed = true;
  }
  return true;
}

// Keys already typed when the notice comes stay for key_poll: they are read now, without
// waiting, so that only those typed during the notice are discarded after it.
void Tty::keep_typed_keys() {
  if (!input_) return;
  bool fed = false;
  read_typed_keys(fed);
  if (decoder_.partial()) sequence_deadline_ = Clock::now() + kSequenceTimeout;
}

// The notice of a terminal too small for the screen, until it is large enough: nothing else is
// drawn and no key is read. True once the terminal fits. A terminating signal ends the run here
// while it works; once the run is ending, such a signal, or a terminal that is gone, gives false
// (nothing more is drawn).
bool Tty::wait_until_fits() {
  signals::check_stop();
  if (output_broken_ || signals::stop_signal() != 0) return false;
  keep_typed_keys();
  show_notice();
  const int wake = signals::wake_fd();
  for (;;) {
    // The output terminal is watched for a hang-up only (no events asked for).
    pollfd fds[2] = {{wake, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    poll_for(fds, 2, milliseconds{-1});
    if (fds[0].revents != 0) signals::drain_wake();
    signals::check_stop();
    if (signals::stop_signal() != 0) return false;
    if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // The terminal is gone (its hang-up signal, if any, comes next): the screen can never be
      // shown, so the run ends as it does when the terminal's keys end, before it goes on to
      // touch any file.
      output_broken_ = true;
      if (!signals::ending()) end_run();
      return false;
    }
    const bool suspended = signals::take(signals::Notice::Suspend);
    if (suspended) suspend();
    const bool continued = signals::take(signals::Notice::Continued) || suspended;
    if (continued) reenter_raw();
    const bool resized = take_resize();
    if (renderer_.fits()) {
      if (input_) ::tcflush(STDIN_FILENO, TCIFLUSH);  // keys typed during the notice
      return true;
    }
    if (continued || resized) show_notice();
  }
}

void Tty::render(ScreenModel& model) {
  if (model.touched() && !renderer_.fits() && !wait_until_fits()) return;
  renderer_.render(model, model.take_dirty_rows(), pending_);
  // Engaged before the bytes go out: a crash in between restores settings that are harmless to
  // restore anyway.
  signals::crash_keep_release(renderer_.engaged() ? out_fd_ : -1, Renderer::emergency_release());
  write_out();
}

// Stopped from outside (kill -TSTP): the terminal is given back before stopping, and taken again
// and redrawn at the first render after the continue.
void Tty::suspend() {
  if (before_stop_) before_stop_();
  std::string give_back;
  if (output_) renderer_.release(give_back);
  signals::crash_keep_release(-1, {});
  if (!output_broken_) sys::write_all(out_fd_, give_back);
  leave_raw();
  signals::stop_process();
  reenter_raw();
}

void Tty::notice_signals() {
  bool continued = false;
  if (signals::take(signals::Notice::Suspend)) {
    suspend();
    continued = true;
  }
  if (signals::take(signals::Notice::Continued) || continued) {
    // Whoever had the terminal meanwhile may have changed its modes and its screen.
    reenter_raw();
    renderer_.invalidate();
  }
  take_resize();
}

bool Tty::take_resize() {
  if (!signals::take(signals::Notice::Resized)) return false;
  winsize size{};
  if (output_ && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    renderer_.resize(size.ws_row, size.ws_col);
  }
  return true;
}

void Tty::changed(ScreenModel& model) {
  if (!output_) return;
  notice_signals();
  if (Clock::now() - last_flush_ >= kFlushInterval) render(model);
}

void Tty::flush(ScreenModel& model) {
  if (!output_) return;
  notice_signals();
  render(model);
}

void Tty::bell() {
  if (!output_) return;
  const Clock::time_point now = Clock::now();
  if (now - last_bell_ < kBellInterval) return;
  last_bell_ = now;
  pending_ += '\a';
}

Text Tty::poll_key() {
  if (!input_) return {};
  const Clock::time_point idle_end = Clock::now() + kIdleWait;
  const int wake = signals::wake_fd();
  for (;;) {
    notice_signals();
    if (decoder_.has_key()) return decoder_.take_key();
    const bool partial = decoder_.partial();
    if (partial && Clock::now() >= sequence_deadline_) {
      decoder_.expire();
      continue;
    }
    if (!partial && Clock::now() >= idle_end) return {};

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    const nfds_t count = wake >= 0 ? 2 : 1;
    if (poll_for(fds, count, until(partial ? sequence_deadline_ : idle_end)) <= 0) continue;

    if (count == 2 && fds[1].revents != 0) {
      signals::drain_wake();
      signals::check_stop();  // unwinds the run on a terminating signal
      notice_signals();
      // A resize or continue: back to the caller, whose next flush redraws the screen.
      return decoder_.take_key();
    }
    if (fds[0].revents == 0) continue;
    char buffer[1024];
    const ssize_t n =
        (fds[0].revents & POLLIN) != 0 ? sys::read(STDIN_FILENO, buffer, sizeof buffer) : 0;
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
      // The terminal is gone (hung up): no key can come any more, so the run ends as it does at
      // the end of redirected input, unless the hang-up signal ends it first.
      signals::check_stop();
      end_run();
    }
    for (ssize_t i = 0; i < n; ++i) decoder_.feed(static_cast<unsigned char>(buffer[i]));
    if (decoder_.partial()) sequence_deadline_ = Clock::now() + kSequenceTimeout;
  }
}

bool Tty::key_waiting() {
  if (!input_) return false;
  if (decoder_.has_key()) return true;
  bool fed = false;
  if (!read_typed_keys(fed)) return true;
  // As in poll_key: bytes that leave a sequence open give it its full time again, and a sequence
  // whose time is up is the keys it was (a lone Escape), which poll_key gives at once.
  if (fed && decoder_.partial()) sequence_deadline_ = Clock::now() + kSequenceTimeout;
  if (decoder_.partial() && Clock::now() >= sequence_deadline_) decoder_.expire();
  return decoder_.has_key();
}

void Tty::stop() noexcept {
  if (!begun_) return;
  // (4) The screen settings.
  if (output_) {
    renderer_.release(pending_);
    signals::crash_keep_release(-1, {});
    try {
      write_out();
    } catch (...) {
      // A terminating signal while the run still works: the rest of the give-back goes on.
    }
  }
  // (3) needs no undoing; (2) raw mode, each terminal given back its own settings, last first.
  leave_raw();
  saved_count_ = 0;
  // (1) The terminal's signals.
  signals::unwatch_terminal();
  decoder_ = KeyDecoder();
  output_ = input_ = begun_ = false;
}

void Tty::show_cursor(ScreenModel& model) {
  if (!output_) return;
  renderer_.show_cursor();
  flush(model);
}

// What woke a wait of the end prompt: true when the wait is to end (a terminating signal). A
// resize or a continue is drawn (the notice on a terminal too small), a stop from outside taken.
bool Tty::prompt_woken(ScreenModel& model) {
  signals::drain_wake();
  if (signals::stop_signal() == 0) flush(model);
  return signals::stop_signal() != 0;
}

void Tty::prompt_key(ScreenModel& model) {
  if (!output_ || !input_) return;
  const int wake = signals::wake_fd();
  const nfds_t with_wake = wake >= 0 ? 1 : 0;
  const Clock::time_point pause_end = Clock::now() + kPromptPause;
  for (Clock::time_point now = Clock::now(); now < pause_end; now = Clock::now()) {
    pollfd woken{wake, POLLIN, 0};
    if (poll_for(&woken, with_wake, until(pause_end)) > 0 && prompt_woken(model)) return;
  }
  // Every key typed so far is discarded: those read already and those still waiting.
  decoder_ = KeyDecoder();
  ::tcflush(STDIN_FILENO, TCIFLUSH);

  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll_for(fds, 1 + with_wake, milliseconds{-1}) < 0) return;
    if (fds[1].revents != 0) {
      if (prompt_woken(model)) return;
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char key;
      if (sys::read(STDIN_FILENO, &key, 1) <= 0) return;
      // The rest of a key that sends several bytes arrives within the sequence timeout.
      pollfd rest{STDIN_FILENO, POLLIN, 0};
      char discard[64];
      while (poll_for(&rest, 1, kSequenceTimeout) > 0 && (rest.revents & POLLIN) != 0 &&
             sys::read(STDIN_FILENO, discard, sizeof discard) > 0) {
      }
      ::tcflush(STDIN_FILENO, TCIFLUSH);
      return;
    }
    if (fds[0].revents != 0) return;  // hung up
  }
}

}  // namespace msgsift
