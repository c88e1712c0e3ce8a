// The terminal backend: the only code that reads from or writes to the user's terminal.
//
// Output: the screen model is rendered to the tty by difference (only the cells and cursor moves
// that differ from what the terminal shows), in few large writes, with glyphs in the locale's
// character set (charset.h); raw control bytes from message text never reach the tty. Input: the
// tty in raw mode, its key sequences decoded into key_poll results.
//
// Start, in this order: (1) the terminal's signals watched, (2) raw mode on each terminal device
// in use, (3) for output, the cursor position asked and the window placed, (4) at the first
// render, the screen settings. stop() undoes them from (4) back to (1).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "rt/base/signals.h"
#include "rt/base/text.h"
#include "rt/console/charset.h"
#include "rt/console/keys.h"
#include "rt/console/render.h"
#include "rt/console/screen.h"

namespace msgsift {

// Whether a terminal that the environment names so (TERM; null when it is not set) can be sent
// the screen's control sequences. False for the names of terminals that cannot place a cursor.
bool terminal_can_show_screen(const char* term);

class Tty {
 public:
  // `before_stop` runs when the program is stopped from outside (kill -TSTP, Ctrl-Z from another
  // terminal), before it stops: the session has the files send what they hold.
  explicit Tty(std::function<void()> before_stop = {}) : before_stop_(std::move(before_stop)) {}
  ~Tty() { stop(); }
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  // Writes the screen through `fd` (a write-through descriptor of standard output, see
  // sys::WriteDescriptor) instead of descriptor 1 itself; its modes and size are still those of
  // descriptor 1.
  void write_to(int fd) { out_fd_ = fd; }

  // Sets up standard output as the screen, its glyphs shown in `glyphs`: learns where the cursor
  // stands (model coordinates) and prepares the window of 25 rows. False when the terminal cannot
  // be set up; the console then treats standard output as redirected.
  bool start_output(int& start_row, int& start_column, const CharacterSet& glyphs);
  // Sets up standard input (a tty) for raw single keys. False when it cannot be set up.
  bool start_input();

  // The model changed; renders when a flush is due (at a steady rate), else returns at once.
  void changed(ScreenModel& model);
  // Brings the terminal exactly up to the model now.
  //
  // Rendering on a terminal smaller than the screen (Renderer::fits) first shows the notice
  // alone and waits, reading no key, until the terminal is large enough; keys typed meanwhile are
  // discarded. A terminating signal ends the run in that wait; once one has come while the run
  // is ending, nothing more is drawn there.
  void flush(ScreenModel& model);
  // Sounds the bell (rate-limited).
  void bell();
  // The next decoded key, or "" after a short idle wait without busy looping.
  Text poll_key();
  // Whether poll_key would answer with a key at once: one decoded already, or one whose bytes the
  // terminal has now (they are read into the decoder, where poll_key finds them in order). True
  // as well once the terminal is gone, since poll_key then ends the run without waiting. Never
  // waits; a sequence still open within its timeout counts as no key yet.
  bool key_waiting();

  // Gives back every terminal setting changed at start, in reverse order. Safe to call twice and
  // from the normal end, a failure or a signal.
  void stop() noexcept;

  // For the end prompt, which is written through the model while the terminal keeps its modes
  // (so no key is echoed) and its layout: the cursor is shown from now on.
  void show_cursor(ScreenModel& model);
  // The end prompt's wait, when both standard input and output are the terminal: a pause, then
  // every key typed so far is discarded, then one key is waited for and read, the rest of its
  // sequence and any other key with it discarded. A terminating signal or a hung-up terminal
  // ends the wait.
  void prompt_key(ScreenModel& model);

 private:
  using Clock = std::chrono::steady_clock;

  void begin();  // watches the terminal's signals, once for both of its ends
  bool enter_raw(int fd);
  void leave_raw() noexcept;
  void reenter_raw();
  void keep_modes_for_crash() const;
  int open_report_reader(dev_t output_device);
  bool ask_cursor_position(int reader, bool reader_is_input, int& row, int& column);
  void render(ScreenModel& model);
  void write_out();
  void notice_signals();
  bool take_resize();
  void suspend();
  bool wait_until_fits();
  void show_notice();
  bool read_typed_keys(bool& fed);
  void keep_typed_keys();
  bool prompt_woken(ScreenModel& model);

  std::function<void()> before_stop_;
  bool begun_ = false;
  bool output_ = false;
  bool input_ = false;
  int opened_fd_ = -1;  // the output terminal opened to read its answer, while it is asked
  int out_fd_ = 1;      // where the screen's bytes are written: standard output

  static constexpr int kMaxTerminals = signals::kMaxKeptModes;
  struct SavedMode {
    int fd;
    dev_t device;
    termios original;
  };
  std::array<SavedMode, kMaxTerminals> saved_{};
  int saved_count_ = 0;
  bool raw_ = false;  // the saved modes are not in force: raw mode is

  Renderer renderer_;
  std::string pending_;  // bytes for the terminal not yet written
  bool output_broken_ = false;
  Clock::time_point last_flush_{};
  Clock::time_point last_bell_{};

  KeyDecoder decoder_;
  Clock::time_point sequence_deadline_{};
};

}  // namespace msgsift
