// The console as a byte stream, for when standard output or input is not the terminal.
//
// Output: written texts go out as they are, but for the line ends (bytes 13 and 10 each become
// 13 10) and the item-fit rule, which works on an output column count instead of the cursor.
// Nothing wraps and no control byte acts. To a terminal that cannot show the screen the bytes go
// as the locale's characters instead (show_in). Input: keys are bytes, one at a time.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/base/scan.h"
#include "rt/base/text.h"
#include "rt/console/charset.h"

namespace msgsift {

// The redirected output stream. Bytes are gathered and sent to standard output in large writes
// (or appended to a caller's string, for tests); writing never fails: what standard output does
// not take is dropped.
class OutputStream {
 public:
  // The bytes gathered for standard output before they are sent.
  static constexpr std::size_t kBufferBytes = 256 * 1024;

  // Bytes go to `captured` when it is given, else to file descriptor 1.
  explicit OutputStream(std::string* captured = nullptr);
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Sends the bytes through `fd` (a write-through descriptor of standard output, see
  // sys::WriteDescriptor) instead of descriptor 1 itself.
  void write_to(int fd) { fd_ = fd; }

  // For a terminal that cannot show the screen: every byte goes out as its character in this
  // character set (made without the line-drawing set), but for tab, LF and CR, so that the text
  // reads right and no byte of message text reaches the terminal as a control.
  void show_in(const CharacterSet& glyphs) { glyphs_ = std::make_unique<CharacterSet>(glyphs); }

  // console_write: the item-fit rule, then the bytes.
  void write_text(std::string_view text);
  // console_write_line: write_text, then a line end; a text that fits and counts one column a
  // byte goes out with its line end as one piece.
  void write_line(std::string_view text);
  void line_end();
  // From column 1, texts of at most 80 bytes that count one column each: each written as a
  // line, all in one piece. False, with nothing written, when they are not all such or the
  // stream is not at column 1.
  static constexpr std::size_t kMostLines = 16;
  bool write_whole_lines(std::span<const std::string_view> texts);
  // Whether a text is such a line: at most 80 bytes, none of which moves the column otherwise.
  static bool whole_line(std::string_view text);
  // From column 1, the bytes of such lines laid out in advance, each ended by 13 10.
  void write_lines_bytes(std::string_view bytes);
  // The output column count: 1 after a line end.
  int column() const { return column_; }
  // Message text shown as if each byte were written on its own, as a one-byte text (so the
  // item-fit rule ends the line before a byte written past the 80th column), and each byte
  // `line_end` were a line end, taking one of `lines_left`. Stops once no line is left; returns
  // how many bytes were shown.
  std::size_t show_text(std::string_view bytes, char line_end, int& lines_left);
  // `count` steps of a cycle of lines from step `first` on, where the stream stands at column 1:
  // the cycle's `steps` steps (each a text and a line end, or nothing) are the bytes of
  // `one_cycle`, the step i starting at its offset `starts[i]` (starts[steps] is its length).
  // The bytes go out from one prepared block of copies of the cycle, never built step by step.
  void write_cycle_steps(std::string_view one_cycle, const std::size_t* starts, std::size_t steps,
                         std::size_t first, std::int64_t count);
  // `times` copies of a whole line pattern that leaves the column count at 1 (it ends in 13 10),
  // queued from one block of copies rather than built byte by byte: the block made for a pattern
  // serves every rotation of it too (a progress mark that starts at another step).
  void write_repeated_lines(std::string_view pattern, std::int64_t times);
  // Plain bytes of the failure report: exactly these bytes; 13 and 10 set the count to 1.
  void write_plain(std::string_view bytes);
  // Pushes every gathered byte to standard output.
  void flush();
  // Standard output is a file the run must leave as it is: every byte gathered is dropped
  // unsent, and nothing more is sent.
  void forgo();

 private:
  int fd_ = 1;  // standard output
  void emit(std::string_view bytes);
  // Room for at least n bytes (n at most the buffer's size) at the end of the buffer, which is
  // sent first when it has less; bytes laid there are then queued with queue_written.
  char* room_for(std::size_t n) {
    if (captured_ != nullptr) [[unlikely]]
      return captured_room(n);
    if (n > kBufferBytes - used_) flush();
    return buffer_.get() + used_;
  }
  std::size_t room_left() const {
    return captured_ != nullptr ? captured_room_.size() : kBufferBytes - used_;
  }
  char* captured_room(std::size_t n);
  void queue_written(char* at, std::size_t n);
  // show_text's whole lines from `taken` on, from column 1; returns where they end.
  std::size_t show_whole_lines(std::string_view bytes, std::size_t taken, ByteFinder& stops,
                               unsigned char end_byte, int& lines_left);
  // The bytes and then 13 10, as one piece.
  void emit_line(std::string_view bytes);
  void emit_byte(unsigned char byte);
  void queue_block(std::size_t offset, std::size_t length);

  std::string* captured_;
  bool forgone_ = false;       // nothing is sent to standard output any more
  std::string captured_room_;  // where bytes are laid before they join the caller's string
  std::unique_ptr<CharacterSet> glyphs_;
  std::string shown_;  // a piece as glyphs_ shows it
  int column_ = 1;
  // The bytes gathered for standard output, and the order in which they and the repeated blocks
  // go out: a piece is a stretch of the buffer or of the block, which is not copied.
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::vector<iovec> pieces_;
  std::size_t queued_ = 0;  // bytes in all pieces
  // The bytes show_text stops at: those that move the column otherwise, and its line-end byte.
  ByteSet show_stops_;
  int show_stops_byte_ = -1;
  std::string block_pattern_;
  std::string block_;  // copies of block_pattern_, one more than a block's worth
};

// Keys from a redirected standard input (or a caller's bytes, for tests): one byte a key.
class InputStream {
 public:
  // The bytes of `script` and then the end of input, when `scripted`; else file descriptor 0.
  InputStream(bool scripted, std::string_view script) : scripted_(scripted), script_(script) {}
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // True when a key can be had without waiting.
  bool ready() const { return scripted_ || next_ < end_; }
  // True when next() would answer without waiting: a byte read ahead, or standard input has a
  // byte now, or its end (or cannot be read). Reads nothing. A terminating signal ends the run
  // here as in every wait.
  bool ready_now() const;
  // The next byte, waiting until one comes; -1 at the end of the input (or when it cannot be
  // read at all). A terminating signal ends the wait by ending the run; another signal (a
  // terminal's notice) ends it with kWoken.
  static constexpr int kWoken = -2;
  int next();

 private:
  bool scripted_;
  std::string script_;
  std::size_t script_next_ = 0;
  char buffer_[4096];
  std::size_t next_ = 0;
  std::size_t end_ = 0;
};

}  // namespace msgsift
