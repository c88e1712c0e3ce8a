#include "rt/console.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rt/run.h"
#include "rt/terminal.h"

namespace msgsift {

namespace {

// Where written texts go.
enum class OutputMode {
  Captured,  // the redirected byte stream, appended to the caller's string
  Stream,    // the redirected byte stream, to file descriptor 1
  Terminal,  // the screen model, rendered on the tty by the terminal backend
  Model,     // the screen model alone, for tests that read its cells
};

// Where keys come from.
enum class InputMode {
  Scripted,  // the caller's bytes, then the end of input
  Stream,    // one byte at a time from file descriptor 0
  Terminal,  // decoded keys of the tty in raw mode
};

// Pending redirected output is pushed to fd 1 once it reaches this size (or at a flush).
constexpr std::size_t kFlushThreshold = 64 * 1024;
constexpr std::size_t kInputChunk = 4096;

struct Console {
  ScreenModel model;
  OutputMode output = OutputMode::Captured;
  InputMode input = InputMode::Scripted;
  bool terminal_started = false;  // start_output or start_input succeeded; stop() is owed
  bool given_back = true;

  // Redirected output.
  std::string* captured = nullptr;
  std::string pending;  // bytes not yet written to fd 1
  // The order in which pending bytes and repeated blocks go out: a piece is a stretch of
  // `pending` (block null) or a whole block of repeated bytes that is not copied into it.
  struct Piece {
    const std::string* block;
    std::size_t offset;
    std::size_t length;
  };
  std::vector<Piece> pieces;
  std::size_t queued = 0;  // bytes in all pieces
  int output_column = 1;
  // Standard output is a terminal that could not be set up as the screen: the byte stream goes
  // to it with its control bytes made harmless, so message text cannot command the terminal.
  bool tame_controls = false;

  // Keys.
  std::string script;
  std::size_t script_next = 0;
  char input_buffer[kInputChunk];
  std::size_t input_next = 0;
  std::size_t input_end = 0;

  std::uint64_t bells_sounded = 0;
};

Console g_console;

inline Console& console() {
  return g_console;
}

// The item-fit rule on any column: a line end first when the text does not fit in the cells left
// on the row, unless the text is empty or written from column 1.
bool needs_line_end(int column, int length) {
  return length > 0 && column > 1 && length > kScreenColumns + 1 - column;
}

// Written texts go to the screen model (and from there to the tty, when there is one).
bool on_screen(const Console& c) {
  return c.output == OutputMode::Terminal || c.output == OutputMode::Model;
}

// --- Redirected output -------------------------------------------------------------------------

// Writes every pending byte to fd 1. A write that the standard output does not take (a closed
// pipe, a full disk) drops what is left: writing never fails.
void drain_pending(Console& c) {
  std::vector<iovec> parts;
  parts.reserve(c.pieces.size());
  std::vector<std::string> tamed;  // copies of the pieces, when control bytes must be tamed
  if (c.tame_controls) tamed.reserve(c.pieces.size());
  for (const Console::Piece& piece : c.pieces) {
    const char* base = piece.block != nullptr ? piece.block->data() : c.pending.data();
    if (c.tame_controls) {
      tamed.emplace_back(base + piece.offset, piece.length);
      tame_control_bytes(tamed.back());
      parts.push_back({tamed.back().data(), tamed.back().size()});
      continue;
    }
    parts.push_back({const_cast<char*>(base + piece.offset), piece.length});
  }
  std::size_t next = 0;
  while (next < parts.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - next, IOV_MAX));
    const ssize_t n = ::writev(STDOUT_FILENO, parts.data() + next, count);
    if (n > 0) {
      // Past the parts written whole, into the one written in part.
      auto done = static_cast<std::size_t>(n);
      while (next < parts.size() && done >= parts[next].iov_len) done -= parts[next++].iov_len;
      if (next < parts.size()) {
        parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + done;
        parts[next].iov_len -= done;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&out, 1, -1);
    } else {
      break;
    }
  }
  c.pending.clear();
  c.pieces.clear();
  c.queued = 0;
}

inline void emit(Console& c, std::string_view bytes) {
  if (c.output == OutputMode::Captured) {
    c.captured->append(bytes);
    return;
  }
  if (!c.pieces.empty() && c.pieces.back().block == nullptr) {
    c.pieces.back().length += bytes.size();
  } else {
    c.pieces.push_back({nullptr, c.pending.size(), bytes.size()});
  }
  c.pending.append(bytes);
  c.queued += bytes.size();
  if (c.queued >= kFlushThreshold) drain_pending(c);
}

void emit_line_end(Console& c) {
  emit(c, "\r\n");
  c.output_column = 1;
}

// One byte of a written text as the redirected stream carries it, keeping the output column
// count. Redirected output never wraps, so the count may pass 81.
void emit_text_byte(Console& c, unsigned char byte) {
  switch (byte) {
    case 10:
    case 13:
      emit_line_end(c);
      return;
    case 11:
    case 12:
      c.output_column = 1;
      break;
    case 9:
      c.output_column = ((c.output_column - 1) / 8 + 1) * 8 + 1;
      break;
    default:
      ++c.output_column;
      break;
  }
  const char ch = static_cast<char>(byte);
  emit(c, std::string_view(&ch, 1));
}

// Bytes 9 to 13 change the output column count other than by one.
bool moves_column(unsigned char byte) {
  return byte >= 9 && byte <= 13;
}

// The number of bytes from the start of `bytes` before the first that moves the column count
// other than by one, or that is `stop` (all of them when none is); sixteen at a time where the
// processor can.
std::size_t plain_run(std::string_view bytes, int stop = -1) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i stopper = _mm_set1_epi8(static_cast<char>(stop));
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const __m128i above_nine = _mm_sub_epi8(v, nine);  // 0 to 4 exactly for 9 to 13
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(above_nine, four), above_nine);
    if (stop >= 0) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, stopper));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (i < bytes.size() && bytes.size() >= 16) {
    // The last sixteen bytes, the first of them already looked at.
    const std::size_t last = bytes.size() - 16;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + last));
    const __m128i above_nine = _mm_sub_epi8(v, nine);
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(above_nine, four), above_nine);
    if (stop >= 0) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, stopper));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) >> (i - last);
    return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : bytes.size();
  }
#endif
  while (i < bytes.size() && !moves_column(static_cast<unsigned char>(bytes[i])) &&
         static_cast<unsigned char>(bytes[i]) != stop) {
    ++i;
  }
  return i;
}

void emit_text(Console& c, std::string_view text) {
  if (needs_line_end(c.output_column, static_cast<int>(text.size()))) emit_line_end(c);
  // Runs of bytes that count one column each go out at once.
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = plain_run(text.substr(i));
    if (run > 0) {
      emit(c, text.substr(i, run));
      c.output_column += static_cast<int>(run);
      i += run;
    } else {
      emit_text_byte(c, static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
}

// A run of one-byte texts: the item-fit rule ends the line before any byte written past the
// 80th column; bytes that leave the count alone otherwise go out in runs up to that column.
void emit_each(Console& c, std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (needs_line_end(c.output_column, 1)) emit_line_end(c);
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (moves_column(byte)) {
      emit_text_byte(c, byte);
      ++i;
      continue;
    }
    const auto room = static_cast<std::size_t>(kScreenColumns + 1 - c.output_column);
    const std::size_t run = 1 + plain_run(bytes.substr(i + 1, room - 1));
    emit(c, bytes.substr(i, run));
    c.output_column += static_cast<int>(run);
    i += run;
  }
}

// `times` copies of pattern, sent on at the flush threshold like any other bytes.
void emit_repeated(Console& c, std::string_view pattern, std::int64_t times) {
  if (pattern.empty() || times <= 0) return;
  // A block of copies, kept for the next call with the same pattern (one per message). Queued
  // output may point into it, so it is sent before the block is made anew.
  static std::string block_pattern;
  static std::string block;
  const std::size_t per_block = std::max<std::size_t>(1, 4096 / pattern.size());
  if (block_pattern != pattern) {
    if (c.queued != 0 && c.output != OutputMode::Captured) drain_pending(c);
    block_pattern.assign(pattern);
    block.clear();
    for (std::size_t i = 0; i < per_block; ++i) block.append(pattern);
  }
  const auto whole = static_cast<std::int64_t>(per_block);
  const auto emit_part = [&c](std::size_t length) {
    if (c.output == OutputMode::Captured) {
      c.captured->append(block, 0, length);
      return;
    }
    // Queued as it stands, not copied.
    c.pieces.push_back({&block, 0, length});
    c.queued += length;
    if (c.queued >= kFlushThreshold) drain_pending(c);
  };
  for (; times >= whole; times -= whole) emit_part(block.size());
  if (times > 0) emit_part(static_cast<std::size_t>(times) * pattern.size());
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

// --- The screen on the tty ---------------------------------------------------------------------

// After every operation on the model: a bell for any byte 7 written, and a chance to render.
void screen_changed(Console& c) {
  if (c.output != OutputMode::Terminal) return;
  if (c.model.bell_count() != c.bells_sounded) {
    c.bells_sounded = c.model.bell_count();
    terminal::bell();
  }
  terminal::changed(c.model);
}

void flush_output(Console& c) {
  switch (c.output) {
    case OutputMode::Captured:
      break;
    case OutputMode::Stream:
      if (c.queued != 0) drain_pending(c);
      break;
    case OutputMode::Terminal:
      terminal::flush(c.model);
      break;
    case OutputMode::Model:
      break;
  }
}

// --- Redirected input --------------------------------------------------------------------------

// Waits until fd 0 can be read, noticing SIGTERM and SIGHUP meanwhile.
void wait_for_input() {
  const int signal_fd = run_signal_fd();
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  nfds_t count = signal_fd >= 0 ? 2 : 1;
  for (;;) {
    const int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        run_check_signals();
        continue;
      }
      return;  // let the read report what is wrong
    }
    if (fds[0].revents != 0) return;
    if (count == 2 && fds[1].revents != 0) {
      run_check_signals();
      count = 1;  // readable without a pending signal: stop watching it rather than spin
    }
  }
}

// The next byte of fd 0, or -1 at its end (or when it cannot be read at all).
int read_input_byte(Console& c) {
  while (c.input_next == c.input_end) {
    wait_for_input();
    const ssize_t n = ::read(STDIN_FILENO, c.input_buffer, sizeof c.input_buffer);
    if (n > 0) {
      c.input_next = 0;
      c.input_end = static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      run_check_signals();
    } else {
      return -1;
    }
  }
  return static_cast<unsigned char>(c.input_buffer[c.input_next++]);
}

Text one_byte(int byte) {
  return Text(1, static_cast<char>(byte));
}

}  // namespace

void tame_control_bytes(std::string& bytes) {
  for (char& ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool line_or_tab = byte == 9 || byte == 10 || byte == 13;
    if ((byte < 32 && !line_or_tab) || (byte >= 127 && byte <= 159)) ch = '?';
  }
}

void console_begin(const ConsoleSetup& setup) {
  Console& c = console();
  if (!c.given_back) console_give_back();

  c.model = ScreenModel();
  c.terminal_started = false;
  c.given_back = false;
  c.captured = setup.captured_output;
  c.pending.clear();
  c.pieces.clear();
  c.queued = 0;
  c.output_column = 1;
  c.tame_controls = false;
  c.script.assign(setup.scripted_keys);
  c.script_next = 0;
  c.input_next = c.input_end = 0;
  c.bells_sounded = 0;

  if (setup.model_output) {
    c.output = OutputMode::Model;
    c.input = InputMode::Scripted;
    return;
  }
  if (setup.captured_output != nullptr) {
    c.output = OutputMode::Captured;
    c.input = InputMode::Scripted;
    return;
  }

  c.output = OutputMode::Stream;
  int row = 1;
  int column = 1;
  if (::isatty(STDOUT_FILENO) == 1) {
    if (terminal::start_output(row, column)) {
      c.output = OutputMode::Terminal;
      c.terminal_started = true;
      c.model.start_at(row, column);
    } else {
      c.tame_controls = true;
    }
  }
  c.input = InputMode::Stream;
  if (::isatty(STDIN_FILENO) == 1 && terminal::start_input()) {
    c.input = InputMode::Terminal;
    c.terminal_started = true;
  }
}

void console_give_back() {
  Console& c = console();
  if (c.given_back) return;
  c.given_back = true;
  flush_output(c);
  if (c.terminal_started) terminal::stop();
}

void console_clear() {
  Console& c = console();
  c.model.clear();
  screen_changed(c);
}

void console_locate(int row, int column, Site where) {
  if (row < 1 || row > kScreenRows) fail_run(FailureCode::IllegalFunctionCall, where);
  if (column < 1 || column > kScreenColumns) fail_run(FailureCode::IllegalFunctionCall, where);
  Console& c = console();
  c.model.locate(row, column);
  screen_changed(c);
}

void console_write(const Text& text) {
  run_check_signals();
  Console& c = console();
  if (on_screen(c)) {
    c.model.write_text(text);
    screen_changed(c);
  } else {
    emit_text(c, text);
  }
}

void console_write_line(const Text& text) {
  run_check_signals();
  Console& c = console();
  if (on_screen(c)) {
    c.model.write_line(text);
    screen_changed(c);
  } else {
    emit_text(c, text);
    emit_line_end(c);
  }
}

void console_write_each(std::string_view bytes) {
  run_check_signals();
  Console& c = console();
  if (on_screen(c)) {
    c.model.write_each(bytes);
    screen_changed(c);
  } else {
    emit_each(c, bytes);
  }
}

std::size_t console_show_text(std::string_view bytes, char line_end, int& lines_left) {
  if (lines_left <= 0) return 0;
  run_check_signals();
  Console& c = console();
  const bool model = on_screen(c);
  std::size_t taken = 0;
  if (!model) {
    // Redirected, in one pass: runs of bytes that count one column each go out at once, up to
    // the end of the row, a line end or a byte that moves the count otherwise.
    const auto stop = static_cast<unsigned char>(line_end);
    while (taken < bytes.size() && lines_left > 0) {
      const auto byte = static_cast<unsigned char>(bytes[taken]);
      if (byte == stop) {
        emit_line_end(c);
        --lines_left;
        ++taken;
        continue;
      }
      if (needs_line_end(c.output_column, 1)) emit_line_end(c);
      if (moves_column(byte)) {
        emit_text_byte(c, byte);
        ++taken;
        continue;
      }
      const auto room = static_cast<std::size_t>(kScreenColumns + 1 - c.output_column);
      const std::size_t run =
          1 + plain_run(bytes.substr(taken + 1, std::min(room, bytes.size() - taken) - 1), stop);
      emit(c, bytes.substr(taken, run));
      c.output_column += static_cast<int>(run);
      taken += run;
    }
    return taken;
  }
  // On the screen model: the stretches between line ends, each as a run of one-byte writes.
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

void console_write_cycle(int row, int column, std::span<const Text> cycle, std::size_t first,
                         std::int64_t count, Site where) {
  if (row < 1 || row > kScreenRows) fail_run(FailureCode::IllegalFunctionCall, where);
  if (column < 1 || column > kScreenColumns) fail_run(FailureCode::IllegalFunctionCall, where);
  if (count <= 0 || cycle.empty()) return;
  run_check_signals();
  Console& c = console();
  const std::size_t length = cycle.size();
  std::size_t next = first % length;
  // One round as console_locate and console_write_line would make it.
  auto round = [&] {
    c.model.locate(row, column);
    const Text& text = cycle[next];
    next = (next + 1) % length;
    if (text.empty()) return;
    if (on_screen(c)) {
      c.model.write_line(text);
    } else {
      emit_text(c, text);
      emit_line_end(c);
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
  if (on_screen(c)) {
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
  emit_repeated(c, pattern, count / whole);
  for (std::int64_t i = count - count % whole; i < count; ++i) round();
}

void console_write_plain(std::string_view bytes) {
  Console& c = console();
  if (on_screen(c)) {
    c.model.write_plain(bytes);
    screen_changed(c);
    return;
  }
  emit(c, bytes);
  for (const char ch : bytes) {
    const bool resets = ch == '\r' || ch == '\n';
    c.output_column = resets ? 1 : c.output_column + 1;
  }
}

Text key_poll() {
  run_check_signals();
  Console& c = console();
  switch (c.input) {
    case InputMode::Scripted:
      if (c.script_next < c.script.size()) return one_byte(c.script[c.script_next++]);
      end_run();
    case InputMode::Terminal:
      flush_output(c);
      return terminal::poll_key();
    case InputMode::Stream: {
      // What was written goes out before the run waits for input; a key already read ahead
      // needs no wait.
      if (c.input_next == c.input_end) flush_output(c);
      const int byte = read_input_byte(c);
      if (byte < 0) {
        flush_output(c);
        end_run();
      }
      return one_byte(byte);
    }
  }
  return Text();
}

void console_end_prompt() {
  const Console& c = console();
  if (c.output == OutputMode::Terminal && c.input == InputMode::Terminal) terminal::end_prompt();
}

void console_flush() {
  flush_output(console());
}

const ScreenModel& console_screen() {
  return console().model;
}

bool console_output_redirected() {
  return !on_screen(console());
}

}  // namespace msgsift
