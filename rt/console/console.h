// The console and the keyboard as the program uses them.
//
// Output goes to the screen model (rt/console/screen.h), which the terminal backend renders when
// standard output is a terminal; when standard output is redirected, written texts go to it as a
// byte stream (rt/console/stream.h) and clears and placements write nothing. A terminal that
// cannot show the screen (TERM unset, dumb, ...) gets that stream too, in the locale's
// characters, after one line on standard error that says so. Keys come from the
// terminal in raw mode, or one byte at a time from a redirected standard input, whose end ends the
// run as end_run does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The console of one run: the screen model, the redirected streams and the terminal. Made when
// the run starts, which takes the console over as it is found.
class Console {
 public:
  explicit Console(const ConsoleSetup& setup);
  ~Console();  // gives back whatever is still taken
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  struct State;  // defined with the operations
  State& state() { return *state_; }
  const State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Blanks all 25 rows; cursor to row 1, column 1.
void console_clear(Console& console);
// Cursor to (row, column). Fails 5 (before any effect) outside rows 1..25 or columns 1..80.
void console_locate(Console& console, int row, int column, Site where = Site::current());
// Writes the text at the cursor: the item-fit rule, then byte by byte. Never fails.
void console_write(Console& console, std::string_view text);
// As console_write, then one line end.
void console_write_line(Console& console, std::string_view text);
// A line of console_write_lines, placed first at (row, column) unless row is 0.
struct PlacedLine {
  int row = 0;
  int column = 0;
  std::string_view text;
};
// The same as, for each line in turn, console_locate when it is placed and then
// console_write_line of its text. For the fixed lines of a screen: redirected from the start of
// a line, lines that fit and count one column a byte go out together as one piece.
void console_write_lines(Console& console, std::span<const PlacedLine> lines,
                         Site where = Site::current());
// Fixed lines made ready once for console_write_prepared: the lines, and the bytes they give on
// the redirected stream from column 1 when every text fits and counts one column a byte and
// every placement is on the screen (`whole`). The texts must outlast it.
struct PreparedLines {
  std::vector<PlacedLine> lines;
  std::string stream_bytes;
  bool whole = false;
};
PreparedLines prepare_lines(std::span<const PlacedLine> lines);
// The same as console_write_lines of the prepared lines; redirected from column 1, their bytes
// go out as laid out in advance.
void console_write_prepared(Console& console, const PreparedLines& prepared,
                            Site where = Site::current());
// Message text shown as if byte by byte: each byte `line_end` is console_write_line of the empty
// text and takes one of `lines_left`; every other byte is console_write of itself alone. Stops
// once no line is left; returns how many bytes were shown.
std::size_t console_show_text(Console& console, std::string_view bytes, char line_end,
                              int& lines_left);
// The same as `count` rounds of console_locate(row, column) and then, unless the text is empty,
// console_write_line of the text, the texts taken in turn from cycle[first] on and round the
// list again. Fails 5 as console_locate does, before any effect. For a progress mark.
void console_write_cycle(Console& console, int row, int column, std::span<const Text> cycle,
                         std::size_t first, std::int64_t count, Site where = Site::current());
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
