// The capture's fast path: a message gathered in one pass, straight into the message file's
// buffer, instead of line by line through the work file "temp.rcs".
//
// The contract: a conversion gives the same output, the same bytes on disk and the same failure
// at the same byte as the line-by-line way through the work file, wherever anything can look.
// The lines of the capture are taken as views of its buffer (LineReader); each body line is copied
// once, behind a 128-byte slot for the header, into room that the message file's buffer lends
// (staged: none of it is part of the message file yet, for this program or any other); when the
// body is complete the header is filled in and the message is committed whole, and the work file
// is not written at all. What that skips must not show anywhere a failure can look, so before a
// message is committed, space is reserved for both shares that the line-by-line way needs (the
// body in the work file, the message in the message file). Where a reservation is refused or the
// file-size limit is in the way, the message is replayed the line-by-line way instead (its body
// written to the work file a line at a time, then copied from there), and a full medium then
// fails at the same write with the same bytes on disk and the same output. So does a message
// from the line on that the fast path does not take (a byte 0, 10 or 26 in it, a line longer
// than the buffer, the end of the capture's data) or that outgrows the buffer: its body so far
// goes to the work file first. The work file is thus what it always was wherever a failure looks
// at it, and empty between messages.
//
// Why there are two ways: the capture benchmarks of bench/harness.py ("capture 64 MB,
// redirected" and "capture 1 GB, redirected", against cp of the same file; their targets and
// figures are in bench/RESULTS.md) are met with this path and not without it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "msgfile/msgfile.h"
#include "rt/base/scan.h"
#include "rt/files/files.h"

namespace msgsift {

class StagedMessage;

// Which body lines stop a run of plain ones (gather_plain_lines), by the first byte of the line:
// a line whose first character is a marker, and the empty line, where that stops the run, by
// the carriage return that ends it (a simple line holds no other). Made from the markers as a
// test of each line's first character against them says.
struct LineStops {
  bool by_first_byte[256] = {};
};

// The capture's lines as views of its buffer, found by one scan of the buffer: the simple ones,
// which line reading would give without any of its own rules (ended by CR LF or by a CR that the
// buffer shows is not followed by LF, with no other byte of kLineBytes before the CR, and no
// longer than kLongestLine: the line rules of rt/files/files.h), are handed out in place; every
// other line, and the end of the capture, is left to line reading.
//
// The buffer is scanned a piece of 1 KiB at a time as the lines reach it, and the bytes of
// kLineBytes found there are kept as one bit each for the whole of the view, so that each byte is
// looked at once however the lines are taken.
class LineReader {
 public:
  LineReader(Files& files, int capture_file) : files_(files), capture_file_(capture_file) {}

  // The next line when it is a simple one; nothing when line reading must take what comes next.
  // The view lasts until the capture is read otherwise.
  std::optional<std::string_view> simple_line() {
    for (int attempt = 0;; ++attempt) {
      if (taken_ < view_.size()) {
        const std::size_t end = next_member(taken_);
        if (end + 1 < view_.size()) {
          if (view_[end] != '\r' || end - taken_ > kLongestLine) return std::nullopt;
          const std::string_view line = view_.substr(taken_, end - taken_);
          taken_ = end + (view_[end + 1] == '\n' ? 2 : 1);
          return line;
        }
      }
      if (attempt == 2) return std::nullopt;
      refill(attempt == 1);
    }
  }
  // Moves the capture's position on past the lines handed out, before it is read otherwise.
  void catch_up();
  // Which view the lines come from: another number once the bytes of an earlier one may have
  // been replaced.
  std::uint64_t view_number() const { return views_; }

 private:
  friend void gather_plain_lines(LineReader& lines, StagedMessage& staged, const LineStops& stops);

  // The line goes on past the view: a view from the line on, with `restart` the buffer filled
  // anew from there.
  void refill(bool restart);
  // The offset of the first byte of kLineBytes at or after `from` (which is inside the view); at
  // least view_.size() when there is none.
  std::size_t next_member(std::size_t from) {
    std::size_t block = from / 64;
    if (block >= scanned_) scan_from(block);
    std::uint64_t bits = members_[block] & (~std::uint64_t{0} << (from % 64));
    while (bits == 0) {
      if (++block >= scanned_) scan_from(block);
      bits = members_[block];
    }
    return block * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
  }
  // Scans the view's next piece, which holds `block`; past the view's end a block of members_
  // has its first bit set, so that every search ends there.
  void scan_from(std::size_t block);

  Files& files_;
  int capture_file_;
  std::string_view view_;
  // Counts the views given up: bytes of an earlier view are no longer the capture's once it
  // moves on.
  std::uint64_t views_ = 0;
  std::vector<std::uint64_t> members_;  // bit i of members_[k]: byte 64 k + i is in kLineBytes
  std::size_t scanned_ = 0;             // blocks of members_ that hold their bytes' bits
  std::size_t taken_ = 0;  // bytes of the view handed out, which the position has not passed
};

// The message being staged in the message file's buffer: its header slot and the body behind it.
class StagedMessage {
 public:
  StagedMessage(Files& files, int work_file, int msg_file)
      : files_(files), work_file_(work_file), msg_file_(msg_file) {}

  // Takes up staging for the next message, when the message file's buffer can hold it.
  void start();
  bool active() const { return staging_; }
  // Appends a body line and its line end. False, with nothing staged, when the message is not
  // staged or the buffer cannot hold the line: the line goes the line-by-line way then, after
  // leave().
  bool gather(std::string_view line) {
    if (!staging_) return false;
    // A line taken on its own is no part of the echo's run of capture bytes.
    if (echo_lines_ < kEchoLines) {
      echo_whole_ = false;
      ++echo_lines_;
    }
    const std::size_t need = staged_ + line.size() + 1 + kMostFill;
    if (need > room_.size()) room_ = file_stage(files_, msg_file_, staged_, need);
    if (need > room_.size()) return false;
    std::copy(line.begin(), line.end(), room_.data() + staged_);
    room_[staged_ + line.size()] = static_cast<char>(kLineEnd);
    staged_ += line.size() + 1;
    return true;
  }
  // Leaves staging for the rest of the message: the body staged so far goes to `write_line` a
  // line at a time, each with its line end, as it was gathered.
  void leave(const std::function<void(std::string_view line_and_end)>& write_line);
  // The length of the body staged so far.
  std::int64_t body_length() const { return static_cast<std::int64_t>(staged_ - kBlockSize); }
  // Reserves both shares of the staged message's space, the body followed by `fill` blanks:
  // true when they can be had; false, with nothing written, when they cannot, and the message
  // is then replayed.
  bool reserve(std::int64_t fill);
  // After reserve(): writes the staged message whole, `header` in its slot and `fill` blanks
  // after the body, and returns the body, which stays where it was staged until the message
  // file is used again.
  std::string_view commit(const MessageHeader& header, std::int64_t fill);

  // The first body lines as the capture holds them, for an echo that shows them as they are:
  // `capture_bytes` are the first `lines` body lines (all of them, up to kEchoLines), each ended
  // by CR LF and at most 80 bytes long, one after another in the capture with no line between
  // them; they are the first `body_bytes` bytes of the body. None when the body's first lines are
  // not such a run, or when `lines` has moved on to another view since they were read.
  struct CaptureLines {
    std::string_view capture_bytes;
    std::size_t body_bytes = 0;
    int lines = 0;
  };
  std::optional<CaptureLines> first_lines(const LineReader& lines) const {
    if (!staging_ || !echo_whole_ || lines.view_number() != echo_view_) return std::nullopt;
    // Each line is one byte shorter in the body: its CR LF is one line-end byte there.
    return CaptureLines{{echo_from_, echo_bytes_},
                        echo_bytes_ - static_cast<std::size_t>(echo_lines_),
                        echo_lines_};
  }
  // The body lines that an echo shows before the progress mark takes over.
  static constexpr int kEchoLines = 15;

 private:
  friend void gather_plain_lines(LineReader& lines, StagedMessage& staged, const LineStops& stops);

  // The blanks after a body that has at least one line: 0 to 127.
  static constexpr std::size_t kMostFill = kBlockSize - 1;

  Files& files_;
  int work_file_;
  int msg_file_;
  bool staging_ = false;
  std::span<char> room_;
  std::size_t staged_ = 0;  // bytes of the room in use: the header's slot and the body
  // The run of capture bytes that first_lines() gives: while echo_whole_, the first echo_lines_
  // body lines are the echo_bytes_ bytes from echo_from_ in the view numbered echo_view_ (and
  // the whole body up to there). Past kEchoLines lines nothing changes any more.
  const char* echo_from_ = nullptr;
  std::size_t echo_bytes_ = 0;
  std::uint64_t echo_view_ = 0;
  int echo_lines_ = 0;
  bool echo_whole_ = true;
};

// The line reader's scan: the same as ByteFinder::members_of_blocks(bytes, from, kLineBytes,
// members), by compares made for this one set where the processor has them (the general scan
// looks each byte up in two tables to serve any set). Proved against it in
// tests/unit/bulk_paths_test.cpp (BulkLines.LineBytesAreTheGeneralScansMembers).
//
// Why there are two ways: the general scan was a tenth of the capture's instructions (7.2
// million of 81 at 16 MB), and this one takes 30 % fewer ("capture 16 MB, instructions per
// input byte" in bench/RESULTS.md).
void line_bytes_of_blocks(std::string_view bytes, std::size_t from, std::uint64_t* members);

// The bytes of a capture line that an echo does not show as they are: those that move the
// output column otherwise than by one (a simple line holds no 10 or 13), and the body's line end,
// which ends a line of the echo wherever it stands.
inline constexpr ByteSet kNotEchoed({9, 11, 12}, kLineEnd);
// Whether any byte of `bytes` is in kNotEchoed: the same as find_first_in(bytes, kNotEchoed) <
// bytes.size(), by compares made for this one set where the processor has them, and without
// stopping at the first. Proved against it in tests/unit/bulk_paths_test.cpp
// (BulkLines.NotEchoedIsTheGeneralScansAnswer). Why there are two ways: the echo's test was a
// twentieth of the capture's instructions the general way (3.6 million of 72 at 16 MB), and
// takes 1.6 million this way.
bool any_not_echoed(std::string_view bytes);

// The bytes that move the redirected stream's output column otherwise than by one:
// OutputStream::kColumnBytes.
inline constexpr ByteSet kColumnMoving{9, 10, 11, 12, 13};
// How many bytes of `bytes` are in kColumnMoving: the same as std::count_if of kColumnMoving.has
// over them, sixteen bytes at a time by one subtraction and compare where the processor has
// them. Proved against the plain count in tests/unit/bulk_paths_test.cpp
// (BulkLines.ColumnMovingCountIsThePlainCount). Why there are two ways: the test of each
// message's field lines, value by value with find_first_in, took 1.9 million instructions of a
// 16 MB capture; the count of all their bytes at once, against the line ends they were made
// with, takes 1.0 million ("capture 16 MB" in bench/RESULTS.md).
std::size_t count_column_moving(std::string_view bytes);

// Takes the simple lines that come next, up to the first that `stops` names, and gathers each
// with its line end into the staged message, as simple_line() and StagedMessage::gather() one
// line after another would: the lines of a body that need nothing but their copy, in one loop.
// Stops too where simple_line() would not give the next line without reading the capture again,
// and where the room that the message file's buffer lent cannot hold the next line (gather()
// asks for more then). Takes none unless the message is staged.
void gather_plain_lines(LineReader& lines, StagedMessage& staged, const LineStops& stops);

}  // namespace msgsift
