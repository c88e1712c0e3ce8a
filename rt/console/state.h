// The console's state as its two sources share it: the plain operations (console.cpp) and the
// bulk paths (bulk.cpp). Nothing outside rt/console includes this; callers see only Console.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rt/base/failure.h"
#include "rt/base/scan.h"
#include "rt/base/sys.h"
#include "rt/console/screen.h"
#include "rt/console/stream.h"
#include "rt/console/tty.h"

namespace msgsift {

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

// What the bulk paths keep from one call to the next; only bulk.cpp reads or changes it.
struct BulkMemory {
  // Copies of one cycle of lines, one more than a block's worth, from which the redirected
  // progress marks are queued without being copied: the stream's queued pieces may point into
  // `block` until its next flush, so it is changed only after one.
  std::string block_pattern;
  std::string block;
  // The bytes at which shown message text stops (those that move the column otherwise, and its
  // line-end byte), made again only for another line-end byte.
  ByteSet show_stops;
  int show_stops_byte = -1;
};

// Everything one Console holds.
struct ConsoleState {
  // Bytes go to `captured_output` when it is given, else to standard output; keys are the
  // bytes of `script` when `scripted`, else those of standard input.
  ConsoleState(std::string* captured_output, bool scripted, std::string_view script,
               const std::function<void()>& before_stop)
      : out(captured_output), in(scripted, script), tty(before_stop) {}

  // Standard output as the stream and the terminal write it (made only for a real one); made
  // before them and so given up after them.
  std::optional<sys::WriteDescriptor> out_fd;
  ScreenModel model;
  OutputMode output = OutputMode::Stream;
  InputMode input = InputMode::Stream;
  // Made before the stream and so given up after it: queued output may point into it.
  BulkMemory bulk;
  OutputStream out;
  InputStream in;
  Tty tty;
  bool given_back = false;
  bool prompting = false;  // given back but for what the end prompt still needs
  std::uint64_t bells_sounded = 0;

  // Written texts go to the screen model (and from there to the tty, when there is one).
  bool on_screen() const { return output != OutputMode::Stream; }
};

// After every operation on the model: a bell for any byte 7 written, and a chance to render.
inline void screen_changed(ConsoleState& c) {
  if (c.output != OutputMode::Terminal) return;
  if (c.model.bell_count() != c.bells_sounded) {
    c.bells_sounded = c.model.bell_count();
    c.tty.bell();
  }
  c.tty.changed(c.model);
}

// A cursor placement's check: fails 5 outside rows 1..25 or columns 1..80.
inline void check_position(int row, int column, Site where) {
  if (row < 1 || row > kScreenRows) fail_run(FailureCode::IllegalFunctionCall, where);
  if (column < 1 || column > kScreenColumns) fail_run(FailureCode::IllegalFunctionCall, where);
}

}  // namespace msgsift
