// The console and the keyboard as the program uses them.
//
// Output goes to the screen model (rt/console/screen.h), which the terminal backend renders when
// standard output is a terminal; when standard output is redirected, written texts go to it as a
// byte stream (rt/console/stream.h) and clears and placements write nothing. A terminal that
// cannot show the screen (TERM unset, dumb, ...) gets that stream too, in the locale's
// characters, after one line on standard error that says so. Keys come from the
// terminal in raw mode, or one byte at a time from a redirected standard input, whose end ends the
// run as end_run does.
//
// These are the console's plain operations. The bulk ones, which callers use for the fixed lines
// of a screen, message text and the progress mark, are in rt/console/bulk.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rt/base/text.h"
#include "rt/console/screen.h"

namespace msgsift {

// Where the console of a run meets the world.
struct ConsoleSetup {
  // When set, console output is the redirected byte stream appended here, and keys are these
  // bytes followed by the end of input. Otherwise standard input and output are used.
  std::string* captured_output = nullptr;
  std::string_view scripted_keys;
  // When set, written texts go to the screen model alone (no bytes anywhere) and keys are the
  // scripted ones: for tests that read the screen cell by cell.
  bool model_output = false;
  // Runs before the program stops when it is stopped from outside at the terminal.
  std::function<void()> before_stop = {};
};

// What the console's operations share (rt/console/state.h, for them alone).
struct ConsoleState;

// The console of one run: the screen model, the redirected streams and the terminal. Made when
// the run starts, which takes the console over as it is found.
class Console {
 public:
  explicit Console(const ConsoleSetup& setup);
  ~Console();  // gives back whatever is still taken
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  ConsoleState& state() { return *state_; }
  const ConsoleState& state() const { return *state_; }

 private:
  std::unique_ptr<ConsoleState> state_;
};

// Blanks all 25 rows; cursor to row 1, column 1.
void console_clear(Console& console);
// Cursor to (row, column). Fails 5 (before any effect) outside rows 1..25 or columns 1..80.
void console_locate(Console& console, int row, int column, Site where = Site::current());
// Writes the text at the cursor: the item-fit rule, then byte by byte. Never fails.
void console_write(Console& console, std::string_view text);
// As console_write, then one line end.
void console_write_line(Console& console, std::string_view text);
// The next key: "" when none is waiting, one byte for a character key, 0 and a scan code for
// other keys. Never echoes. May pause briefly before answering "" (it never waits for a key),
// except with redirected input, where it waits for one byte and ends the run at its end.
Text key_poll(Console& console);
// Whether a key is there already, so that key_poll answers with it without waiting: a key read
// from the terminal and not yet taken, or one typed and not yet read; with redirected input, a
// byte read ahead, or one (or the end of the input) that standard input has now. Never waits,
// and takes no key from key_poll, which still gives every key in order. For a caller that has
// work to finish before the run waits, and none when it will not.
bool key_waiting(Console& console);

// Brings what was written to the screen (or the redirected stream) now, as a key poll does
// before it waits: for the other waits of the run.
void console_flush(Console& console);
// The terminal is brought up to date at its steady rate, as after a write: for long work that
// writes nothing new meanwhile.
void console_keep_up(Console& console);

// --- For the end of the run ----------------------------------------------------------------

// End step 2: brings the terminal up to date and gives back everything the console changed.
// Safe to call more than once. When the end prompt follows (`prompt_follows`, and both standard
// input and standard output are the terminal) the terminal is still needed for it: the cursor is
// shown, and the rest is given back once the prompt is done.
void console_give_back(Console& console, bool prompt_follows = false);
// Standard output is a file of the run that must stay as it is (it is never the terminal):
// what the redirected stream holds unsent is dropped, and nothing more is written to it.
void console_forgo_output(Console& console);
// Writes the failure report's plain bytes at the cursor (redirected: exactly these bytes).
void console_write_plain(Console& console, std::string_view bytes);
// End step 3 when a failure is in progress, after console_give_back(console, true): the end
// prompt, only when both standard input and standard output are the terminal; otherwise
// nothing. Its bytes go through the screen model like every write (so its line ends scroll the
// print area only); no key is echoed from the failure until its key has been read, and then the
// terminal is given back as it was found. A terminating signal cuts the wait short.
void console_end_prompt(Console& console);

// The model as it stands.
const ScreenModel& console_screen(const Console& console);

}  // namespace msgsift
