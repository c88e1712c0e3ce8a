#include "rt/console/stream.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "rt/base/scan.h"
#include "rt/base/sys.h"
#include "rt/console/screen.h"

namespace msgsift {
namespace {

// Gathered output is pushed to fd 1 in one writev of the buffer's stretches and the kept bytes
// between them, once the buffer is full, once this many pieces are queued or this many bytes, or
// at a flush.
constexpr std::size_t kMostPieces = 512;
constexpr std::size_t kFlushThreshold = 4 * 1024 * 1024;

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
  // Not cleared: only bytes laid there are ever sent, and the pages of the buffer that a small
  // run never reaches are never touched.
  if (captured_ == nullptr) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
}

void OutputStream::flush() {
  if (captured_ != nullptr || queued_ == 0) return;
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
  if (forgone_) return;  // a forgone output sends nothing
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

void OutputStream::line_end() {
  char* const at = room_for(2);
  at[0] = '\r';
  at[1] = '\n';
  queue_written(at, 2);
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

void OutputStream::write_line(std::string_view text) {
  if (!needs_line_end(column_, text.size()) && find_first_in(text, kColumnBytes) == text.size()) {
    emit_line(text);
    column_ = 1;
    return;
  }
  write_text(text);
  line_end();
}

void OutputStream::queue_kept(const char* bytes, std::size_t n) {
  if (captured_ != nullptr) {
    captured_->append(bytes, n);
    return;
  }
  pieces_.push_back({const_cast<char*>(bytes), n});
  queued_ += n;
  if (queued_ >= kFlushThreshold || pieces_.size() >= kMostPieces) flush();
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
