// The window of one open file: see window.h for what it promises.
#include "rt/files/window.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "rt/base/sys.h"

namespace msgsift {
namespace {

constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();
// Bytes a window that keeps what lies behind keeps from before when it moves on.
constexpr std::size_t kLookBehind = 16 * 1024;
// Space is reserved ahead in steps that grow with the file: as much again as it has reserved,
// from the first of these up to the second.
constexpr std::int64_t kMinReserveStep = 16 << 10;
constexpr std::int64_t kMaxReserveStep = 4 << 20;

// The file-size limit of the process.
std::int64_t size_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(kMaxOffset)) {
    return static_cast<std::int64_t>(limit.rlim_cur);
  }
  return kMaxOffset;
}

// A refusal for want of space: the medium is full, the quota used up or the size limit reached.
bool is_no_space(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

}  // namespace

void FileWindow::attach(const Setup& setup) {
  fd_ = setup.fd;
  size_ = std::min(setup.size, kSize);
  seekable_ = setup.seekable;
  keep_ = setup.keep;
  regular_ = setup.regular;
  buffer_writes_ = setup.regular;
  backed_end_ = setup.backed_end;
  shared_ = setup.shared;
  size_limit_ = size_limit();
}

std::int64_t FileWindow::extent(std::int64_t size) const {
  if (!pending()) return size;
  return std::max(size, start_ + static_cast<std::int64_t>(dirty_to_));
}

int FileWindow::allocate() {
  if (bytes_) return 0;
  // Not cleared: a byte of the window is read only once it was filled or written, and pages
  // that a small file never reaches are never touched (a small run's memory stays small).
  bytes_.reset(new (std::nothrow) unsigned char[size_]);
  if (!bytes_) return ENOMEM;
  return 0;
}

int FileWindow::send(std::int64_t offset, const unsigned char* data, std::size_t n,
                     std::size_t* written) {
  std::size_t done = 0;
  const bool ok = sys::write_all(fd_, data, n, seekable_ ? offset : -1, &done);
  const int err = ok ? 0 : errno;
  if (done > 0) {
    shared_->disk_end = std::max(shared_->disk_end, offset + static_cast<std::int64_t>(done));
  }
  if (written != nullptr) *written = done;
  return err;
}

int FileWindow::flush() {
  if (!pending()) return 0;
  const std::size_t from = dirty_from_;
  const std::size_t to = dirty_to_;
  dirty_from_ = dirty_to_ = 0;
  return send(start_ + static_cast<std::int64_t>(from), bytes_.get() + from, to - from);
}

int FileWindow::fill(std::int64_t at, const Source& source, bool& any) {
  any = false;
  if (const int err = allocate()) return err;
  // Reads behind the window's first `keep` bytes, from the file's offset `from` on.
  bool got = false;
  const auto read_into = [&](std::size_t keep, std::int64_t from) {
    const auto room = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(size_ - keep), kMaxOffset - from));
    const ssize_t r = source(bytes_.get() + keep, room, from);
    if (r < 0) return errno;
    length_ = keep + static_cast<std::size_t>(r);
    got = r > 0;
    return 0;
  };
  const std::int64_t end = start_ + static_cast<std::int64_t>(length_);
  // A stream's bytes from `at` on that the window holds stay, and the read goes on behind them:
  // a pipe, a FIFO or a terminal cannot give them again, and a line that a window cut in two is
  // then seen whole.
  if (keep_ == Keep::Ahead && length_ > 0 && at >= start_ && at < end) {
    const auto kept = static_cast<std::size_t>(end - at);
    std::memmove(bytes_.get(), bytes_.get() + (at - start_), kept);
    start_ = at;
    length_ = kept;
    const int err = read_into(kept, end);
    any = got || kept > 0;
    return err;
  }
  // A read on from the end of the window keeps the window's last bytes, so that a step back to
  // the start of the record just read finds them still there.
  if (keep_ == Keep::Behind && length_ > 0 && at == end) {
    const std::size_t keep = std::min(kLookBehind, length_);
    std::memmove(bytes_.get(), bytes_.get() + (length_ - keep), keep);
    start_ = end - static_cast<std::int64_t>(keep);
    length_ = keep;
    const int err = read_into(keep, at);
    any = got;
    return err;
  }
  start_ = at;
  length_ = 0;
  const int err = read_into(0, at);
  any = got;
  return err;
}

bool FileWindow::reserve(std::int64_t end, const GiveBack& give_back) {
  if (end <= backed_end_) return true;
  if (end > size_limit_) return false;
  if (!can_reserve_) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int64_t from = std::max(backed_end_, start_);
    const std::int64_t window_end = start_ + static_cast<std::int64_t>(size_);
    // The first try reserves ahead by a step of as much again as the file has reserved, so that
    // a small file takes little room (on tmpfs every reserved page is allocated and cleared)
    // and a large one few calls; the second, after the other files gave back their space, only
    // what the window needs.
    const std::int64_t step = std::clamp(backed_end_, kMinReserveStep, kMaxReserveStep);
    const std::int64_t ahead = attempt == 0 ? from + step : window_end;
    const std::int64_t to = std::min(std::max(end, ahead), size_limit_);
    // A reservation that the medium refuses may still have taken some blocks past the end: the
    // file counts as reserved from here on, so that they are given back with the rest.
    shared_->reserved = true;
    if (sys::reserve(fd_, from, to - from) == 0) {
      backed_end_ = to;
      return true;
    }
    if (!is_no_space(errno)) {
      can_reserve_ = false;
      return true;
    }
    // Every file cuts back to its data, this one included, so that what is left of the medium
    // is exactly what unbuffered writing would find.
    give_back();
  }
  return false;
}

std::int64_t FileWindow::give_back() {
  shared_->reserved = false;
  struct stat st {};
  if (sys::fstat(fd_, st) != 0 || sys::truncate(fd_, st.st_size) != 0) return -1;
  backed_end_ = st.st_size;
  return st.st_size;
}

int FileWindow::write(std::int64_t at, const unsigned char* data, std::size_t n,
                      const GiveBack& give_back, std::size_t* partial) {
  if (static_cast<std::int64_t>(n) > kMaxOffset - at) return EFBIG;
  const std::int64_t end = at + static_cast<std::int64_t>(n);
  if (buffer_writes_ && n <= size_) {
    if (const int err = allocate()) return err;
    const bool fits = at >= start_ && at - start_ <= static_cast<std::int64_t>(length_) &&
                      end - start_ <= static_cast<std::int64_t>(size_);
    if (!fits) {
      if (const int err = flush()) return err;
      start_ = at;
      length_ = 0;
    }
    if (reserve(end, give_back)) {
      copy_in(static_cast<std::size_t>(at - start_), data, n);
      return 0;
    }
    // No room to reserve: from now on each write goes to the file at once and meets a full
    // medium exactly where unbuffered work would.
    buffer_writes_ = false;
  }
  if (const int err = flush()) return err;
  std::size_t written = n;
  const int err = send(at, data, n, &written);
  if (err != 0 && (partial == nullptr || !is_no_space(err))) return err;
  // Keep the window's copy of the bytes that went right.
  const std::int64_t written_end = at + static_cast<std::int64_t>(written);
  if (length_ > 0) {
    const std::int64_t lo = std::max(at, start_);
    const std::int64_t hi = std::min(written_end, start_ + static_cast<std::int64_t>(length_));
    if (lo < hi) {
      std::memcpy(bytes_.get() + (lo - start_), data + (lo - at),
                  static_cast<std::size_t>(hi - lo));
    }
  }
  if (partial != nullptr) *partial = written;
  return 0;
}

int FileWindow::stage(std::int64_t at, std::size_t staged, std::size_t count,
                      std::span<char>& room) {
  room = {};
  if (!buffer_writes_) return 0;
  if (const int err = allocate()) return err;
  // The room must follow the bytes the window holds, so that committing it leaves no gap.
  const bool follows = at >= start_ && at - start_ <= static_cast<std::int64_t>(length_);
  std::size_t offset = follows ? static_cast<std::size_t>(at - start_) : 0;
  if (!follows || (size_ - offset < count && offset > 0)) {
    // The window moves on to begin at `at`, its pending bytes sent first and the staged bytes
    // carried along.
    if (const int err = flush()) return err;
    if (follows && staged > 0) {
      std::memmove(bytes_.get(), bytes_.get() + offset, std::min(staged, size_ - offset));
    }
    start_ = at;
    length_ = 0;
    offset = 0;
  }
  room = {reinterpret_cast<char*>(bytes_.get()) + offset, size_ - offset};
  return 0;
}

bool FileWindow::staged_at(std::int64_t at, std::size_t count) const {
  return bytes_ && at >= start_ && at - start_ <= static_cast<std::int64_t>(length_) &&
         static_cast<std::size_t>(at - start_) + count <= size_;
}

int FileWindow::commit(std::int64_t at, std::size_t count, const GiveBack& give_back) {
  const auto offset = static_cast<std::size_t>(at - start_);
  const std::int64_t end = at + static_cast<std::int64_t>(count);
  if (buffer_writes_ && reserve(end, give_back)) {
    // Already where write() would copy them: only the stretch to send widens.
    mark_written(offset, count);
    return 0;
  }
  // No room to reserve: straight to the file, to meet a full medium where unbuffered work would,
  // as write() does.
  buffer_writes_ = false;
  if (const int err = flush()) return err;
  if (const int err = send(at, bytes_.get() + offset, count)) return err;
  length_ = std::max(length_, offset + count);
  return 0;
}

void FileWindow::discard() {
  dirty_from_ = dirty_to_ = 0;
  start_ = 0;
  length_ = 0;
}

int FileWindow::empty() {
  discard();
  if (regular_ && shared_->disk_end > 0) {
    if (sys::truncate(fd_, 0) != 0) return errno;
    backed_end_ = 0;
  }
  shared_->disk_end = 0;
  return 0;
}

}  // namespace msgsift
