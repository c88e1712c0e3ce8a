#include "rt/console/stream.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rt/base/scan.h"
#include "rt/base/sys.h"
#include "rt/console/screen.h"

namespace msgsift {
namespace {

// Gathered output is pushed to fd 1 in one writev of the buffer's stretches and the repeated blocks
// between them, once the buffer is full, once this many pieces are queued or this many bytes, or
// at a flush.
constexpr std::size_t kMostPieces = 512;
constexpr std::size_t kFlushThreshold = 4 * 1024 * 1024;
// A block of repeated lines holds about this many bytes.
constexpr std::size_t kBlockBytes = 16 * 1024;

// Room asked of the buffer for the whole lines of a message text shown at once: the most a
// screen shows of it, rows of 80 and their line ends.
constexpr std::size_t kLinesRoom = 16 * (kScreenColumns + 2);

// A row's bytes: at most this many of a line are shown on its row.
constexpr std::size_t kRowCopy = kScreenColumns;

// Bytes 9 to 13 change the output column count other than by one.
constexpr ByteSet kColumnBytes{9, 10, 11, 12, 13};

// The item-fit rule on any column: a line end first when the text does not fit in the cells left
// on the row, unless the text is empty or written from column 1.
// (Redirected output never wraps, so the column may be past 81.)
bool needs_line_end(int column, std::size_t length) {
  return length > 0 && column > 1 &&
         static_cast<std::int64_t>(length) > kScreenColumns + 1 - column;
}

}  // namespace

// --- Output ------------------------------------------------------------------------------------

OutputStream::OutputStream(std::string* captured) : captured_(captured) {
  if (captured_ == nullptr) buffer_ = std::make_unique<char[]>(kBufferBytes);
}

void OutputStream::flush() {
  if (captured_ != nullptr || queued_ == 0) return;
  if (forgone_) {
    used_ = 0;
    pieces_.clear();
    queued_ = 0;
    return;
  }
  // Gathered bytes are sent once: what standard output does not take (a closed pipe, a full disk)
  // is dropped, and so is what was still to go when a terminating signal ended the run in a wait
  // for room (a pipe or a terminal nobody reads), so that nothing goes out twice.
  struct Emptied {
    OutputStream& stream;
    ~Emptied() {
      stream.used_ = 0;
      stream.pieces_.clear();
      stream.queued_ = 0;
    }
  } emptied{*this};
  if (glyphs_) {
    // Piece by piece, so that the characters made of them take little memory at a time.
    for (const iovec& piece : pieces_) {
      shown_.clear();
      glyphs_->append_stream({static_cast<const char*>(piece.iov_base), piece.iov_len}, shown_);
      iovec converted{shown_.data(), shown_.size()};
      if (!sys::writev_all(fd_, &converted, 1)) break;
    }
  } else {
    sys::writev_all(fd_, pieces_.data(), pieces_.size());
  }
}

void OutputStream::forgo() {
  forgone_ = true;
  flush();
}

void OutputStream::emit(std::string_view bytes) {
  if (captured_ != nullptr) {
    captured_->append(bytes);
    return;
  }
  if (bytes.size() > kBufferBytes - used_) {
    flush();
    if (bytes.size() > kBufferBytes) {
      pieces_.push_back({const_cast<char*>(bytes.data()), bytes.size()});
      queued_ = bytes.size();
      flush();
      return;
    }
  }
  char* const at = buffer_.get() + used_;
  std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  queued_ += bytes.size();
  if (!pieces_.empty() &&
      static_cast<char*>(pieces_.back().iov_base) + pieces_.back().iov_len == at) {
    pieces_.back().iov_len += bytes.size();
  } else {
    pieces_.push_back({at, bytes.size()});
  }
  if (queued_ >= kFlushThreshold || pieces_.size() >= kMostPieces) flush();
}

char* OutputStream::captured_room(std::size_t n) {
  // A room of its own, kept for the next time; queue_written appends what was laid there.
  if (captured_room_.size() < n) captured_room_.resize(n);
  return captured_room_.data();
}

void OutputStream::queue_written(char* at, std::size_t n) {
  if (captured_ != nullptr) {
    captured_->append(at, n);
    return;
  }
  if (n == 0) return;
  used_ += n;
  queued_ += n;
  if (!pieces_.empty() &&
      static_cast<char*>(pieces_.back().iov_base) + pieces_.back().iov_len == at) {
    pieces_.back().iov_len += n;
  } else {
    pieces_.push_back({at, n});
  }
  if (queued_ >= kFlushThreshold || pieces_.size() >= kMostPieces) flush();
}

void OutputStream::emit_line(std::string_view bytes) {
  const std::size_t total = bytes.size() + 2;
  if (captured_ != nullptr || total > kBufferBytes) {
    emit(bytes);
    emit("\r\n");
    return;
  }
  char* const at = room_for(total);
  std::memcpy(at, bytes.data(), bytes.size());
  at[bytes.size()] = '\r';
  at[bytes.size() + 1] = '\n';
  queue_written(at, total);
}

std::size_t OutputStream::show_whole_lines(std::string_view bytes, std::size_t taken,
                                           ByteFinder& stops, unsigned char end_byte,
                                           int& lines_left) {
  // From column 1, a line of at most 80 bytes that count one column each and its line-end byte
  // are the line's bytes and 13 10: laid into the buffer one after another, queued as one piece.
  char* const start = room_for(kLinesRoom);
  char* const room_end = start + room_left();
  char* at = start;
  const char* const text = bytes.data();
  const std::size_t size = bytes.size();
  int left = lines_left;
  while (left > 0) {
    const std::size_t end = stops.next(taken);
    if (end >= size || static_cast<unsigned char>(text[end]) != end_byte) break;
    const std::size_t n = end - taken;
    const auto room = static_cast<std::size_t>(room_end - at);
    if (n > static_cast<std::size_t>(kScreenColumns) || n + 2 > room) break;
    // A whole row's worth is copied where both sides have room for it, so the copy is of a
    // fixed size; only the line's own bytes and the line end count.
    if (size - taken >= kRowCopy && room >= kRowCopy + 2) [[likely]] {
      std::memcpy(at, text + taken, kRowCopy);
    } else {
      std::memcpy(at, text + taken, n);
    }
    at[n] = '\r';
    at[n + 1] = '\n';
    at += n + 2;
    taken = end + 1;
    --left;
  }
  lines_left = left;
  queue_written(start, static_cast<std::size_t>(at - start));
  return taken;
}

void OutputStream::line_end() {
  emit("\r\n");
  column_ = 1;
}

// One byte of a written text as the stream carries it, keeping the output column count.
// Redirected output never wraps, so the count may pass 81.
void OutputStream::emit_byte(unsigned char byte) {
  switch (byte) {
    case 10:
    case 13:
      line_end();
      return;
    case 11:
    case 12:
      column_ = 1;
      break;
    case 9:
      column_ = ((column_ - 1) / 8 + 1) * 8 + 1;
      break;
    default:
      ++column_;
      break;
  }
  const char ch = static_cast<char>(byte);
  emit(std::string_view(&ch, 1));
}

void OutputStream::write_text(std::string_view text) {
  if (needs_line_end(column_, text.size())) line_end();
  // Runs of bytes that count one column each go out at once.
  while (!text.empty()) {
    const std::size_t run = find_first_in(text, kColumnBytes);
    if (run > 0) {
      emit(text.substr(0, run));
      column_ += static_cast<int>(run);
      text.remove_prefix(run);
    } else {
      emit_byte(static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
    }
  }
}

bool OutputStream::whole_line(std::string_view text) {
  return text.size() <= static_cast<std::size_t>(kScreenColumns) &&
         find_first_in(text, kColumnBytes) == text.size();
}

void OutputStream::write_lines_bytes(std::string_view bytes) {
  emit(bytes);
  column_ = 1;
}

bool OutputStream::write_whole_lines(std::span<const std::string_view> texts) {
  if (column_ != 1) return false;
  std::size_t total = 0;
  for (const std::string_view text : texts) {
    if (!whole_line(text)) return false;
    total += text.size() + 2;
  }
  char* const start = room_for(total);
  char* at = start;
  for (const std::string_view text : texts) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '\r';
    *at++ = '\n';
  }
  queue_written(start, total);
  return true;
}

void OutputStream::write_line(std::string_view text) {
  if (!needs_line_end(column_, text.size()) && find_first_in(text, kColumnBytes) == text.size()) {
    emit_line(text);
    column_ = 1;
    return;
  }
  write_text(text);
  line_end();
}

std::size_t OutputStream::show_text(std::string_view bytes, char end_of_line, int& lines_left) {
  const auto end_byte = static_cast<unsigned char>(end_of_line);
  // The stops are made again only when the line-end byte is another than the last time's.
  if (show_stops_byte_ != end_byte) {
    show_stops_ = kColumnBytes.with(end_byte);
    show_stops_byte_ = end_byte;
  }
  ByteFinder stops(bytes, show_stops_);
  std::size_t taken = 0;
  while (taken < bytes.size() && lines_left > 0) {
    if (column_ == 1) {
      taken = show_whole_lines(bytes, taken, stops, end_byte, lines_left);
      if (taken == bytes.size() || lines_left == 0) break;
    }
    // A one-byte text needs a line end first only past the 80th column; so a run of bytes that
    // count one column each goes out in pieces that fill the rest of the row, then whole rows.
    std::string_view plain = bytes.substr(taken, stops.next(taken) - taken);
    taken += plain.size();
    // A line that fits in the rest of the row goes out with its line end in one piece.
    if (taken < bytes.size() && static_cast<unsigned char>(bytes[taken]) == end_byte &&
        static_cast<std::int64_t>(plain.size()) <= kScreenColumns + 1 - column_) {
      emit_line(plain);
      column_ = 1;
      ++taken;
      --lines_left;
      continue;
    }
    while (!plain.empty()) {
      if (column_ > kScreenColumns) line_end();
      const std::size_t piece =
          std::min(plain.size(), static_cast<std::size_t>(kScreenColumns + 1 - column_));
      emit(plain.substr(0, piece));
      column_ += static_cast<int>(piece);
      plain.remove_prefix(piece);
    }
    if (taken == bytes.size()) break;
    const auto byte = static_cast<unsigned char>(bytes[taken++]);
    if (byte == end_byte) {
      line_end();
      --lines_left;
      continue;
    }
    if (column_ > kScreenColumns) line_end();
    emit_byte(byte);
  }
  return taken;
}

void OutputStream::queue_block(std::size_t offset, std::size_t length) {
  if (captured_ != nullptr) {
    captured_->append(block_, offset, length);
    return;
  }
  // Queued as it stands, not copied.
  pieces_.push_back({block_.data() + offset, length});
  queued_ += length;
  if (queued_ >= kFlushThreshold || pieces_.size() >= kMostPieces) flush();
}

void OutputStream::write_cycle_steps(std::string_view one_cycle, const std::size_t* starts,
                                     std::size_t steps, std::size_t first, std::int64_t count) {
  if (count <= 0 || one_cycle.empty()) return;
  const auto cycles = static_cast<std::size_t>(count / static_cast<std::int64_t>(steps));
  const std::size_t rest = static_cast<std::size_t>(count % static_cast<std::int64_t>(steps));
  // From step `first` the bytes are those of the cycle's rotation that starts there: the whole
  // rotations, then its first `rest` steps.
  const std::size_t from = starts[first];
  const std::size_t rest_bytes = first + rest <= steps
                                     ? starts[first + rest] - from
                                     : one_cycle.size() - from + starts[first + rest - steps];
  std::size_t length = cycles * one_cycle.size() + rest_bytes;
  if (block_pattern_ != one_cycle) {
    // A block of copies for this cycle; queued output may point into the old one, so it is sent
    // first.
    flush();
    block_pattern_.assign(one_cycle);
    block_.clear();
    const std::size_t per_block = std::max<std::size_t>(2, kBlockBytes / one_cycle.size() + 1);
    for (std::size_t i = 0; i < per_block; ++i) block_.append(one_cycle);
  }
  // Pieces of the block from the rotation's start, each a whole number of cycles long but the
  // last.
  const std::size_t most = (block_.size() / one_cycle.size() - 1) * one_cycle.size();
  for (; length > most; length -= most) queue_block(from, most);
  if (length > 0) queue_block(from, length);
  column_ = 1;
}

void OutputStream::write_repeated_lines(std::string_view pattern, std::int64_t times) {
  if (pattern.empty() || times <= 0) return;
  const std::size_t per_block = std::max<std::size_t>(1, kBlockBytes / pattern.size());
  // The pattern begins at `start` of the block when it is a rotation of the block's own.
  std::size_t start = std::string_view::npos;
  if (pattern.size() == block_pattern_.size()) {
    start = std::string_view(block_).substr(0, 2 * pattern.size()).find(pattern);
  }
  if (start == std::string_view::npos || start >= pattern.size()) {
    // A block of copies for this pattern; queued output may point into the old one, so it is
    // sent first.
    flush();
    block_pattern_.assign(pattern);
    block_.clear();
    for (std::size_t i = 0; i <= per_block; ++i) block_.append(pattern);
    start = 0;
  }
  const auto whole = static_cast<std::int64_t>(per_block);
  for (; times >= whole; times -= whole) queue_block(start, per_block * pattern.size());
  if (times > 0) queue_block(start, static_cast<std::size_t>(times) * pattern.size());
  column_ = 1;
}

void OutputStream::write_plain(std::string_view bytes) {
  emit(bytes);
  for (const char ch : bytes) column_ = ch == '\r' || ch == '\n' ? 1 : column_ + 1;
}

// --- Input -------------------------------------------------------------------------------------

bool InputStream::ready_now() const {
  if (ready()) return true;
  // Anything that standard input reports (a byte, its end, an error) lets next() answer at once;
  // a signal that woke the look counts as nothing yet.
  return sys::wait_ready(STDIN_FILENO, POLLIN, 0) != 0;
}

int InputStream::next() {
  if (scripted_) {
    if (script_next_ < script_.size()) return static_cast<unsigned char>(script_[script_next_++]);
    return -1;
  }
  while (next_ == end_) {
    // Waits until fd 0 can be read; a terminating signal ends the run in the wait, another
    // signal ends the wait.
    const short ready = sys::wait_ready(STDIN_FILENO, POLLIN);
    if (ready == 0) return kWoken;
    const ssize_t n = sys::read(STDIN_FILENO, buffer_, sizeof buffer_);
    if (n > 0) {
      next_ = 0;
      end_ = static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (ready & POLLIN) != 0) {
      continue;  // taken by someone else sharing the input: wait again
    } else {
      return -1;
    }
  }
  return static_cast<unsigned char>(buffer_[next_++]);
}

}  // namespace msgsift
