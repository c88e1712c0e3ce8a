#include "rt/terminal.h"

namespace msgsift::terminal {

// First cut: the terminal is not set up yet, so the console falls back to the redirected byte
// stream. Replaced by the real backend.
bool start_output(int& start_row, int& start_column) {
  start_row = 25;
  start_column = 1;
  return false;
}
void changed(ScreenModel&) {}
void flush(ScreenModel&) {}
void bell() {}
bool start_input() { return false; }
Text poll_key() { return {}; }
void stop() {}
void end_prompt() {}

}  // namespace msgsift::terminal
