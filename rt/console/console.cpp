#include "rt/console/console.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "rt/base/shown.h"
#include "rt/base/signals.h"
#include "rt/base/sys.h"
#include "rt/console/charset.h"
#include "rt/console/stream.h"
#include "rt/console/tty.h"

namespace msgsift {

namespace {

// Where written texts go.
enum class OutputMode {
  Stream,    // the redirected byte stream (to fd 1, or to the caller's string)
  Terminal,  // the screen model, rendered on the tty by the terminal backend
  Model,     // the screen model alone, for tests that read its cells
};

// Where keys come from.
enum class InputMode {
  Stream,    // one byte at a time: from fd 0, or the caller's bytes
  Terminal,  // decoded keys of the tty in raw mode
};

}  // namespace

struct Console::State {
  explicit State(const ConsoleSetup& setup)
      : out(setup.captured_output),
        in(setup.model_output || setup.captured_output != nullptr, setup.scripted_keys),
        tty(setup.before_stop) {}

  // Standard output as the stream and the terminal write it (made only for a real one); made
  // before them and so given up after them.
  std::optional<sys::WriteDescriptor> out_fd;
  ScreenModel model;
  OutputMode output = OutputMode::Stream;
  InputMode input = InputMode::Stream;
  OutputStream out;
  InputStream in;
  Tty tty;
  bool given_back = false;
  bool prompting = false;  // given back but for what the end prompt still needs
  std::uint64_t bells_sounded = 0;

  // Written texts go to the screen model (and from there to the tty, when there is one).
  bool on_screen() const { return output != OutputMode::Stream; }
};

namespace {

using State = Console::State;

// After every operation on the model: a bell for any byte 7 written, and a chance to render.
void screen_changed(State& c) {
  if (c.output != OutputMode::Terminal) return;
  if (c.model.bell_count() != c.bells_sounded) {
    c.bells_sounded = c.model.bell_count();
    c.tty.bell();
  }
  c.tty.changed(c.model);
}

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

// A text that a line write puts on one row with no control-byte effect: no byte below 32 and
// no more bytes than there are cells from `column` on.
bool plain_on_row(const Text& text, int column) {
  if (static_cast<int>(text.size()) > kScreenColumns + 1 - column) return false;
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) < 32) return false;
  }
  return true;
}

void check_position(int row, int column, Site where) {
  if (row < 1 || row > kScreenRows) fail_run(FailureCode::IllegalFunctionCall, where);
  if (column < 1 || column > kScreenColumns) fail_run(FailureCode::IllegalFunctionCall, where);
}

}  // namespace

Console::Console(const ConsoleSetup& setup) : state_(std::make_unique<State>(setup)) {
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

void console_write_lines(Console& console, std::span<const PlacedLine> lines, Site where) {
  State& c = console.state();
  if (!c.on_screen() && lines.size() <= OutputStream::kMostLines) {
    // Redirected, a placement writes nothing and only moves the model's cursor, where the last
    // one stays; the texts go out as the stream's lines, when they all can.
    std::string_view texts[OutputStream::kMostLines];
    const PlacedLine* last_placed = nullptr;
    bool placements_valid = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      texts[i] = lines[i].text;
      if (lines[i].row == 0) continue;
      last_placed = &lines[i];
      placements_valid = placements_valid && lines[i].row >= 1 && lines[i].row <= kScreenRows &&
                         lines[i].column >= 1 && lines[i].column <= kScreenColumns;
    }
    if (placements_valid) {
      signals::check_stop();
      if (c.out.write_whole_lines(std::span<const std::string_view>(texts, lines.size()))) {
        if (last_placed != nullptr) c.model.locate(last_placed->row, last_placed->column);
        return;
      }
    }
  }
  for (const PlacedLine& line : lines) {
    if (line.row != 0) console_locate(console, line.row, line.column, where);
    console_write_line(console, line.text);
  }
}

PreparedLines prepare_lines(std::span<const PlacedLine> lines) {
  PreparedLines prepared{{lines.begin(), lines.end()}, {}, true};
  for (const PlacedLine& line : lines) {
    prepared.whole = prepared.whole && OutputStream::whole_line(line.text) &&
                     (line.row == 0 || (line.row >= 1 && line.row <= kScreenRows &&
                                        line.column >= 1 && line.column <= kScreenColumns));
    prepared.stream_bytes.append(line.text).append("\r\n");
  }
  if (!prepared.whole) prepared.stream_bytes.clear();
  return prepared;
}

void console_write_prepared(Console& console, const PreparedLines& prepared, Site where) {
  State& c = console.state();
  if (prepared.whole && !c.on_screen() && c.out.column() == 1) {
    signals::check_stop();
    c.out.write_lines_bytes(prepared.stream_bytes);
    // The model sees only the placements, of which the last one stays.
    for (auto line = prepared.lines.rbegin(); line != prepared.lines.rend(); ++line) {
      if (line->row == 0) continue;
      c.model.locate(line->row, line->column);
      break;
    }
    return;
  }
  console_write_lines(console, prepared.lines, where);
}

std::size_t console_show_text(Console& console, std::string_view bytes, char line_end,
                              int& lines_left) {
  if (lines_left <= 0) return 0;
  signals::check_stop();
  State& c = console.state();
  if (!c.on_screen()) return c.out.show_text(bytes, line_end, lines_left);
  // On the screen model: the stretches between line ends, each as a run of one-byte writes.
  std::size_t taken = 0;
  while (taken < bytes.size() && lines_left > 0) {
    const std::size_t end = bytes.find(line_end, taken);
    const std::string_view part =
        bytes.substr(taken, end == std::string_view::npos ? std::string_view::npos : end - taken);
    c.model.write_each(part);
    if (end == std::string_view::npos) {
      taken = bytes.size();
      break;
    }
    c.model.write_line("");
    --lines_left;
    taken = end + 1;
  }
  screen_changed(c);
  return taken;
}

void console_write_cycle(Console& console, int row, int column, std::span<const Text> cycle,
                         std::size_t first, std::int64_t count, Site where) {
  check_position(row, column, where);
  if (count <= 0 || cycle.empty()) return;
  signals::check_stop();
  State& c = console.state();
  const std::size_t length = cycle.size();
  std::size_t next = first % length;
  // One round as console_locate and console_write_line would make it.
  auto round = [&] {
    c.model.locate(row, column);
    const Text& text = cycle[next];
    next = (next + 1) % length;
    if (text.empty()) return;
    if (c.on_screen()) {
      c.model.write_line(text);
    } else {
      c.out.write_text(text);
      c.out.line_end();
    }
  };
  // The rounds repeat themselves when every text stays on its row above the last row of the
  // print area (so no line end scrolls) and has no control byte.
  bool repeats = row < kPrintAreaRows;
  for (const Text& text : cycle) repeats = repeats && plain_on_row(text, column);
  if (!repeats) {
    for (std::int64_t i = 0; i < count; ++i) round();
    screen_changed(c);
    return;
  }
  const auto whole = static_cast<std::int64_t>(length);
  if (!c.on_screen() && c.out.column() == 1) {
    // Redirected from the start of a line: every round's bytes are its text and a line end, so
    // the rounds are laid out once as one cycle of bytes and sent from the stream's block of
    // copies of it. The model sees only the placements, of which the last one stays.
    char one_cycle[256];
    std::size_t starts[17];
    std::size_t used = 0;
    bool fits = length < std::size(starts);
    for (std::size_t i = 0; fits && i < length; ++i) {
      starts[i] = used;
      const Text& text = cycle[i];
      if (text.empty()) continue;
      fits = used + text.size() + 2 <= sizeof one_cycle;
      if (!fits) break;
      std::copy(text.begin(), text.end(), one_cycle + used);
      used += text.size();
      one_cycle[used++] = '\r';
      one_cycle[used++] = '\n';
    }
    if (fits && used > 0) {
      starts[length] = used;
      c.model.locate(row, column);
      c.out.write_cycle_steps(std::string_view(one_cycle, used), starts, length, next, count);
      return;
    }
  }
  if (c.on_screen()) {
    // Each round overwrites the same cells and places the cursor anew, so the last round of
    // each text decides what stays: only the last full list of rounds needs doing.
    if (count > whole) {
      next = static_cast<std::size_t>((static_cast<std::int64_t>(next) + count - whole) % whole);
      count = whole;
    }
    for (std::int64_t i = 0; i < count; ++i) round();
    screen_changed(c);
    return;
  }
  // Redirected: after the first line written the output column is 1 at every round, so every
  // list of rounds from then on gives the same bytes.
  bool wrote = false;
  while (count > 0 && !wrote) {
    wrote = !cycle[next].empty();
    round();
    --count;
  }
  if (count == 0) return;
  std::string pattern;
  for (std::size_t i = 0; i < length; ++i) {
    const Text& text = cycle[(next + i) % length];
    if (!text.empty()) pattern.append(text).append("\r\n");
  }
  c.out.write_repeated_lines(pattern, count / whole);
  for (std::int64_t i = count - count % whole; i < count; ++i) round();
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
