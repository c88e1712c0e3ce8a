// The open files of one run, as the parts of the numbered files share them: the record of each
// open file with its window, the one record of each file that its openings share, the table of
// numbers, what the platform's refusals mean, and the rules between the openings of one file
// (each sends its pending bytes before another is used, an emptying by one is seen by all, and
// the space reserved on the medium is given back as unbuffered work needs it). Internal to the
// numbered files: callers use rt/files/files.h.
#pragma once

#include <sys/types.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rt/base/failure.h"
#include "rt/base/sys.h"
#include "rt/base/text.h"
#include "rt/files/modes.h"
#include "rt/files/window.h"

namespace msgsift {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) sys::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

inline constexpr FailureCode kNoRefusal{};
inline constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

// --- What a refusal means ----------------------------------------------------------------------

enum class Doing { Path, OpenInput, OpenOutput, OpenBinary, Read, Write };

// The one place where the platform's error numbers become the program's failures.
FailureCode failure_for(int err, Doing doing);
// What an opening in `mode` is doing.
Doing opening(FileMode mode);

// --- Open files --------------------------------------------------------------------------------

struct SharedFile;

struct OpenFile {
  int number = 0;
  FileMode mode = FileMode::Input;
  Text full_name;
  std::string entry_name;  // the directory entry opened, as the directory spells it
  UniqueFd fd;
  bool seekable = true;
  bool regular = false;
  // The record of the file that this opening and every other opening of it point to.
  SharedFile* file = nullptr;

  std::int64_t position = 0;  // 0-based here; 1-based at the interface
  bool at_end = false;
  FailureCode read_refused = kNoRefusal;   // set when Binary fell back to write-only
  FailureCode write_refused = kNoRefusal;  // set when Binary fell back to read-only
  // Reads end here: the length at opening for a file opened with a fixed length.
  std::int64_t read_end = kMaxOffset;

  FileWindow window;
  // A decoded file: no descriptor of its own, its bytes made by the decoder from the file open
  // under `source`.
  std::unique_ptr<FileDecoder> decoder;
  int source = 0;
  // The file as the user knows it, for notes that name it.
  std::string known_as;
  // The descriptor that the path it was opened by names (/dev/stdin, /dev/fd/N), or -1.
  int named_descriptor = -1;
};

// Which file a record is: its device and inode. A decoded file is a file of its own, known by
// its number alone, which no opening of a name or a path finds.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  int decoded = 0;  // the number of a decoded file; 0 for a file of the file system
  auto operator<=>(const FileId&) const = default;
};

// One file that the run has open, however many times: one record per device and inode, made by
// its first opening and dropped with its last, which every opening of it points to. What the
// openings of one file share lives here, so that no two of them can disagree and none has to
// search for the others:
// - the openings themselves, lowest number first: before one is used, the others send their
//   pending bytes (and before it writes, they drop their windows); an emptying by one empties
//   them all;
// - the space reserved past the file's data and the file's highest end on disk, which their
//   windows keep together (FileWindow::Shared): the space stays while any opening does, since
//   the pending bytes of any of them may lie there, and goes back with the last one (or at once
//   when the medium is full);
// - its lock (rt/files/modes.h), which its first opening alone takes, on its own descriptor: a
//   second lock of one process on the file would only meet the first.
struct SharedFile {
  FileId id;
  std::vector<OpenFile*> openings;
  FileWindow::Shared windows;

  // More than one opening: each must meet the others.
  bool shared() const { return openings.size() > 1; }
};

class FileTable {
 public:
  std::array<std::unique_ptr<OpenFile>, kMaxFileNumber + 1> files;  // slot 0 is never used
  // No number above this has been opened in this run.
  std::size_t highest_number = 0;
  std::function<void(bool)> progress;

  void report(bool waiting) {
    if (progress) progress(waiting);
  }
  // Waits as sys::wait_ready does until the file is ready, reporting the wait first when it is
  // not ready yet, and again after each signal that woke the wait (a resize, say, which the
  // console then draws).
  short wait_for(int fd, short events);

  // The file open under number; fails 52 when there is none.
  OpenFile& open_file(int number, Site where) {
    if (number < 1 || number > kMaxFileNumber || !files[static_cast<std::size_t>(number)]) {
      fail_run(FailureCode::BadFileNameOrNumber, where);
    }
    return *files[static_cast<std::size_t>(number)];
  }
  // The open files, lowest number first.
  template <typename Visit>
  void each(Visit visit) {
    for (std::size_t i = 1; i <= highest_number; ++i) {
      if (files[i]) visit(*files[i]);
    }
  }

  // The record of the file of that device and inode while the run has it open; none otherwise.
  SharedFile* find(dev_t device, ino_t inode);
  // Joins `f`, about to be the file open under its number, to the record of the file `id`, made
  // when f is its first opening; the openings stay in the order of their numbers. Fails 7 when
  // there is no memory for it.
  SharedFile& join(OpenFile& f, const FileId& id, Site where);
  // Takes `f` out of its record, which goes with its last opening.
  void leave(OpenFile& f);

 private:
  std::map<FileId, SharedFile> shared_files_;
};

// --- The rules between open files ------------------------------------------------------------

// Closes the platform file and frees the number; pending bytes are dropped (flush first when
// they should go). Unused reserved space is given back once the file's last opening closes.
// Returns close's error or 0.
int release(FileTable& table, OpenFile& f);
// A write that the platform did not carry out. A full medium closes the file first.
[[noreturn]] void write_failed(FileTable& table, OpenFile& f, int err, Site where);
// Sends f's pending bytes; a refusal fails as write_failed says.
void flush_or_fail(FileTable& table, OpenFile& f, Site where);
// meet_sharers for a file that has other openings.
void meet_each_sharer(FileTable& table, OpenFile& f, bool writing, Site where);
// Before f is used, every other opening of its file sends out its pending bytes; before f
// writes, their windows are dropped too, since f's writes make them stale. Nearly every
// operation asks, and nearly every file has no other opening: that is told here, inline.
inline void meet_sharers(FileTable& table, OpenFile& f, bool writing, Site where) {
  if (f.file->shared()) meet_each_sharer(table, f, writing, where);
}
// Every other opening of f's file, after f was emptied: their pending bytes went out before,
// and what their windows knew of the file is gone.
void forget_emptied(OpenFile& f);
// What a window asks of the others when the medium refuses it space: every pending byte goes out
// (into space already reserved for it), then each file is cut back to its size, so that the
// medium's free space is what it would be without any reservation.
void give_back_reservations(FileTable& table, Site where);

}  // namespace msgsift
