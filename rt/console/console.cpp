// The console's plain operations: clear, locate, write, write a line, poll a key, and give the
// console back at the end. Each is the rule as stated in console.h, on the screen model or the
// redirected stream; the bulk paths that give the same results faster are in bulk.cpp.
#include "rt/console/console.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "rt/base/shown.h"
#include "rt/base/signals.h"
#include "rt/base/sys.h"
#include "rt/console/charset.h"
#include "rt/console/state.h"
#include "rt/console/stream.h"
#include "rt/console/tty.h"

namespace msgsift {

namespace {

using State = ConsoleState;

void flush_output(State& c) {
  switch (c.output) {
    case OutputMode::Stream:
      c.out.flush();
      break;
    case OutputMode::Terminal:
      c.tty.flush(c.model);
      break;
    case OutputMode::Model:
      break;
  }
}

}  // namespace

Console::Console(const ConsoleSetup& setup)
    : state_(std::make_unique<State>(setup.captured_output,
                                     setup.model_output || setup.captured_output != nullptr,
                                     setup.scripted_keys, setup.before_stop)) {
  State& c = *state_;
  if (setup.model_output) {
    c.output = OutputMode::Model;
    return;
  }
  if (setup.captured_output != nullptr) return;
  c.out_fd.emplace(STDOUT_FILENO);
  c.out.write_to(c.out_fd->get());
  c.tty.write_to(c.out_fd->get());

  int row = 1;
  int column = 1;
  if (::isatty(STDOUT_FILENO) == 1) {
    const std::string codeset = locale_codeset();
    const char* term = std::getenv("TERM");
    if (terminal_can_show_screen(term) &&
        c.tty.start_output(row, column, CharacterSet(codeset, true))) {
      c.output = OutputMode::Terminal;
      c.model.start_at(row, column);
    } else {
      // The run goes on as with redirected output, in characters the terminal can show.
      c.out.show_in(CharacterSet(codeset, false));
      std::string why = "msgsift: this terminal cannot show the screen (";
      why += term == nullptr ? std::string("TERM not set") : "TERM=" + shown(term);
      why += "); the text follows as a stream\n";
      sys::write_all(STDERR_FILENO, why);
    }
  }
  if (::isatty(STDIN_FILENO) == 1 && c.tty.start_input()) c.input = InputMode::Terminal;
}

Console::~Console() {
  State& c = *state_;
  c.prompting = false;
  console_give_back(*this);
}

void console_give_back(Console& console, bool prompt_follows) {
  State& c = console.state();
  if (c.given_back || c.prompting) return;
  flush_output(c);
  if (prompt_follows && c.output == OutputMode::Terminal && c.input == InputMode::Terminal) {
    c.prompting = true;
    c.tty.show_cursor(c.model);
    return;
  }
  c.given_back = true;
  c.tty.stop();
}

void console_flush(Console& console) {
  flush_output(console.state());
}

void console_keep_up(Console& console) {
  State& c = console.state();
  if (c.output == OutputMode::Terminal) c.tty.changed(c.model);
}

void console_clear(Console& console) {
  State& c = console.state();
  if (c.on_screen()) {
    c.model.clear();
    screen_changed(c);
    return;
  }
  // Redirected, nothing is ever written into the model's cells, which stay blank: a clear
  // leaves them as they are and only brings the cursor home.
  c.model.locate(1, 1);
}

void console_locate(Console& console, int row, int column, Site where) {
  check_position(row, column, where);
  State& c = console.state();
  c.model.locate(row, column);
  screen_changed(c);
}

void console_write(Console& console, std::string_view text) {
  signals::check_stop();
  State& c = console.state();
  if (c.on_screen()) {
    c.model.write_text(text);
    screen_changed(c);
  } else {
    c.out.write_text(text);
  }
}

void console_write_line(Console& console, std::string_view text) {
  signals::check_stop();
  State& c = console.state();
  if (c.on_screen()) {
    c.model.write_line(text);
    screen_changed(c);
  } else {
    c.out.write_line(text);
  }
}

void console_forgo_output(Console& console) {
  State& c = console.state();
  if (!c.on_screen()) c.out.forgo();
}

void console_write_plain(Console& console, std::string_view bytes) {
  State& c = console.state();
  if (c.on_screen()) {
    c.model.write_plain(bytes);
    screen_changed(c);
  } else {
    c.out.write_plain(bytes);
  }
}

Text key_poll(Console& console) {
  signals::check_stop();
  State& c = console.state();
  if (c.input == InputMode::Terminal) {
    flush_output(c);
    return c.tty.poll_key();
  }
  // What was written goes out before the run waits for input; a key already read ahead needs
  // no wait.
  if (!c.in.ready()) flush_output(c);
  int byte = c.in.next();
  // Woken by a terminal's notice (a resize): the screen is drawn again, and the wait goes on.
  while (byte == InputStream::kWoken) {
    flush_output(c);
    byte = c.in.next();
  }
  if (byte < 0) {
    flush_output(c);
    end_run();
  }
  return Text(1, static_cast<char>(byte));
}

bool key_waiting(Console& console) {
  signals::check_stop();
  State& c = console.state();
  if (c.input == InputMode::Terminal) return c.tty.key_waiting();
  return c.in.ready_now();
}

void console_end_prompt(Console& console) {
  State& c = console.state();
  if (!c.prompting) return;
  c.model.write_plain("\r\nHit any key to return to system");
  c.tty.flush(c.model);
  c.tty.prompt_key(c.model);
  c.model.write_plain("\r\n");
  c.tty.flush(c.model);
  c.prompting = false;
  c.given_back = true;
  c.tty.stop();
}

const ScreenModel& console_screen(const Console& console) {
  return console.state().model;
}

}  // namespace msgsift
