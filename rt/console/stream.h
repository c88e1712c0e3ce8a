// The console as a byte stream, for when standard output or input is not the terminal.
//
// Output: written texts go out as they are, but for the line ends (bytes 13 and 10 each become
// 13 10) and the item-fit rule, which works on an output column count instead of the cursor.
// Nothing wraps and no control byte acts. To a terminal that cannot show the screen the bytes go
// as the locale's characters instead (show_in). Input: keys are bytes, one at a time.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory>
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
  // The output column count: 1 after a line end.
  int column() const { return column_; }
  // Plain bytes of the failure report: exactly these bytes; 13 and 10 set the count to 1.
  void write_plain(std::string_view bytes);
  // Pushes every gathered byte to standard output.
  void flush();
  // Standard output is a file the run must leave as it is: every byte gathered is dropped
  // unsent, and nothing more is sent.
  void forgo();

  // --- For the bulk paths (rt/console/bulk.cpp) ------------------------------------------------
  // The pieces that the writes above are made of, for laying out many of them at once. Of these
  // only emit_byte keeps the column count; after the others the caller sets it.

  // Bytes 9 to 13 change the output column count other than by one.
  static constexpr ByteSet kColumnBytes{9, 10, 11, 12, 13};
  void set_column(int column) { column_ = column; }
  // The bytes as they are.
  void emit(std::string_view bytes);
  // The bytes and then 13 10, as one piece.
  void emit_line(std::string_view bytes);
  // One byte of a written text, as the stream carries it and counts it.
  void emit_byte(unsigned char byte);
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
  void queue_written(char* at, std::size_t n);
  // Queues n bytes that are not copied: they must stay as they are until the next flush.
  void queue_kept(const char* bytes, std::size_t n);

 private:
  int fd_ = 1;  // standard output
  char* captured_room(std::size_t n);

  std::string* captured_;
  bool forgone_ = false;       // nothing is sent to standard output any more
  std::string captured_room_;  // where bytes are laid before they join the caller's string
  std::unique_ptr<CharacterSet> glyphs_;
  std::string shown_;  // a piece as glyphs_ shows it
  int column_ = 1;
  // The bytes gathered for standard output, and the order in which they and the kept bytes go
  // out: a piece is a stretch of the buffer or kept bytes, which are not copied.
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::vector<iovec> pieces_;
  std::size_t queued_ = 0;  // bytes in all pieces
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
