// Numbered files on a Linux file system.
//
// Each open file keeps one window: a buffer that holds the file's bytes from win_start on, some
// of them perhaps written but not yet sent to the file (the dirty range). Reads and writes are
// served from the window; the window goes out to the file before it is moved, before the file is
// closed, and before any other open file on the same inode is used, so every operation sees the
// bytes that unbuffered work would show it.
//
// A full medium must fail at the same write as unbuffered work would. So a regular file reserves
// disk space (fallocate, keeping the size) for the window before it takes bytes past what the
// file already holds; when that reservation is refused for want of space or because of the size
// limit, the file writes straight through from then on and meets the short write exactly where
// unbuffered work would. Space reserved and not used is given back when the file closes.
//
// Nothing is remembered between operations but the open files themselves: every name is looked
// up where it is opened, and every length is asked of the file system when it is asked for.
#include "rt/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "rt/base/scan.h"
#include "rt/base/signals.h"
#include "rt/base/sys.h"
#include "rt/files/names.h"

namespace msgsift {
namespace {

constexpr std::size_t kWindowSize = 256 * 1024;
// Bytes a Binary file's window keeps from before when it moves on.
constexpr std::size_t kLookBehind = 16 * 1024;
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMaxLine = 32766;
constexpr unsigned char kEndOfText = 26;
constexpr FailureCode kNoRefusal{};
// Space is reserved ahead in steps that grow with the file, from one window up to this.
constexpr std::int64_t kMaxReserveStep = 4 << 20;
// The bytes that end or change a line.
constexpr ByteSet kLineBytes{0, 10, 13, kEndOfText};
// How often a FIFO opened for writing looks for its reader.
constexpr int kReaderRetryMs = 20;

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

// --- What a refusal means ----------------------------------------------------------------------

enum class Doing { Path, OpenInput, OpenOutput, OpenBinary, Read, Write };

// The one place where the platform's error numbers become the program's failures.
FailureCode failure_for(int err, Doing doing) {
  switch (err) {
    case EROFS:  // a write-protected medium
    case ETXTBSY:
    case EBUSY:
    case EAGAIN:  // held or locked by another program
      return FailureCode::PermissionDenied;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBADF:
      return FailureCode::PathFileAccessError;
    case EMFILE:
    case ENFILE:
      return FailureCode::TooManyFiles;
    case ENOMEM:
      return FailureCode::OutOfMemory;
    case ENXIO:
    case ENODEV:
      return FailureCode::DeviceUnavailable;
    case ENOMEDIUM:
      return FailureCode::DiskNotReady;
    case EMEDIUMTYPE:
      return FailureCode::DiskMediaError;
    case EIO:
      return FailureCode::DeviceIoError;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return doing == Doing::Write ? FailureCode::DiskFull : FailureCode::TooManyFiles;
    case ENOENT:
    case ENOTDIR:
      return doing == Doing::OpenInput ? FailureCode::FileNotFound : FailureCode::PathNotFound;
    default:
      break;
  }
  switch (doing) {
    case Doing::Path:
      return FailureCode::PathNotFound;
    case Doing::OpenInput:
      return FailureCode::FileNotFound;
    case Doing::OpenOutput:
      return FailureCode::TooManyFiles;
    case Doing::OpenBinary:
      return FailureCode::PathFileAccessError;
    case Doing::Read:
    case Doing::Write:
      break;
  }
  return FailureCode::DeviceIoError;
}

// Errors after which a Binary opening tries again with less access.
bool is_access_refusal(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY || err == EBUSY ||
         err == EAGAIN;
}

bool is_no_space(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

Doing opening(FileMode mode) {
  switch (mode) {
    case FileMode::Input:
      return Doing::OpenInput;
    case FileMode::Output:
      return Doing::OpenOutput;
    case FileMode::Binary:
      break;
  }
  return Doing::OpenBinary;
}

// --- The process's own view of the file system ---------------------------------------------------

// The current directory as the platform names it; empty when it cannot be learnt.
std::string current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// The file-size limit of the process.
std::int64_t size_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(kMaxOffset)) {
    return static_cast<std::int64_t>(limit.rlim_cur);
  }
  return kMaxOffset;
}

// --- Finding a component in a directory --------------------------------------------------------
//
// A component names the entry spelled exactly as given, else the first entry in byte order whose
// upper-cased name equals it. Every open tries the exact spelling first; only when that is not
// there is the directory read.

// The entry of dir that c names other than by its exact spelling, into `found` ("" when there is
// none); 0, or the error that kept the directory from being read.
int scan_spelling(int dir, const names::Component& c, std::string& found) {
  found.clear();
  UniqueFd listing(sys::open_at(dir, ".", O_RDONLY | O_DIRECTORY));
  if (listing.get() < 0) return errno;
  std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(listing.get()), closedir);
  if (!stream) return errno;
  listing.release();
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        found.clear();
        return errno;
      }
      break;
    }
    if (names::entry_key(entry->d_name) != c.upper) continue;
    if (c.spelled == entry->d_name) {
      found = c.spelled;
      return 0;
    }
    if (found.empty() || entry->d_name < found) found = entry->d_name;
  }
  return 0;
}

// The entry of dir that c names other than by its exact spelling, or "" when there is none.
std::string find_spelling(int dir, const names::Component& c, Site where) {
  std::string found;
  if (const int err = scan_spelling(dir, c, found)) fail_run(failure_for(err, Doing::Path), where);
  return found;
}

// Opens into `dir` the directory that holds a name's leaf (or, for a name of a directory, that
// directory); `dir` stays empty for the current directory. 0, or the error of the step that failed.
int walk_directories(const names::FileName& name, UniqueFd& dir) {
  constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY;
  auto current = [&dir] { return dir.get() >= 0 ? dir.get() : AT_FDCWD; };
  // Moves one directory on; 0 or the error.
  auto step = [&](const char* entry) {
    const int fd = sys::open_at(current(), entry, kDirectoryFlags);
    if (fd < 0) return errno;
    dir.reset(fd);
    return 0;
  };
  if (name.from_root) {
    if (const int err = step("/")) return err;
  }
  for (int i = 0; i < name.climbs; ++i) {
    if (const int err = step("..")) return err;
  }
  for (const names::Component& c : name.directories) {
    int err = step(c.spelled.c_str());
    if (err == ENOENT) {
      std::string other;
      if (const int scan_err = scan_spelling(current(), c, other)) return scan_err;
      if (!other.empty()) err = step(other.c_str());
    }
    if (err != 0) return err;
  }
  return 0;
}

// Opens the directory that holds a name's leaf (or, for a name of a directory, that directory).
// A missing directory fails 76.
UniqueFd open_directories(const names::FileName& name, Site where) {
  UniqueFd dir;
  if (const int err = walk_directories(name, dir)) fail_run(failure_for(err, Doing::Path), where);
  return dir;
}

// --- Open files --------------------------------------------------------------------------------

struct OpenFile {
  int number = 0;
  FileMode mode = FileMode::Input;
  Text full_name;
  std::string entry_name;  // the directory entry opened, as the directory spells it
  UniqueFd fd;
  bool seekable = true;
  dev_t device = 0;
  ino_t inode = 0;
  int sharers = 0;  // other open files on the same inode

  std::int64_t position = 0;  // 0-based here; 1-based at the interface
  bool at_end = false;
  FailureCode read_refused = kNoRefusal;   // set when Binary fell back to write-only
  FailureCode write_refused = kNoRefusal;  // set when Binary fell back to read-only

  std::unique_ptr<unsigned char[]> window;
  std::int64_t win_start = 0;
  std::size_t win_length = 0;
  std::size_t dirty_from = 0;
  std::size_t dirty_to = 0;  // dirty_from == dirty_to: nothing pending

  bool buffer_writes = false;   // false: every write goes straight to the file
  bool can_reserve = true;      // false: this file system reserves no space; buffer anyway
  bool reserved = false;        // some space was reserved and may need giving back
  std::int64_t backed_end = 0;  // bytes below this need no new space
  std::int64_t size_limit = kMaxOffset;
  // Reads end here: the length at opening for a file opened with a fixed length.
  std::int64_t read_end = kMaxOffset;
  bool regular = false;
  // The file's size on disk as this program's work has left it: its size when opened, grown by
  // the bytes sent since, nothing after an emptying.
  std::int64_t disk_end = 0;

  bool dirty() const { return dirty_from != dirty_to; }
  bool in_window(std::int64_t at) const {
    return at >= win_start && at - win_start < static_cast<std::int64_t>(win_length);
  }
};

bool same_inode(const OpenFile& a, const OpenFile& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

struct Files::Table {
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
  short wait_for(int fd, short events) {
    short ready = sys::wait_ready(fd, events, 0);
    while (ready == 0) {
      report(true);
      ready = sys::wait_ready(fd, events);
    }
    return ready;
  }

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
};

Files::Files() : table_(std::make_unique<Table>()) {}
Files::~Files() = default;

namespace {

using Table = Files::Table;

// Writes all of data at offset; 0 when it all went, else the error (ENOSPC for a short write).
// `written`, when given, gets the number of bytes that went.
int write_all(OpenFile& f, std::int64_t offset, const unsigned char* data, std::size_t n,
              std::size_t* written = nullptr) {
  std::size_t done = 0;
  const bool ok = sys::write_all(f.fd.get(), data, n, f.seekable ? offset : -1, &done);
  const int err = ok ? 0 : errno;
  if (done > 0) f.disk_end = std::max(f.disk_end, offset + static_cast<std::int64_t>(done));
  if (written != nullptr) *written = done;
  return err;
}

// Sends the pending bytes to the file; 0 or the error. The bytes count as gone either way, so a
// failure is never met twice.
int flush_pending(OpenFile& f) {
  if (!f.dirty()) return 0;
  const std::size_t from = f.dirty_from;
  const std::size_t to = f.dirty_to;
  f.dirty_from = f.dirty_to = 0;
  return write_all(f, f.win_start + static_cast<std::int64_t>(from), f.window.get() + from,
                   to - from);
}

// Gives back the space reserved past the end of the file's data.
void cut_reservation(OpenFile& f) {
  struct stat st {};
  if (sys::fstat(f.fd.get(), st) == 0 && sys::truncate(f.fd.get(), st.st_size) == 0) {
    f.backed_end = st.st_size;
  }
  f.reserved = false;
}

// Closes the platform file and frees the number; pending bytes are dropped (flush first when
// they should go). Unused reserved space is given back. Returns close's error or 0.
int release(Table& table, OpenFile& f) {
  // Space past the end belongs to the inode: while another open file shares it, that one gives
  // it back when it closes, since its own pending bytes may lie there.
  OpenFile* heir = nullptr;
  table.each([&](OpenFile& other) {
    if (&other != &f && same_inode(other, f)) {
      --other.sharers;
      heir = &other;
    }
  });
  if (f.reserved && heir != nullptr) {
    heir->reserved = true;
  } else if (f.reserved) {
    cut_reservation(f);
  }
  const int err = sys::close(f.fd.release());
  table.files[static_cast<std::size_t>(f.number)].reset();
  return err;
}

// A write that the platform did not carry out. A short write closes the file first.
[[noreturn]] void write_failed(Table& table, OpenFile& f, int err, Site where) {
  const FailureCode code = failure_for(err, Doing::Write);
  if (code == FailureCode::DiskFull) release(table, f);
  fail_run(code, where);
}

void flush_or_fail(Table& table, OpenFile& f, Site where) {
  if (const int err = flush_pending(f)) write_failed(table, f, err, where);
}

// Before f is used, every other open file on its inode sends out its pending bytes; before f
// writes, their windows are dropped too, since f's writes make them stale.
void meet_sharers(Table& table, OpenFile& f, bool writing, Site where) {
  if (f.sharers == 0) return;
  table.each([&](OpenFile& other) {
    if (&other == &f || !same_inode(other, f)) return;
    flush_or_fail(table, other, where);
    if (writing) other.win_length = 0;
  });
}

// Every other open file on f's inode, after f was emptied: their pending bytes went out before,
// and what their windows and reservations knew of the file is gone.
void forget_emptied(Table& table, OpenFile& f) {
  table.each([&](OpenFile& other) {
    if (&other == &f || !same_inode(other, f)) return;
    other.win_length = 0;
    other.backed_end = 0;
    other.disk_end = 0;
  });
}

void ensure_window(OpenFile& f, Site where) {
  if (f.window) return;
  try {
    f.window = std::make_unique<unsigned char[]>(kWindowSize);
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfMemory, where);
  }
}

// Reads up to `size` bytes at `at` into `out`, as read(2) does. A file that is not a regular one
// (a FIFO, a terminal, a device) is opened non-blocking and waited for first, in the one wait
// that a terminating signal ends: for data, or for the hang-up that ends a FIFO's data once its
// writers are gone (a FIFO that has had no writer yet reports nothing and so is waited for, as a
// blocking opening would wait for its writer).
ssize_t read_at(Table& table, const OpenFile& f, unsigned char* out, std::size_t size,
                std::int64_t at) {
  if (at >= f.read_end) return 0;
  size = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(size), f.read_end - at));
  for (;;) {
    const short ready = f.regular ? POLLIN : table.wait_for(f.fd.get(), POLLIN);
    const ssize_t r =
        f.seekable ? sys::pread(f.fd.get(), out, size, at) : sys::read(f.fd.get(), out, size);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return r;
    // Nothing to read after all: wait again, unless the wait reported only a hang-up or an
    // error, which no later wait would change.
    if ((ready & POLLIN) == 0) return 0;
  }
}

// Moves the window to start at `at` and fills it from the file. False at the end of the data.
bool fill_window(Table& table, OpenFile& f, std::int64_t at, Site where) {
  // A read that never finds a line end (an endless stream of bytes 0) or a long copy passes here
  // once a window: a terminating signal ends the run at the next one, and the screen keeps up.
  signals::check_stop();
  table.report(false);
  ensure_window(f, where);
  flush_or_fail(table, f, where);
  // Reads behind the window's first `keep` bytes, from the file's offset `from` on.
  const auto read_into = [&](std::size_t keep, std::int64_t from) {
    const auto room = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kWindowSize - keep), kMaxOffset - from));
    const ssize_t r = read_at(table, f, f.window.get() + keep, room, from);
    if (r < 0) fail_run(failure_for(errno, Doing::Read), where);
    f.win_length = keep + static_cast<std::size_t>(r);
    return r > 0;
  };
  const std::int64_t end = f.win_start + static_cast<std::int64_t>(f.win_length);
  // An Input file's bytes from `at` on that the window holds stay, and the read goes on behind
  // them: a pipe, a FIFO or a terminal cannot give them again, and a line that a window cut in
  // two is then seen whole.
  if (f.mode == FileMode::Input && f.win_length > 0 && at >= f.win_start && at < end) {
    const auto kept = static_cast<std::size_t>(end - at);
    std::memmove(f.window.get(), f.window.get() + (at - f.win_start), kept);
    f.win_start = at;
    f.win_length = kept;
    return read_into(kept, end) || kept > 0;
  }
  // A Binary file read on from the end of its window keeps the window's last bytes, so that a
  // step back to the start of the message just read finds them still there.
  if (f.mode == FileMode::Binary && f.seekable && f.win_length > 0 && at == end) {
    const std::size_t keep = std::min(kLookBehind, f.win_length);
    std::memmove(f.window.get(), f.window.get() + (f.win_length - keep), keep);
    f.win_start = end - static_cast<std::int64_t>(keep);
    f.win_length = keep;
    return read_into(keep, at);
  }
  f.win_start = at;
  f.win_length = 0;
  return read_into(0, at);
}

// The byte at the position, or -1 when no byte follows it.
inline int peek(Table& table, OpenFile& f, Site where) {
  if (!f.in_window(f.position) && !fill_window(table, f, f.position, where)) return -1;
  return f.window[static_cast<std::size_t>(f.position - f.win_start)];
}

// Copies up to n bytes from the position; the number copied (fewer only at the end of the data).
std::size_t read_bytes(Table& table, OpenFile& f, char* out, std::size_t n, Site where) {
  std::size_t done = 0;
  while (done < n) {
    const std::int64_t at = f.position + static_cast<std::int64_t>(done);
    if (!f.in_window(at) && !fill_window(table, f, at, where)) break;
    const auto offset = static_cast<std::size_t>(at - f.win_start);
    const std::size_t count = std::min(f.win_length - offset, n - done);
    std::memcpy(out + done, f.window.get() + offset, count);
    done += count;
  }
  return done;
}

// Gives back the reserved space that the open files hold past their data: first every pending
// byte goes out (into space already reserved for it), then each file is cut back to its size.
// Afterwards the medium's free space is what it would be without any reservation.
void give_back_reservations(Table& table, Site where) {
  table.each([&](OpenFile& other) { flush_or_fail(table, other, where); });
  table.each([&](OpenFile& other) {
    if (other.reserved) cut_reservation(other);
  });
}

// Makes sure the file has room up to `end` without a short write: true when it has (or when
// the file system cannot tell), false when the medium is full or the file at its size limit.
// Before it answers false, the other files give back what they reserved and do not need.
bool reserve(Table& table, OpenFile& f, std::int64_t end, Site where) {
  if (end <= f.backed_end) return true;
  if (end > f.size_limit) return false;
  if (!f.can_reserve) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::int64_t from = std::max(f.backed_end, f.win_start);
    const std::int64_t window_end = f.win_start + static_cast<std::int64_t>(kWindowSize);
    // The first try reserves ahead by a step that grows with the file; the second, after the
    // other files gave back their space, only what the window needs.
    const std::int64_t step = std::clamp<std::int64_t>(
        f.backed_end / 8, static_cast<std::int64_t>(kWindowSize), kMaxReserveStep);
    const std::int64_t ahead = attempt == 0 ? std::max(window_end, from + step) : window_end;
    const std::int64_t to = std::min(std::max(end, ahead), f.size_limit);
    // A reservation that the medium refuses may still have taken some blocks past the end: the
    // file counts as reserved from here on, so that they are given back with the rest.
    f.reserved = true;
    if (sys::reserve(f.fd.get(), from, to - from) == 0) {
      f.backed_end = to;
      return true;
    }
    if (!is_no_space(errno)) {
      f.can_reserve = false;
      return true;
    }
    // Every file cuts back to its data, this one included, so that what is left of the medium
    // is exactly what unbuffered writing would find.
    give_back_reservations(table, where);
  }
  return false;
}

// Counts the n bytes at offset in the window as written: the window holds them, and its stretch
// of bytes still to be sent widens to take them in.
inline void mark_written(OpenFile& f, std::size_t offset, std::size_t n) {
  f.win_length = std::max(f.win_length, offset + n);
  if (f.dirty()) {
    f.dirty_from = std::min(f.dirty_from, offset);
    f.dirty_to = std::max(f.dirty_to, offset + n);
  } else {
    f.dirty_from = offset;
    f.dirty_to = offset + n;
  }
}

// Puts n bytes into the window at offset, counted as written.
inline void copy_into_window(OpenFile& f, std::size_t offset, const unsigned char* data,
                             std::size_t n) {
  std::memcpy(f.window.get() + offset, data, n);
  mark_written(f, offset, n);
}

// The common write: bytes that go into the window where it already holds or follows bytes, in
// space already reserved. False when the write needs more than that (write_bytes does it all).
inline bool write_into_window(OpenFile& f, const unsigned char* data, std::size_t n) {
  if (!f.buffer_writes || !f.window || f.position < f.win_start) return false;
  const auto offset = static_cast<std::size_t>(f.position - f.win_start);
  if (offset > f.win_length || n > kWindowSize - offset) return false;
  if (f.position + static_cast<std::int64_t>(n) > f.backed_end) return false;
  copy_into_window(f, offset, data, n);
  return true;
}

// Writes n bytes at the position. A write that the medium cannot take whole fails, unless
// `partial` is given: it then gets the number of bytes that went and the answer is false.
bool write_bytes(Table& table, OpenFile& f, const unsigned char* data, std::size_t n, Site where,
                 std::size_t* partial = nullptr) {
  const std::int64_t at = f.position;
  if (static_cast<std::int64_t>(n) > kMaxOffset - at) write_failed(table, f, EFBIG, where);
  const std::int64_t end = at + static_cast<std::int64_t>(n);
  if (f.buffer_writes && n <= kWindowSize) {
    ensure_window(f, where);
    const bool fits = at >= f.win_start &&
                      at - f.win_start <= static_cast<std::int64_t>(f.win_length) &&
                      end - f.win_start <= static_cast<std::int64_t>(kWindowSize);
    if (!fits) {
      flush_or_fail(table, f, where);
      f.win_start = at;
      f.win_length = 0;
    }
    if (reserve(table, f, end, where)) {
      const auto offset = static_cast<std::size_t>(at - f.win_start);
      copy_into_window(f, offset, data, n);
      return true;
    }
    // No room to reserve: from now on each write goes to the file at once and meets a full
    // medium exactly where unbuffered work would.
    f.buffer_writes = false;
  }
  flush_or_fail(table, f, where);
  std::size_t written = n;
  const int err = write_all(f, at, data, n, &written);
  if (err != 0 && (partial == nullptr || failure_for(err, Doing::Write) != FailureCode::DiskFull)) {
    write_failed(table, f, err, where);
  }
  // Keep the window's copy of the bytes that went right.
  const std::int64_t written_end = at + static_cast<std::int64_t>(written);
  if (f.win_length > 0) {
    const std::int64_t lo = std::max(at, f.win_start);
    const std::int64_t hi =
        std::min(written_end, f.win_start + static_cast<std::int64_t>(f.win_length));
    if (lo < hi) {
      std::memcpy(f.window.get() + (lo - f.win_start), data + (lo - at),
                  static_cast<std::size_t>(hi - lo));
    }
  }
  if (partial != nullptr) *partial = written;
  return err == 0;
}

// Input: at the end when the end state is set, no byte follows, or the next byte is 26.
bool input_at_end(Table& table, OpenFile& f, Site where) {
  if (f.at_end) return true;
  meet_sharers(table, f, false, where);
  const int next = peek(table, f, where);
  if (next == kEndOfText) f.at_end = true;
  return next < 0 || next == kEndOfText;
}

bool is_fifo(int dir, const std::string& entry) {
  struct stat st {};
  return ::fstatat(dir, entry.c_str(), &st, 0) == 0 && S_ISFIFO(st.st_mode);
}

// Opens the leaf of a name in dir. Binary asks for read and write, then write only, then read
// only when access is refused. Returns 0 with the descriptor in `fd`, or the error (ELOOP for a
// symbolic link that `last_link` refuses).
//
// Every opening is non-blocking, so that a FIFO or a slow device never holds the program inside
// open(2), where no signal could end the run: the waits that a blocking opening would make are
// made with wait_ready instead (adopt_open_file for a FIFO's writer, read_at and sys::write_all
// for data and room). A FIFO opened for writing alone waits here for its reader, as a blocking
// opening would: it is tried again at short intervals meanwhile.
int open_entry(Table& table, int dir, const std::string& entry, FileMode mode, bool create,
               UniqueFd& fd, OpenFile& record, LastLink last_link = LastLink::Follow) {
  const int extra =
      (create ? O_CREAT : 0) | (last_link == LastLink::Refuse ? O_NOFOLLOW : 0) | O_NONBLOCK;
  record.entry_name = entry;
  if (mode == FileMode::Input || mode == FileMode::Output) {
    const int access = mode == FileMode::Input ? O_RDONLY : O_WRONLY;
    int got = sys::open_at(dir, entry.c_str(), access | extra);
    while (got < 0 && errno == ENXIO && mode == FileMode::Output && is_fifo(dir, entry)) {
      table.report(true);
      sys::wait_ready(-1, 0, kReaderRetryMs);
      got = sys::open_at(dir, entry.c_str(), access | extra);
    }
    if (got < 0) return errno;
    fd.reset(got);
    return 0;
  }
  int got = sys::open_at(dir, entry.c_str(), O_RDWR | extra);
  if (got >= 0) {
    fd.reset(got);
    return 0;
  }
  const int first = errno;
  if (!is_access_refusal(first)) return first;
  got = sys::open_at(dir, entry.c_str(), O_WRONLY | extra);
  if (got >= 0) {
    fd.reset(got);
    record.read_refused = failure_for(first, Doing::Read);
    return 0;
  }
  if (!is_access_refusal(errno)) return errno;
  got = sys::open_at(dir, entry.c_str(), O_RDONLY | extra);
  if (got >= 0) {
    fd.reset(got);
    record.write_refused = failure_for(first, Doing::Write);
    return 0;
  }
  return is_access_refusal(errno) ? first : errno;
}

// Opens the name's leaf in dir: the exact spelling first, then the entry that the directory's
// other spellings give; a missing file is made under the caller's spelling. 0 or the error.
//
// With `may_create` false a missing file is not made: the answer is then kMissing once the
// directory is seen to let it be made, or the error that its making would meet.
constexpr int kMissing = -1;
int open_leaf(Table& table, int dir, const names::Component& leaf, FileMode mode, UniqueFd& fd,
              OpenFile& record, LastLink last_link, bool may_create, Site where) {
  const bool creates = mode != FileMode::Input;
  int err = open_entry(table, dir, leaf.spelled, mode, false, fd, record, last_link);
  if (err != ENOENT) return err;
  const std::string other = find_spelling(dir, leaf, where);
  if (!other.empty()) return open_entry(table, dir, other, mode, creates, fd, record, last_link);
  if (!creates) fail_run(FailureCode::FileNotFound, where);
  if (!may_create) {
    return ::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0 ? kMissing : errno;
  }
  return open_entry(table, dir, leaf.spelled, mode, true, fd, record, last_link);
}

// What kind of file a refused one is, for the note.
std::string_view kind_of(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

bool is_null_device(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// Holds the file just opened for `record` to the rules: its kind, its links, its access, and the
// lock taken on it. Fails with a note naming the file as `shown`.
void hold_to_rules(Table& table, const OpenFile& record, int fd, const struct stat& st,
                   const OpenRules& rules, std::string_view shown, Site where) {
  const std::string name(shown);
  if (rules.regular_only && !S_ISREG(st.st_mode) && !(rules.allow_null && is_null_device(st))) {
    fail_run(FailureCode::PathFileAccessError,
             name + " must be a regular file, and it is " + std::string(kind_of(st)), where);
  }
  if (rules.single_link && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    fail_run(FailureCode::PathFileAccessError,
             name + " has other hard links; it must be a file of its own", where);
  }
  if (rules.needs_write && record.write_refused != kNoRefusal) {
    fail_run(record.write_refused, where);
  }
  if (rules.lock == FileLock::None || !S_ISREG(st.st_mode)) return;
  // A file that this run has open already holds this run's lock: a second lock of one process
  // on it would only meet the first.
  bool open_here = false;
  table.each([&](const OpenFile& other) {
    open_here = open_here || (other.device == st.st_dev && other.inode == st.st_ino);
  });
  if (open_here) return;
  const int how = (rules.lock == FileLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (sys::lock(fd, how) != 0 && errno == EWOULDBLOCK) {
    fail_run(FailureCode::PermissionDenied, name + " is in use by another run of msgsift", where);
  }
}

// Makes `fd`, just opened for `record`, the file open under record's number: what it is, its
// size, and what it shares with the other open files on its inode.
void adopt_open_file(Table& table, std::unique_ptr<OpenFile> record, UniqueFd fd,
                     const OpenRules& rules, std::string_view shown, Site where) {
  const FileMode mode = record->mode;
  const int number = record->number;
  const Doing doing = opening(mode);
  struct stat st {};
  if (sys::fstat(fd.get(), st) != 0) fail_run(failure_for(errno, doing), where);
  if (S_ISDIR(st.st_mode)) fail_run(FailureCode::PathFileAccessError, where);
  hold_to_rules(table, *record, fd.get(), st, rules, shown, where);
  // A FIFO opened for reading waits for its writer here, as a blocking opening would: until its
  // first bytes come, or until a writer has come and gone (until then poll reports nothing).
  if (mode == FileMode::Input && S_ISFIFO(st.st_mode)) table.wait_for(fd.get(), POLLIN);
  record->device = st.st_dev;
  record->inode = st.st_ino;
  record->regular = S_ISREG(st.st_mode);
  record->seekable = record->regular || ::lseek(fd.get(), 0, SEEK_CUR) >= 0;
  record->buffer_writes = record->regular;
  record->backed_end = st.st_size;
  record->size_limit = size_limit();
  if (rules.fixed_length) record->read_end = st.st_size;

  // Other open files on this inode send out their pending bytes first, so that an emptying
  // cannot be undone by them later; after an emptying their windows are stale.
  bool shared = false;
  table.each([&](OpenFile& other) {
    if (!same_inode(other, *record)) return;
    flush_or_fail(table, other, where);
    shared = true;
  });
  if (shared && sys::fstat(fd.get(), st) != 0) fail_run(failure_for(errno, doing), where);
  if (mode == FileMode::Output && record->regular && st.st_size > 0 &&
      sys::truncate(fd.get(), 0) != 0) {
    fail_run(failure_for(errno, Doing::Write), where);
  }
  record->disk_end = mode == FileMode::Output ? 0 : st.st_size;
  table.each([&](OpenFile& other) {
    if (!same_inode(other, *record)) return;
    ++record->sharers;
    ++other.sharers;
  });
  if (mode == FileMode::Output) forget_emptied(table, *record);
  record->fd = std::move(fd);
  table.files[static_cast<std::size_t>(number)] = std::move(record);
  table.highest_number = std::max(table.highest_number, static_cast<std::size_t>(number));
}

}  // namespace

Text normalise_file_name(const Text& name, Site where) {
  return names::parse_file_name(name, current_directory(), where).full;
}

std::optional<Text> full_file_name(const Text& name) {
  names::FileName parsed;
  if (names::read_file_name(name, current_directory(), parsed)) return std::nullopt;
  return parsed.full;
}

void file_open(Files& files, FileMode mode, int number, const Text& name, Site where) {
  file_open(files, mode, number, name, OpenRules{}, where);
}

namespace {

// Opens name under number in mode with the rules: true once it is open. A missing file that
// the mode would make is made only when `may_create` is; otherwise the answer is false, with
// nothing opened or made, once the directory is seen to let it be made.
bool open_named(Files& files, FileMode mode, int number, const Text& name, const OpenRules& rules,
                bool may_create, Site where) {
  const LastLink last_link = rules.last_link;
  Table& table = files.table();
  if (number > kMaxFileNumber || number < 0) fail_run(FailureCode::BadFileNameOrNumber, where);
  const names::FileName parsed = names::parse_file_name(name, current_directory(), where);
  if (number == 0) fail_run(FailureCode::BadFileNameOrNumber, where);
  if (table.files[static_cast<std::size_t>(number)]) fail_run(FailureCode::FileAlreadyOpen, where);
  table.each([&](const OpenFile& other) {
    if (other.full_name == parsed.full &&
        (mode == FileMode::Output || other.mode == FileMode::Output)) {
      fail_run(FailureCode::FileAlreadyOpen, where);
    }
  });
  if (mode != FileMode::Input && mode != FileMode::Output && mode != FileMode::Binary) {
    fail_run(FailureCode::BadFileMode, where);
  }

  std::unique_ptr<OpenFile> record;
  try {
    record = std::make_unique<OpenFile>();
    record->full_name = parsed.full;
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfMemory, where);
  }
  record->number = number;
  record->mode = mode;

  const Doing doing = opening(mode);
  const UniqueFd dir_holder = open_directories(parsed, where);
  const int dir = dir_holder.get() >= 0 ? dir_holder.get() : AT_FDCWD;
  if (parsed.names_directory()) fail_run(FailureCode::PathFileAccessError, where);

  UniqueFd fd;
  const int err =
      open_leaf(table, dir, parsed.leaf, mode, fd, *record, last_link, may_create, where);
  if (err == kMissing) return false;
  if (err != 0) {
    // A symbolic link where none may stand is refused as access is.
    if (err == ELOOP && last_link == LastLink::Refuse) {
      fail_run(FailureCode::PathFileAccessError, where);
    }
    fail_run(failure_for(err, doing), where);
  }
  adopt_open_file(table, std::move(record), std::move(fd), rules,
                  rules.shown_name.empty() ? std::string_view(name) : rules.shown_name, where);
  return true;
}

}  // namespace

void file_open(Files& files, FileMode mode, int number, const Text& name, const OpenRules& rules,
               Site where) {
  open_named(files, mode, number, name, rules, true, where);
}

void file_open_all(Files& files, std::initializer_list<Opening> openings, Site where) {
  // Every file that is there first, in order, each held to its rules; a missing one only once
  // its directory is seen to let it be made. Then the missing ones are made, in order.
  // Each is a file of its own: one that is a file open already, under another name or by a
  // link, fails 55, before anything is made when it is there from the start. A name that
  // leads nowhere yet may lead to a file made just before it (a link to a missing work file),
  // so the files made are asked too.
  Table& table = files.table();
  const auto refuse_one_file_twice = [&](int number) {
    const OpenFile& f = table.open_file(number, where);
    table.each([&](const OpenFile& other) {
      if (&other != &f && same_inode(other, f)) fail_run(FailureCode::FileAlreadyOpen, where);
    });
  };
  std::array<bool, kMaxFileNumber + 1> missing{};
  for (const Opening& o : openings) {
    const bool opened = open_named(files, o.mode, o.number, o.name, o.rules, false, where);
    if (!opened) {
      missing[static_cast<std::size_t>(o.number)] = true;
      continue;
    }
    refuse_one_file_twice(o.number);
  }
  for (const Opening& o : openings) {
    if (missing[static_cast<std::size_t>(o.number)]) {
      open_named(files, o.mode, o.number, o.name, o.rules, true, where);
      refuse_one_file_twice(o.number);
    }
  }
}

bool file_open_existing(Files& files, FileMode mode, int number, const std::string& path,
                        const OpenRules& rules, Site where) {
  Table& table = files.table();
  if (number > kMaxFileNumber || number < 1) fail_run(FailureCode::BadFileNameOrNumber, where);
  if (table.files[static_cast<std::size_t>(number)]) fail_run(FailureCode::FileAlreadyOpen, where);
  if (path.empty() || path.find('\0') != std::string::npos) return false;

  std::unique_ptr<OpenFile> record;
  try {
    record = std::make_unique<OpenFile>();
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfMemory, where);
  }
  // No DOS name leads here by its spelling, so no full name is kept: other openings are told
  // apart from this one by device and inode alone.
  record->number = number;
  record->mode = mode;

  UniqueFd fd;
  if (const int err =
          open_entry(table, AT_FDCWD, path, mode, false, fd, *record, rules.last_link)) {
    // Nothing there, or nothing a path can reach: the caller falls back to the DOS name.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return false;
    // A directory opened for writing is refused before it can be told apart.
    if (err == EISDIR) return false;
    fail_run(failure_for(err, opening(mode)), where);
  }
  struct stat st {};
  if (sys::fstat(fd.get(), st) != 0) fail_run(failure_for(errno, opening(mode)), where);
  if (S_ISDIR(st.st_mode)) return false;
  adopt_open_file(table, std::move(record), std::move(fd), rules,
                  rules.shown_name.empty() ? std::string_view(path) : rules.shown_name, where);
  return true;
}

void file_open_descriptor(Files& files, FileMode mode, int number, int fd,
                          const std::string& entry_name, Site where) {
  UniqueFd held(fd);
  Table& table = files.table();
  if (number > kMaxFileNumber || number < 1) fail_run(FailureCode::BadFileNameOrNumber, where);
  if (table.files[static_cast<std::size_t>(number)]) fail_run(FailureCode::FileAlreadyOpen, where);
  std::unique_ptr<OpenFile> record;
  try {
    record = std::make_unique<OpenFile>();
    record->entry_name = entry_name;
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfMemory, where);
  }
  record->number = number;
  record->mode = mode;
  adopt_open_file(table, std::move(record), std::move(held), OpenRules{}, entry_name, where);
}

bool file_has_name(Files& files, int number, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  flush_or_fail(table, f, where);
  struct stat st {};
  if (sys::fstat(f.fd.get(), st) != 0) fail_run(failure_for(errno, Doing::Read), where);
  return st.st_nlink > 0;
}

Text file_entry_name(Files& files, int number, Site where) {
  const OpenFile& f = files.table().open_file(number, where);
  const std::size_t slash = f.entry_name.find_last_of('/');
  return slash == std::string::npos ? f.entry_name : f.entry_name.substr(slash + 1);
}

void file_close(Files& files, int number, Site where) {
  Table& table = files.table();
  if (number < 1 || number > kMaxFileNumber || !table.files[static_cast<std::size_t>(number)]) {
    return;
  }
  OpenFile& f = *table.files[static_cast<std::size_t>(number)];
  int err = flush_pending(f);
  const int close_err = release(table, f);
  if (err == 0) err = close_err;
  if (err != 0) fail_run(failure_for(err, Doing::Write), where);
}

void file_close_all(Files& files, Site where) {
  Table& table = files.table();
  int first_err = 0;
  table.each([&](OpenFile& f) {
    int err = flush_pending(f);
    const int close_err = release(table, f);
    if (err == 0) err = close_err;
    if (first_err == 0) first_err = err;
  });
  table.highest_number = 0;
  if (first_err != 0) fail_run(failure_for(first_err, Doing::Write), where);
}

void file_send_all(Files& files, Site where) {
  Table& table = files.table();
  table.each([&](OpenFile& f) { flush_or_fail(table, f, where); });
}

void file_empty(Files& files, int number, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  // An opening for output needs write access.
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  // The bytes not yet sent would be cut away at once: they are dropped unsent. Bytes that other
  // openings have pending go out first, as they would before an opening for output.
  f.dirty_from = f.dirty_to = 0;
  f.win_start = 0;
  f.win_length = 0;
  std::int64_t on_disk = f.disk_end;
  table.each([&](OpenFile& other) {
    if (&other == &f || !same_inode(other, f)) return;
    flush_or_fail(table, other, where);
    on_disk = std::max(on_disk, other.disk_end);
  });
  // Only bytes that are on disk need cutting away; the cut takes the reserved space with it.
  if (f.regular && on_disk > 0) {
    if (sys::truncate(f.fd.get(), 0) != 0) fail_run(failure_for(errno, Doing::Write), where);
    f.backed_end = 0;
  }
  f.disk_end = 0;
  forget_emptied(table, f);
  f.position = 0;
  f.at_end = false;
}

void file_read_text(Files& files, int number, Text& text, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (text.empty()) return;
  if (f.read_refused != kNoRefusal) fail_run(f.read_refused, where);
  meet_sharers(table, f, false, where);
  const std::size_t n = text.size();
  // The common read: bytes that the window holds whole.
  if (f.position >= f.win_start && f.position - f.win_start + static_cast<std::int64_t>(n) <=
                                       static_cast<std::int64_t>(f.win_length)) {
    std::memcpy(text.data(), f.window.get() + (f.position - f.win_start), n);
    f.position += static_cast<std::int64_t>(n);
    f.at_end = false;
    return;
  }
  const std::size_t got = read_bytes(table, f, text.data(), n, where);
  f.position += static_cast<std::int64_t>(got);
  f.at_end = got < n;
  if (got < n) std::memset(text.data() + got, 0, n - got);
}

std::string_view file_read_view(Files& files, int number, std::size_t limit, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (limit == 0) return {};
  if (f.read_refused != kNoRefusal) fail_run(f.read_refused, where);
  meet_sharers(table, f, false, where);
  if (!f.in_window(f.position) && !fill_window(table, f, f.position, where)) return {};
  const auto offset = static_cast<std::size_t>(f.position - f.win_start);
  const std::size_t count = std::min(limit, f.win_length - offset);
  f.position += static_cast<std::int64_t>(count);
  f.at_end = false;
  return {reinterpret_cast<const char*>(f.window.get()) + offset, count};
}

void file_write_text(Files& files, int number, std::string_view text, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (text.empty()) return;
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  meet_sharers(table, f, true, where);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  if (!write_into_window(f, data, text.size())) write_bytes(table, f, data, text.size(), where);
  f.position += static_cast<std::int64_t>(text.size());
  f.at_end = false;
}

std::size_t file_write_part(Files& files, int number, std::string_view bytes, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (bytes.empty()) return 0;
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  meet_sharers(table, f, true, where);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // A full medium takes only `done` bytes: they stay written and count, and the failure is left
  // to the next write.
  std::size_t done = bytes.size();
  if (!write_into_window(f, data, bytes.size())) {
    write_bytes(table, f, data, bytes.size(), where, &done);
  }
  f.position += static_cast<std::int64_t>(done);
  f.at_end = false;
  return done;
}

void file_read_line(Files& files, int number, Text& line, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Input) fail_run(FailureCode::BadFileMode, where);
  if (input_at_end(table, f, where)) fail_run(FailureCode::InputPastEndOfFile, where);
  line.clear();
  int previous = -1;
  try {
    for (;;) {
      if (!f.in_window(f.position) && !fill_window(table, f, f.position, where)) {
        f.at_end = true;
        break;
      }
      // The bytes up to the next one that ends or changes the line join it at once.
      const auto offset = static_cast<std::size_t>(f.position - f.win_start);
      const unsigned char* bytes = f.window.get();
      const std::size_t stop =
          offset + find_first_in(bytes + offset, f.win_length - offset, kLineBytes);
      if (stop > offset) {
        const std::size_t run = stop - offset;
        if (line.size() + run > kMaxLine) fail_run(FailureCode::IllegalFunctionCall, where);
        line.append(reinterpret_cast<const char*>(bytes + offset), run);
        f.position += static_cast<std::int64_t>(run);
        previous = bytes[stop - 1];
        if (stop == f.win_length) continue;  // the window ends here: fill it again
      }
      const int byte = bytes[stop];
      if (byte == kEndOfText) {
        f.at_end = true;
        break;
      }
      ++f.position;
      if (byte == 13 && previous != 10) {
        if (peek(table, f, where) == 10) ++f.position;
        break;
      }
      previous = byte;
      if (byte == 0) continue;
      if (line.size() >= kMaxLine) fail_run(FailureCode::IllegalFunctionCall, where);
      line.push_back(static_cast<char>(byte));
    }
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfStringSpace, where);
  }
}

Text file_read_line(Files& files, int number, Site where) {
  Text line;
  file_read_line(files, number, line, where);
  return line;
}

bool file_at_end(Files& files, int number, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  switch (f.mode) {
    case FileMode::Output:
      fail_run(FailureCode::BadFileMode, where);
    case FileMode::Binary:
      return f.at_end;
    case FileMode::Input:
      break;
  }
  return input_at_end(table, f, where);
}

std::int64_t file_length(Files& files, int number, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  meet_sharers(table, f, false, where);
  struct stat st {};
  if (sys::fstat(f.fd.get(), st) != 0) fail_run(failure_for(errno, Doing::Read), where);
  std::int64_t length = st.st_size;
  if (f.dirty()) {
    length = std::max(length, f.win_start + static_cast<std::int64_t>(f.dirty_to));
  }
  return length;
}

std::int64_t file_position(Files& files, int number, Site where) {
  return files.table().open_file(number, where).position + 1;
}

void file_seek(Files& files, int number, std::int64_t position, Site where) {
  OpenFile& f = files.table().open_file(number, where);
  if (position < 1) fail_run(FailureCode::BadRecordNumber, where);
  f.position = position - 1;
  f.at_end = false;
}

}  // namespace msgsift

namespace msgsift {

std::string_view file_input_view(Files& files, int number, bool restart, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Input) fail_run(FailureCode::BadFileMode, where);
  meet_sharers(table, f, false, where);
  if (f.at_end) return {};
  const bool refill = !f.in_window(f.position) || (restart && f.win_start != f.position);
  if (refill && !fill_window(table, f, f.position, where)) return {};
  const auto offset = static_cast<std::size_t>(f.position - f.win_start);
  return {reinterpret_cast<const char*>(f.window.get()) + offset, f.win_length - offset};
}

void file_input_skip(Files& files, int number, std::size_t count, Site where) {
  OpenFile& f = files.table().open_file(number, where);
  if (f.mode != FileMode::Input) fail_run(FailureCode::BadFileMode, where);
  f.position += static_cast<std::int64_t>(count);
}

bool file_reserve(Files& files, int number, std::int64_t count, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (count <= 0) return true;
  if (count > kMaxOffset - f.position) return false;
  return reserve(table, f, f.position + count, where);
}

std::span<char> file_stage(Files& files, int number, std::size_t staged, std::size_t count,
                           Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (!f.buffer_writes || f.write_refused != kNoRefusal) return {};
  ensure_window(f, where);
  // The room must follow the bytes the window holds, so that committing it leaves no gap.
  const bool follows = f.position >= f.win_start &&
                       f.position - f.win_start <= static_cast<std::int64_t>(f.win_length);
  std::size_t offset = follows ? static_cast<std::size_t>(f.position - f.win_start) : 0;
  if (!follows || (kWindowSize - offset < count && offset > 0)) {
    // The window moves on to begin at the position, its pending bytes sent first and the staged
    // bytes carried along.
    flush_or_fail(table, f, where);
    if (follows && staged > 0) {
      std::memmove(f.window.get(), f.window.get() + offset, std::min(staged, kWindowSize - offset));
    }
    f.win_start = f.position;
    f.win_length = 0;
    offset = 0;
  }
  return {reinterpret_cast<char*>(f.window.get()) + offset, kWindowSize - offset};
}

void file_commit(Files& files, int number, std::size_t count, Site where) {
  Table& table = files.table();
  OpenFile& f = table.open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (count == 0) return;
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  meet_sharers(table, f, true, where);
  const bool follows = f.window && f.position >= f.win_start &&
                       f.position - f.win_start <= static_cast<std::int64_t>(f.win_length) &&
                       static_cast<std::size_t>(f.position - f.win_start) + count <= kWindowSize;
  if (!follows) fail_run(FailureCode::IllegalFunctionCall, where);  // nothing was staged there
  const auto offset = static_cast<std::size_t>(f.position - f.win_start);
  const std::int64_t end = f.position + static_cast<std::int64_t>(count);
  if (f.buffer_writes && (end <= f.backed_end || reserve(table, f, end, where))) {
    // Already where file_write_text would copy them: only the stretch to send widens.
    mark_written(f, offset, count);
  } else {
    // No room to reserve: straight to the file, to meet a full medium where unbuffered work
    // would, as write_bytes does.
    f.buffer_writes = false;
    flush_or_fail(table, f, where);
    if (const int err = write_all(f, f.position, f.window.get() + offset, count)) {
      write_failed(table, f, err, where);
    }
    f.win_length = std::max(f.win_length, offset + count);
  }
  f.position = end;
  f.at_end = false;
}

void file_set_progress(Files& files, std::function<void(bool waiting)> progress) {
  files.table().progress = std::move(progress);
}

}  // namespace msgsift
