// The window of one open file: a buffer that holds the file's bytes from start() on, some of them
// perhaps written but not yet sent to the file (the pending stretch).
//
// The contract, which every operation keeps and which is why the window exists at all:
// positions, lengths and the bytes on disk are exactly those of unbuffered operation whenever
// anything can observe them. So
// - the pending bytes go out before the window is moved, before the file is closed, and before
//   any other opening of the same file is used (the caller asks for that with flush());
// - a full medium fails at the same write, with the same bytes on disk, as unbuffered work would:
//   a regular file reserves disk space (keeping its size) for the bytes it takes past what the
//   file already holds, before it takes them (ahead by a step that grows with the file, from
//   16 KiB to 4 MiB), and once that reservation is refused for want of space or by the
//   file-size limit, every write goes straight to the file and meets the short write exactly
//   where unbuffered work would; space reserved and not used is given back on request (a run
//   that is killed leaves it allocated past the file's end, at most a step and a window, until
//   the file is next emptied or removed);
// - bytes staged in the window are no part of the file, for this program or any other, until
//   they are committed.
//
// The window reports every error (an errno) to its caller and never closes its file: what an
// error means and what it does to the file (a full medium closes it) is the numbered files' rule.
// Positions here are 0-based offsets in the file.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

namespace msgsift {

class FileWindow {
 public:
  static constexpr std::size_t kSize = 256 * 1024;

  // What the window reads from: up to `size` bytes at the file's offset `at` into `out`, answered
  // as read(2) answers.
  using Source = std::function<ssize_t(unsigned char* out, std::size_t size, std::int64_t at)>;
  // What the window asks of the other open files when the medium refuses a reservation: every
  // one sends its pending bytes and gives back the space it holds past its data (this window's
  // own included), so that the medium's free space is what unbuffered work would find. A plain
  // function and what it works on, made in place by every write: nothing is allocated or wrapped
  // for the many writes that never call it.
  struct GiveBack {
    void (*call)(void* context);
    void* context;
    void operator()() const { call(context); }
  };

  // What the windows of one file share, whichever opening each belongs to (the numbered files
  // keep one for each open file): whether space was reserved past the file's data, since it
  // belongs to the file, and the file's size on disk as this program's work has left it (its
  // size when it was opened, grown by the bytes that any window of it sent since, nothing after
  // an emptying), which tells an emptying whether there is anything to cut.
  struct Shared {
    bool reserved = false;
    std::int64_t disk_end = 0;
  };

  // Which bytes a move of the window keeps.
  enum class Keep {
    Nothing,
    Ahead,   // the bytes from the new start on that the window holds (a stream read on)
    Behind,  // the last bytes before a read on from the window's end (a step back finds them)
  };
  struct Setup {
    int fd = -1;           // not owned: the file closes it
    bool seekable = true;  // false: reads and writes at the descriptor's own position
    bool regular = false;  // a regular file: its writes are buffered, an emptying cuts it
    Keep keep = Keep::Nothing;
    std::int64_t backed_end = 0;  // bytes below this need no new space
    std::size_t size = kSize;     // the window's size in bytes, at most kSize
    Shared* shared = nullptr;     // not owned: what this window shares with the file's others
  };
  void attach(const Setup& setup);

  // --- What the window holds ---------------------------------------------------------------
  std::int64_t start() const { return start_; }
  std::size_t length() const { return length_; }
  const unsigned char* bytes() const { return bytes_.get(); }
  bool holds(std::int64_t at) const {
    return at >= start_ && at - start_ < static_cast<std::int64_t>(length_);
  }
  bool pending() const { return dirty_from_ != dirty_to_; }
  // The file's length given its `size` on disk: the pending bytes counted.
  std::int64_t extent(std::int64_t size) const;

  // --- Reading -------------------------------------------------------------------------------
  // Moves the window to begin at `at` (keeping what `Keep` says) and fills it from `source`;
  // `any` tells whether it then holds a byte at `at`. Nothing may be pending (flush() first).
  // 0, ENOMEM, or the error of the read.
  int fill(std::int64_t at, const Source& source, bool& any);

  // --- Writing -------------------------------------------------------------------------------
  // The common write: n bytes at `at` that go into the window where it holds or follows bytes,
  // in space already reserved. False, with nothing done, when the write needs more (write()).
  bool put(std::int64_t at, const unsigned char* data, std::size_t n) {
    if (!buffer_writes_ || !bytes_ || at < start_) return false;
    const auto offset = static_cast<std::size_t>(at - start_);
    if (offset > length_ || n > size_ - offset) return false;
    if (at + static_cast<std::int64_t>(n) > backed_end_) return false;
    copy_in(offset, data, n);
    return true;
  }
  // Writes n bytes at `at`: into the window where it can reserve the room, else straight to the
  // file. 0 or the error. With `partial`, a medium that takes only some of the bytes is no error:
  // *partial gets the count that went (fewer than n), and the next write meets the full medium.
  int write(std::int64_t at, const unsigned char* data, std::size_t n, const GiveBack& give_back,
            std::size_t* partial = nullptr);
  // Sends the pending bytes to the file; 0 or the error. They count as gone either way, so a
  // failure is never met twice.
  int flush();

  // --- Room on the medium ----------------------------------------------------------------------
  // Makes sure the file has room up to `end` without a short write: true when it has (or when
  // the file system cannot tell), false when the medium is full or the file at its size limit.
  // Before it answers false, `give_back` is asked for the space the other files do not need.
  bool reserve(std::int64_t end, const GiveBack& give_back);
  // Gives back the space reserved past the end of the file's data, whichever window of the file
  // reserved it: the file is cut to its size through this window's descriptor, and the size is
  // returned; -1, with nothing given back, when the size cannot be learnt or the descriptor
  // cannot cut the file (one open for reading alone). The file's other windows are then told
  // with backed_by().
  std::int64_t give_back();
  // Another window of the file gave back its space: the file has room for its `size` bytes only.
  void backed_by(std::int64_t size) { backed_end_ = size; }

  // --- Staging -------------------------------------------------------------------------------
  // Room in the window at `at`, for bytes that the caller puts there in place and then writes
  // with commit(): all the room from `at` on, and at least `count` bytes where the window can
  // hold them (it moves to begin at `at` when that gives the room, its pending bytes sent first
  // and the first `staged` bytes from `at` on carried along). Empty when writes are not
  // buffered. 0, ENOMEM or the error of the flush.
  int stage(std::int64_t at, std::size_t staged, std::size_t count, std::span<char>& room);
  // Whether `count` bytes at `at` lie where stage() gives room.
  bool staged_at(std::int64_t at, std::size_t count) const;
  // Writes the `count` staged bytes at `at` as write() would write them. 0 or the error.
  int commit(std::int64_t at, std::size_t count, const GiveBack& give_back);

  // --- What other openings of the file did -------------------------------------------------
  // Forgets the bytes held, which another opening's write made stale (nothing is pending).
  void drop() { length_ = 0; }
  // Another opening emptied the file: what the window knew of it is gone.
  void emptied_elsewhere() {
    length_ = 0;
    backed_end_ = 0;
  }
  // Forgets the bytes held and drops the pending ones unsent: the file is being emptied.
  void discard();
  // Empties the file in place: the pending bytes dropped unsent, and the file cut to no bytes
  // when it is a regular file and this program's work has left bytes of it on disk (through any
  // window of it; the other windows must have sent theirs); the cut takes the reserved space
  // with it. 0 or the error of the cut.
  int empty();

 private:
  int allocate();
  int send(std::int64_t offset, const unsigned char* data, std::size_t n,
           std::size_t* written = nullptr);
  void mark_written(std::size_t offset, std::size_t n) {
    length_ = std::max(length_, offset + n);
    if (pending()) {
      dirty_from_ = std::min(dirty_from_, offset);
      dirty_to_ = std::max(dirty_to_, offset + n);
    } else {
      dirty_from_ = offset;
      dirty_to_ = offset + n;
    }
  }
  void copy_in(std::size_t offset, const unsigned char* data, std::size_t n) {
    std::memcpy(bytes_.get() + offset, data, n);
    mark_written(offset, n);
  }

  int fd_ = -1;
  std::size_t size_ = kSize;
  bool seekable_ = true;
  Keep keep_ = Keep::Nothing;
  std::unique_ptr<unsigned char[]> bytes_;
  std::int64_t start_ = 0;
  std::size_t length_ = 0;
  std::size_t dirty_from_ = 0;
  std::size_t dirty_to_ = 0;  // dirty_from_ == dirty_to_: nothing pending

  bool buffer_writes_ = false;  // false: every write goes straight to the file
  bool regular_ = false;
  bool can_reserve_ = true;  // false: this file system reserves no space; buffer anyway
  std::int64_t backed_end_ = 0;
  std::int64_t size_limit_ = 0;
  Shared* shared_ = nullptr;
};

}  // namespace msgsift
