// The terminal backend: the only code that reads from or writes to the user's terminal.
//
// Output: the screen model is rendered to the tty by difference (only the cells and cursor moves
// that differ from what the terminal shows), in few large writes, with glyphs in UTF-8 from the
// code-page-437 table; raw control bytes from message text never reach the tty. Input: the tty in
// raw mode, its key sequences decoded into key_poll results.
//
// Used by rt/console.cpp only.
#pragma once

#include <string>

#include "rt/screen.h"
#include "rt/text.h"

namespace msgsift::terminal {

// Sets up standard output as the screen: learns where the cursor stands (model coordinates) and
// prepares the window of 25 rows. False when the terminal cannot be set up; the console then
// treats standard output as redirected.
bool start_output(int& start_row, int& start_column);
// The model changed; renders when a flush is due (at a steady rate), else returns at once.
void changed(ScreenModel& model);
// Brings the terminal exactly up to the model now.
void flush(ScreenModel& model);
// Sounds the bell (rate-limited).
void bell();

// Sets up standard input (a tty) for raw single keys. False when it cannot be set up.
bool start_input();
// The next decoded key, or "" after a short idle wait without busy looping.
Text poll_key();

// Gives back every terminal setting changed at start, in reverse order. Safe to call twice and
// from the normal end, a failure or a signal.
void stop();
// The end prompt after a failure, when both standard input and output are the terminal.
void end_prompt();

}  // namespace msgsift::terminal
