// The console and the keyboard as the program uses them.
//
// Output goes to the screen model (rt/screen.h), which the terminal backend renders when standard
// output is a terminal; when standard output is redirected, written texts go to it as bytes
// (13 and 10 each become 13 10, a line end is 13 10, the item-fit rule works on an output column
// count) and clears and placements write nothing. Keys come from the terminal in raw mode, or one
// byte at a time from a redirected standard input, whose end ends the run as end_run does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rt/screen.h"
#include "rt/text.h"

namespace msgsift {

// Blanks all 25 rows; cursor to row 1, column 1.
void console_clear();
// Cursor to (row, column). Fails 5 (before any effect) outside rows 1..25 or columns 1..80.
void console_locate(int row, int column, Site where = Site::current());
// Writes the text at the cursor: the item-fit rule, then byte by byte. Never fails.
void console_write(const Text& text);
// As console_write, then one line end.
void console_write_line(const Text& text);
// The same as console_write of each byte on its own, one after another: the item-fit rule is
// applied to every byte as a one-byte text. For message text shown byte by byte.
void console_write_each(std::string_view bytes);
// Message text shown as if byte by byte: each byte `line_end` is console_write_line of the empty
// text and takes one of `lines_left`; every other byte is console_write of itself alone. Stops
// once no line is left; returns how many bytes were shown.
std::size_t console_show_text(std::string_view bytes, char line_end, int& lines_left);
// The same as `count` rounds of console_locate(row, column) and then, unless the text is empty,
// console_write_line of the text, the texts taken in turn from cycle[first] on and round the
// list again. Fails 5 as console_locate does, before any effect. For a progress mark.
void console_write_cycle(int row, int column, std::span<const Text> cycle, std::size_t first,
                         std::int64_t count, Site where = Site::current());
// The next key: "" when none is waiting, one byte for a character key, 0 and a scan code for
// other keys. Never echoes. May pause briefly before answering "" (it never waits for a key),
// except with redirected input, where it waits for one byte and ends the run at its end.
Text key_poll();

// --- For the run's frame (rt/run.cpp) and tests ------------------------------------------------

struct ConsoleSetup {
  // When set, console output is the redirected byte stream appended here, and keys are these
  // bytes followed by the end of input. Otherwise standard input and output are used.
  std::string* captured_output = nullptr;
  std::string_view scripted_keys;
  // When set, written texts go to the screen model alone (no bytes anywhere) and keys are the
  // scripted ones: for tests that read the screen cell by cell.
  bool model_output = false;
};

// The start of the run: takes the console over as it is found.
void console_begin(const ConsoleSetup& setup);
// End step 2: brings the terminal up to date and gives back everything the console changed.
// Safe to call more than once.
void console_give_back();
// Writes the failure report's plain bytes at the cursor (redirected: exactly these bytes).
void console_write_plain(std::string_view bytes);
// End step 3 when a failure is in progress: the end prompt, only when both standard input and
// standard output are the terminal; otherwise nothing.
void console_end_prompt();
// Pushes every byte written so far to standard output or the terminal.
void console_flush();
// Makes every control byte but tab, LF and CR (and DEL and the 8-bit controls 128-159) a "?":
// what the byte stream becomes on a terminal that could not be set up as the screen.
void tame_control_bytes(std::string& bytes);
// The model, for tests and the renderer.
const ScreenModel& console_screen();
// True when console output is the redirected byte stream.
bool console_output_redirected();

}  // namespace msgsift
