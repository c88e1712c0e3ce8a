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
// A work file is emptied and opened again once per message, so closing and opening must cost
// next to nothing. A Binary file closed with its number is kept open in the background ("parked",
// in slot 0 of the file table, which no number names) with its window, its pending bytes and its
// reserved space. When the same name is opened again in Binary or Output mode and its directory
// has not changed since the name was last looked up there, the parked file is taken up again;
// an Output opening then drops the pending bytes that the emptying would have cut away anyway,
// so bytes that are emptied before they were ever sent are never written at all. Whether the
// directory has changed is told by a watch on it (see "Watching the current directory"), so
// that in the usual case taking a file up again makes no system call at all. Every other use of the
// file, a failure to reserve space, a lack of free handles and the end of the run (normal, failed
// or by a signal) send the parked file's pending bytes first, so the bytes on disk are those of
// unbuffered work whenever they can be seen.
#include "rt/files.h"

#include <dirent.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/names.h"
#include "rt/run.h"

namespace msgsift {
namespace {

constexpr std::size_t kWindowSize = 64 * 1024;
// Bytes a Binary file's window keeps from before when it moves on.
constexpr std::size_t kLookBehind = 16 * 1024;
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kMaxLine = 32766;
constexpr unsigned char kEndOfText = 26;
constexpr FailureCode kNoRefusal{};
// The slot of the file table that holds the parked file.
constexpr std::size_t kParked = 0;
// Space is reserved ahead in steps that grow with the file, from one window up to this.
constexpr std::int64_t kMaxReserveStep = 4 << 20;

// --- System calls ------------------------------------------------------------------------------
// Thin wrappers: each retries a call that a signal interrupted and otherwise reports like the
// call itself (-1 and errno).

int sys_openat(int dir, const char* path, int flags) {
  int fd;
  do {
    fd = ::openat(dir, path, flags | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t sys_read_at(int fd, bool seekable, void* buf, std::size_t n, std::int64_t offset) {
  ssize_t r;
  do {
    r = seekable ? ::pread(fd, buf, n, offset) : ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

ssize_t sys_write_at(int fd, bool seekable, const void* buf, std::size_t n, std::int64_t offset) {
  ssize_t r;
  do {
    r = seekable ? ::pwrite(fd, buf, n, offset) : ::write(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

int sys_stat_fd(int fd, struct stat& st) {
  int r;
  do {
    r = ::fstatat(fd, "", &st, AT_EMPTY_PATH);
  } while (r < 0 && errno == EINTR);
  return r;
}

int sys_reserve(int fd, std::int64_t offset, std::int64_t length) {
  int r;
  do {
    r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
  } while (r < 0 && errno == EINTR);
  return r;
}

int sys_truncate(int fd, std::int64_t length) {
  int r;
  do {
    r = ::ftruncate(fd, length);
  } while (r < 0 && errno == EINTR);
  return r;
}

// close(2) is not retried: Linux releases the descriptor even when it reports EINTR.
int sys_close(int fd) {
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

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
    if (fd_ >= 0) sys_close(fd_);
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

// The handles this program holds that unbuffered work would not hold: given back when handles
// run out, so that no opening fails that unbuffered work could make. True when there were any.
bool give_back_extra_handles(Site where);

// --- Finding a component in a directory --------------------------------------------------------
//
// A component names the entry spelled exactly as given, else the first entry in byte order whose
// upper-cased name equals it. Every open tries the exact spelling first; the other spellings of a
// directory come from a scan, kept until the directory changes (its change time moves) and until
// the end of the run. A scan of a directory that changed within the last moments is not kept:
// a change in the same clock tick would not move the time.

struct DirectoryScan {
  struct timespec changed {};
  struct timespec modified {};
  bool settled = false;
  std::map<std::string, std::vector<std::string>> spellings;  // key -> entries, in byte order
};

std::map<std::pair<dev_t, ino_t>, DirectoryScan> g_scans;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a directory change at t is too recent for its time to show a later change: within
// 50 ms on file systems that keep fine times, within 2 s on those that keep whole seconds.
bool recently(const struct timespec& t) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const long double age = static_cast<long double>(now.tv_sec - t.tv_sec) +
                          static_cast<long double>(now.tv_nsec - t.tv_nsec) / 1e9L;
  return age < (t.tv_nsec == 0 ? 2.0L : 0.05L);
}

// The scan of dir, fresh enough to trust. Fails as a path lookup fails.
DirectoryScan& scan_directory(int dir, bool force, Site where) {
  struct stat st {};
  if (sys_stat_fd(dir, st) != 0) fail_run(failure_for(errno, Doing::Path), where);
  DirectoryScan& scan = g_scans[{st.st_dev, st.st_ino}];
  if (!force && scan.settled && same_time(scan.changed, st.st_ctim) &&
      same_time(scan.modified, st.st_mtim)) {
    return scan;
  }
  UniqueFd listing(sys_openat(dir, ".", O_RDONLY | O_DIRECTORY));
  if (listing.get() < 0 && (errno == EMFILE || errno == ENFILE) && give_back_extra_handles(where)) {
    listing.reset(sys_openat(dir, ".", O_RDONLY | O_DIRECTORY));
  }
  if (listing.get() < 0) fail_run(failure_for(errno, Doing::Path), where);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(listing.get()), closedir);
  if (!stream) fail_run(failure_for(errno, Doing::Path), where);
  listing.release();
  scan.spellings.clear();
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) fail_run(failure_for(errno, Doing::Path), where);
      break;
    }
    std::string key = names::entry_key(entry->d_name);
    if (!key.empty()) scan.spellings[key].emplace_back(entry->d_name);
  }
  for (auto& [key, list] : scan.spellings) std::sort(list.begin(), list.end());
  scan.changed = st.st_ctim;
  scan.modified = st.st_mtim;
  scan.settled = !recently(st.st_ctim);
  return scan;
}

// The entry of dir that c names other than by its exact spelling, or "" when there is none.
std::string find_spelling(int dir, const names::Component& c, bool force, Site where) {
  const DirectoryScan& scan = scan_directory(dir, force, where);
  const auto it = scan.spellings.find(c.upper);
  if (it == scan.spellings.end()) return {};
  const auto& list = it->second;
  if (std::find(list.begin(), list.end(), c.spelled) != list.end()) return c.spelled;
  return list.front();
}

// Records that this program made entry in dir, so that the kept scan stays the truth.
void note_created(int dir, const names::Component& c) {
  struct stat st {};
  if (sys_stat_fd(dir, st) != 0) return;
  const auto it = g_scans.find({st.st_dev, st.st_ino});
  if (it == g_scans.end()) return;
  DirectoryScan& scan = it->second;
  auto& list = scan.spellings[c.upper];
  if (std::find(list.begin(), list.end(), c.spelled) == list.end()) {
    list.insert(std::upper_bound(list.begin(), list.end(), c.spelled), c.spelled);
  }
  scan.changed = st.st_ctim;
  scan.modified = st.st_mtim;
  scan.settled = scan.settled && !recently(st.st_ctim);
}

// Opens the directory that holds a name's leaf (or, for a name of a directory, that directory).
// A missing directory fails 76.
UniqueFd open_directories(const names::FileName& name, Site where) {
  constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY;
  UniqueFd dir;
  auto current = [&dir] { return dir.get() >= 0 ? dir.get() : AT_FDCWD; };
  // Moves one directory on; 0 or the error.
  auto step = [&](const char* entry) {
    const int fd = sys_openat(current(), entry, kDirectoryFlags);
    if (fd < 0) return errno;
    dir.reset(fd);
    return 0;
  };
  if (name.from_root) {
    if (const int err = step("/")) fail_run(failure_for(err, Doing::Path), where);
  }
  for (int i = 0; i < name.climbs; ++i) {
    if (const int err = step("..")) fail_run(failure_for(err, Doing::Path), where);
  }
  for (const names::Component& c : name.directories) {
    int err = step(c.spelled.c_str());
    for (int attempt = 0; err == ENOENT && attempt < 2; ++attempt) {
      const std::string other = find_spelling(current(), c, attempt > 0, where);
      if (other.empty()) break;
      err = step(other.c_str());
    }
    if (err != 0) fail_run(failure_for(err, Doing::Path), where);
  }
  return dir;
}

// --- Open files --------------------------------------------------------------------------------

struct OpenFile {
  int number = 0;
  FileMode mode = FileMode::Input;
  Text full_name;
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

  bool regular = false;
  bool full_access = false;        // opened for reading and writing: it can serve any mode
  std::string entry;               // the directory entry opened, for a name without directories
  std::int64_t disk_end = 0;       // the file's size on disk as this program left it
  std::uint64_t size_epoch = 0;    // the directory's epoch when disk_end was read from the file
  std::uint64_t parked_epoch = 0;  // the epoch when it was parked
  // The file's times and size when it was opened, while this program has not changed it since.
  struct Stamp {
    bool known = false;
    struct timespec modified {};
    struct timespec changed {};
    std::int64_t size = 0;
    bool same_as(const struct stat& st) const {
      return modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec &&
             changed.tv_sec == st.st_ctim.tv_sec && changed.tv_nsec == st.st_ctim.tv_nsec &&
             size == st.st_size;
    }
  } as_opened;

  bool dirty() const { return dirty_from != dirty_to; }
  bool in_window(std::int64_t at) const {
    return at >= win_start && at - win_start < static_cast<std::int64_t>(win_length);
  }
};

std::array<std::unique_ptr<OpenFile>, kMaxFileNumber + 1> g_files;
// No number above this has been opened in this run.
std::size_t g_highest_number = 0;

OpenFile& open_file(int number, Site where) {
  if (number < 1 || number > kMaxFileNumber || !g_files[static_cast<std::size_t>(number)]) {
    fail_run(FailureCode::BadFileNameOrNumber, where);
  }
  return *g_files[static_cast<std::size_t>(number)];
}

bool same_inode(const OpenFile& a, const OpenFile& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Writes all of data at offset; 0 when it all went, else the error (ENOSPC for a short write).
// `written`, when given, gets the number of bytes that went.
int write_all(OpenFile& f, std::int64_t offset, const unsigned char* data, std::size_t n,
              std::size_t* written = nullptr) {
  std::size_t done = 0;
  int err = 0;
  while (done < n) {
    const ssize_t w = sys_write_at(f.fd.get(), f.seekable, data + done, n - done,
                                   offset + static_cast<std::int64_t>(done));
    if (w <= 0) {
      err = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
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

// Closes the platform file and frees the number; pending bytes are dropped (flush first when
// they should go). Unused reserved space is given back. Returns close's error or 0.
int release(OpenFile& f) {
  // Space past the end belongs to the inode: while another open file shares it, that one gives
  // it back when it closes, since its own pending bytes may lie there.
  OpenFile* heir = nullptr;
  for (auto& other : g_files) {
    if (other && other.get() != &f && same_inode(*other, f)) {
      --other->sharers;
      heir = other.get();
    }
  }
  if (f.reserved && heir != nullptr) {
    heir->reserved = true;
  } else if (f.reserved) {
    struct stat st {};
    if (sys_stat_fd(f.fd.get(), st) == 0) sys_truncate(f.fd.get(), st.st_size);
  }
  const int err = sys_close(f.fd.release());
  g_files[static_cast<std::size_t>(f.number)].reset();
  return err;
}

// A write that the platform did not carry out. A short write closes the file first.
[[noreturn]] void write_failed(OpenFile& f, int err, Site where) {
  const FailureCode code = failure_for(err, Doing::Write);
  if (code == FailureCode::DiskFull) release(f);
  fail_run(code, where);
}

void flush_or_fail(OpenFile& f, Site where) {
  if (const int err = flush_pending(f)) write_failed(f, err, where);
}

// Before f is used, every other open file on its inode sends out its pending bytes; before f
// writes, their windows are dropped too, since f's writes make them stale.
void meet_each_sharer(OpenFile& f, bool writing, Site where) {
  for (auto& other : g_files) {
    if (!other || other.get() == &f || !same_inode(*other, f)) continue;
    flush_or_fail(*other, where);
    if (writing) other->win_length = 0;
  }
}

inline void meet_sharers(OpenFile& f, bool writing, Site where) {
  if (f.sharers != 0) meet_each_sharer(f, writing, where);
}

void ensure_window(OpenFile& f, Site where) {
  if (f.window) return;
  try {
    f.window = std::make_unique<unsigned char[]>(kWindowSize);
  } catch (const std::bad_alloc&) {
    fail_run(FailureCode::OutOfMemory, where);
  }
}

// Moves the window to start at `at` and fills it from the file. False at the end of the data.
bool fill_window(OpenFile& f, std::int64_t at, Site where) {
  ensure_window(f, where);
  flush_or_fail(f, where);
  // A Binary file read on from the end of its window keeps the window's last bytes, so that a
  // step back to the start of the message just read finds them still there.
  const std::int64_t end = f.win_start + static_cast<std::int64_t>(f.win_length);
  if (f.mode == FileMode::Binary && f.seekable && f.win_length > 0 && at == end) {
    const std::size_t keep = std::min(kLookBehind, f.win_length);
    std::memmove(f.window.get(), f.window.get() + (f.win_length - keep), keep);
    f.win_start = end - static_cast<std::int64_t>(keep);
    f.win_length = keep;
    const auto room = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kWindowSize - keep), kMaxOffset - at));
    const ssize_t r = sys_read_at(f.fd.get(), f.seekable, f.window.get() + keep, room, at);
    if (r < 0) fail_run(failure_for(errno, Doing::Read), where);
    f.win_length = keep + static_cast<std::size_t>(r);
    return r > 0;
  }
  const auto room = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(kWindowSize), kMaxOffset - at));
  f.win_start = at;
  f.win_length = 0;
  const ssize_t r = sys_read_at(f.fd.get(), f.seekable, f.window.get(), room, at);
  if (r < 0) fail_run(failure_for(errno, Doing::Read), where);
  f.win_length = static_cast<std::size_t>(r);
  return r > 0;
}

// The byte at the position, or -1 when no byte follows it.
inline int peek(OpenFile& f, Site where) {
  if (!f.in_window(f.position) && !fill_window(f, f.position, where)) return -1;
  return f.window[static_cast<std::size_t>(f.position - f.win_start)];
}

// Copies up to n bytes from the position; the number copied (fewer only at the end of the data).
std::size_t read_bytes(OpenFile& f, char* out, std::size_t n, Site where) {
  std::size_t done = 0;
  while (done < n) {
    const std::int64_t at = f.position + static_cast<std::int64_t>(done);
    if (!f.in_window(at) && !fill_window(f, at, where)) break;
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
void give_back_reservations(Site where) {
  for (auto& other : g_files) {
    if (other) flush_or_fail(*other, where);
  }
  for (auto& other : g_files) {
    if (!other || !other->reserved) continue;
    struct stat st {};
    if (sys_stat_fd(other->fd.get(), st) == 0 && sys_truncate(other->fd.get(), st.st_size) == 0) {
      other->backed_end = st.st_size;
    }
    other->reserved = false;
  }
}

bool is_no_space(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

// Makes sure the file has room up to `end` without a short write: true when it has (or when
// the file system cannot tell), false when the medium is full or the file at its size limit.
// Before it answers false, the other files give back what they reserved and do not need.
bool reserve(OpenFile& f, std::int64_t end, Site where) {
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
    if (sys_reserve(f.fd.get(), from, to - from) == 0) {
      f.backed_end = to;
      return true;
    }
    if (!is_no_space(errno)) {
      f.can_reserve = false;
      return true;
    }
    // Every file cuts back to its data, this one included, so that what is left of the medium
    // is exactly what unbuffered writing would find.
    give_back_reservations(where);
  }
  return false;
}

// Puts n bytes into the window at offset and widens its stretch of bytes still to be sent.
inline void copy_into_window(OpenFile& f, std::size_t offset, const unsigned char* data,
                             std::size_t n) {
  std::memcpy(f.window.get() + offset, data, n);
  f.win_length = std::max(f.win_length, offset + n);
  if (f.dirty()) {
    f.dirty_from = std::min(f.dirty_from, offset);
    f.dirty_to = std::max(f.dirty_to, offset + n);
  } else {
    f.dirty_from = offset;
    f.dirty_to = offset + n;
  }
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
bool write_bytes(OpenFile& f, const unsigned char* data, std::size_t n, Site where,
                 std::size_t* partial = nullptr) {
  const std::int64_t at = f.position;
  if (static_cast<std::int64_t>(n) > kMaxOffset - at) write_failed(f, EFBIG, where);
  const std::int64_t end = at + static_cast<std::int64_t>(n);
  if (f.buffer_writes && n <= kWindowSize) {
    ensure_window(f, where);
    const bool fits = at >= f.win_start &&
                      at - f.win_start <= static_cast<std::int64_t>(f.win_length) &&
                      end - f.win_start <= static_cast<std::int64_t>(kWindowSize);
    if (!fits) {
      flush_or_fail(f, where);
      f.win_start = at;
      f.win_length = 0;
    }
    if (reserve(f, end, where)) {
      const auto offset = static_cast<std::size_t>(at - f.win_start);
      copy_into_window(f, offset, data, n);
      return true;
    }
    // No room to reserve: from now on each write goes to the file at once and meets a full
    // medium exactly where unbuffered work would.
    f.buffer_writes = false;
  }
  flush_or_fail(f, where);
  std::size_t written = n;
  const int err = write_all(f, at, data, n, &written);
  if (err != 0 && (partial == nullptr || failure_for(err, Doing::Write) != FailureCode::DiskFull)) {
    write_failed(f, err, where);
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

// The first offset from `from` up to `to` whose byte ends or changes a line (0, 10, 13 or 26),
// or `to` when there is none. Several bytes are tested at a time: sixteen with the processor's
// byte compares where it has them, else eight in a word, which holds one of the four when the
// word, its bytes each compared with that value by exclusive or, has a zero byte.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MSGSIFT_WIDE_LINE_SCAN 1
// Thirty-two bytes at a time, on processors that have the wider compares (asked once).
__attribute__((target("avx2"))) std::size_t find_line_byte_wide(const unsigned char* bytes,
                                                                std::size_t from, std::size_t to) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lf = _mm256_set1_epi8(10);
  const __m256i cr = _mm256_set1_epi8(13);
  const __m256i eot = _mm256_set1_epi8(static_cast<char>(kEndOfText));
  for (; from + 32 <= to; from += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + from));
    const __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, zero), _mm256_cmpeq_epi8(v, lf)),
                        _mm256_or_si256(_mm256_cmpeq_epi8(v, cr), _mm256_cmpeq_epi8(v, eot)));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return from;
}

bool have_wide_compares() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

std::size_t find_line_byte(const unsigned char* bytes, std::size_t from, std::size_t to) {
#if defined(MSGSIFT_WIDE_LINE_SCAN)
  if (have_wide_compares()) {
    from = find_line_byte_wide(bytes, from, to);
    if (from + 32 <= to) return from;  // found within the wide steps
  }
#endif
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor compares them so.
  const __m128i zero = _mm_setzero_si128();
  const __m128i lf = _mm_set1_epi8(10);
  const __m128i cr = _mm_set1_epi8(13);
  const __m128i eot = _mm_set1_epi8(static_cast<char>(kEndOfText));
  for (; from + 16 <= to; from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, zero), _mm_cmpeq_epi8(v, lf)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, eot)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  std::size_t i = from;
  for (; i + 8 <= to; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (has_zero_byte(word) || has_zero_byte(word ^ (kOnes * 10)) ||
        has_zero_byte(word ^ (kOnes * 13)) || has_zero_byte(word ^ (kOnes * kEndOfText))) {
      break;
    }
  }
  for (; i < to; ++i) {
    const unsigned char b = bytes[i];
    if (b == 0 || b == 10 || b == 13 || b == kEndOfText) return i;
  }
  return to;
}

// Input: at the end when the end state is set, no byte follows, or the next byte is 26.
bool input_at_end(OpenFile& f, Site where) {
  if (f.at_end) return true;
  meet_sharers(f, false, where);
  const int next = peek(f, where);
  if (next == kEndOfText) f.at_end = true;
  return next < 0 || next == kEndOfText;
}

// Opens the leaf of a name in dir. Binary asks for read and write, then write only, then read
// only when access is refused. Returns 0 with the descriptor in `fd`, or the error.
int open_entry(int dir, const std::string& entry, FileMode mode, bool create, UniqueFd& fd,
               OpenFile& record) {
  const int extra = create ? O_CREAT : 0;
  if (mode == FileMode::Input || mode == FileMode::Output) {
    const int access = mode == FileMode::Input ? O_RDONLY : O_WRONLY;
    const int got = sys_openat(dir, entry.c_str(), access | extra);
    if (got < 0) return errno;
    fd.reset(got);
    return 0;
  }
  int got = sys_openat(dir, entry.c_str(), O_RDWR | extra);
  if (got >= 0) {
    fd.reset(got);
    return 0;
  }
  const int first = errno;
  if (!is_access_refusal(first)) return first;
  got = sys_openat(dir, entry.c_str(), O_WRONLY | extra);
  if (got >= 0) {
    fd.reset(got);
    record.read_refused = failure_for(first, Doing::Read);
    return 0;
  }
  if (!is_access_refusal(errno)) return errno;
  got = sys_openat(dir, entry.c_str(), O_RDONLY | extra);
  if (got >= 0) {
    fd.reset(got);
    record.write_refused = failure_for(first, Doing::Write);
    return 0;
  }
  return is_access_refusal(errno) ? first : errno;
}

// The current directory as the platform names it, learnt once per run: the program never
// changes it.
std::string g_cwd;
bool g_cwd_known = false;

std::string current_directory_now() {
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

const std::string& current_directory() {
  if (!g_cwd_known) {
    g_cwd = current_directory_now();
    g_cwd_known = true;
  }
  return g_cwd;
}

// Names read before in this run with what they became: the program opens the same few names
// again and again. A name that fails is never kept, so it fails again the same way.
std::map<Text, names::FileName> g_parsed;
constexpr std::size_t kMaxParsed = 64;

const names::FileName& parse_name(const Text& name, Site where) {
  const auto it = g_parsed.find(name);
  if (it != g_parsed.end()) return it->second;
  names::FileName parsed = names::parse_file_name(name, current_directory(), where);
  if (g_parsed.size() >= kMaxParsed) g_parsed.clear();
  return g_parsed.emplace(name, std::move(parsed)).first->second;
}

// The file-size limit, learnt once per run.
std::int64_t g_size_limit = kMaxOffset;
bool g_size_limit_known = false;

std::int64_t size_limit() {
  if (!g_size_limit_known) {
    struct rlimit limit {};
    g_size_limit = kMaxOffset;
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(kMaxOffset)) {
      g_size_limit = static_cast<std::int64_t>(limit.rlim_cur);
    }
    g_size_limit_known = true;
  }
  return g_size_limit;
}

// --- Looking a name up again -------------------------------------------------------------------
//
// For a name without directories (a leaf in the current directory) the entry that its spelling
// found is kept with the directory's identity and times. While the directory shows the same
// times, and they were settled when kept, no entry has come or gone since, so the spelling still
// finds that entry.

struct DirectoryState {
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec changed {};
  struct timespec modified {};
  bool same_as(const DirectoryState& o) const {
    return device == o.device && inode == o.inode && same_time(changed, o.changed) &&
           same_time(modified, o.modified);
  }
};

struct Lookup {
  DirectoryState directory;
  std::string entry;
};

std::map<std::string, Lookup> g_lookups;  // spelling -> entry

// --- Watching the current directory ------------------------------------------------------------
//
// Looking at the directory before every opening would cost a system call each time. Instead the
// directory is watched (fcntl F_NOTIFY): every change there, by this program or another (an entry
// made, removed or renamed, an entry's bytes or attributes changed), raises a signal whose
// handler only notes it. The directory's times, and the size of a file in it, as last read stay
// true until the next change; each noted change starts a new epoch. Where no watch can be had,
// every look is a new epoch and reads the directory again. (This kind of watch, unlike inotify,
// costs nothing to end.)

constexpr int kWatchSignal = SIGURG;  // ignored by default, should one come late
constexpr unsigned long kWatchedChanges =
    DN_CREATE | DN_DELETE | DN_RENAME | DN_ATTRIB | DN_MODIFY | DN_MULTISHOT;

volatile sig_atomic_t g_directory_changed = 1;

extern "C" void on_directory_change(int) {
  g_directory_changed = 1;
}

struct DirectoryWatch {
  int fd = -1;
  bool unavailable = false;  // no watch could be set up in this run
  struct sigaction saved {};
  std::uint64_t epoch = 1;
  bool have_state = false;
  std::uint64_t state_epoch = 0;
  DirectoryState state;
};

DirectoryWatch g_watch;

void stop_watching() {
  if (g_watch.fd >= 0) {
    ::close(g_watch.fd);
    ::sigaction(kWatchSignal, &g_watch.saved, nullptr);
  }
  const std::uint64_t epoch = g_watch.epoch + 1;
  g_watch = DirectoryWatch{};
  g_watch.epoch = epoch;
  g_directory_changed = 1;
}

// A forked child shares the watch's handle, but its signals go to the parent: the child must
// not trust it.
extern "C" void forget_watch_in_child() {
  if (g_watch.fd >= 0) ::close(g_watch.fd);
  g_watch.fd = -1;
  g_watch.unavailable = true;
  g_watch.have_state = false;
}

bool watch_directory() {
  if (g_watch.fd >= 0) return true;
  if (g_watch.unavailable) return false;
  g_watch.unavailable = true;
  static const bool fork_noted = ::pthread_atfork(nullptr, nullptr, forget_watch_in_child) == 0;
  if (!fork_noted) return false;
  struct sigaction action {};
  action.sa_handler = on_directory_change;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(kWatchSignal, &action, &g_watch.saved) != 0) return false;
  const int fd = sys_openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY);
  f_owner_ex owner{F_OWNER_TID, static_cast<pid_t>(::syscall(SYS_gettid))};
  if (fd < 0 || ::fcntl(fd, F_SETSIG, kWatchSignal) != 0 ||
      ::fcntl(fd, F_NOTIFY, kWatchedChanges) != 0 || ::fcntl(fd, F_SETOWN_EX, &owner) != 0) {
    if (fd >= 0) ::close(fd);
    ::sigaction(kWatchSignal, &g_watch.saved, nullptr);
    return false;
  }
  g_watch.fd = fd;
  g_watch.unavailable = false;
  g_directory_changed = 1;
  return true;
}

// The epoch now: the same number as before exactly when nothing in the directory has changed
// since. The watch is set up once a file is parked (runs that park none never pay for it).
std::uint64_t directory_epoch() {
  if (g_watch.fd < 0) return ++g_watch.epoch;
  if (g_directory_changed) {
    g_directory_changed = 0;
    ++g_watch.epoch;
  }
  return g_watch.epoch;
}

bool current_directory_state(DirectoryState& state) {
  const std::uint64_t epoch = directory_epoch();
  if (g_watch.have_state && g_watch.state_epoch == epoch) {
    state = g_watch.state;
    return true;
  }
  struct stat st {};
  if (sys_stat_fd(AT_FDCWD, st) != 0) return false;
  state = {st.st_dev, st.st_ino, st.st_ctim, st.st_mtim};
  g_watch.state = state;
  g_watch.state_epoch = epoch;
  g_watch.have_state = true;
  return true;
}

bool plain_name(const names::FileName& name) {
  return !name.from_root && name.climbs == 0 && name.directories.empty();
}

// The entry that `spelled` finds in the current directory as it stands, when that is known
// without a lookup; "" otherwise.
std::string known_entry(const std::string& spelled, const DirectoryState& now) {
  const auto it = g_lookups.find(spelled);
  if (it == g_lookups.end() || !it->second.directory.same_as(now)) return {};
  return it->second.entry;
}

// Keeps what `spelled` found, when the directory's times can be trusted to show a later change.
void remember_entry(const std::string& spelled, const std::string& entry) {
  DirectoryState now;
  if (!current_directory_state(now) || recently(now.changed) || recently(now.modified)) {
    g_lookups.erase(spelled);
    return;
  }
  g_lookups[spelled] = {now, entry};
}

// --- The parked file ---------------------------------------------------------------------------

// Sends the parked file's pending bytes and closes it for good.
void unpark(Site where) {
  if (!g_files[kParked]) return;
  OpenFile& f = *g_files[kParked];
  int err = flush_pending(f);
  const int close_err = release(f);
  if (err == 0) err = close_err;
  if (err != 0) fail_run(failure_for(err, Doing::Write), where);
}

// The parked file and the directory watch; the watch stays away for the rest of the run.
bool give_back_extra_handles(Site where) {
  bool any = false;
  if (g_files[kParked]) {
    unpark(where);
    any = true;
  }
  if (g_watch.fd >= 0) {
    stop_watching();
    g_watch.unavailable = true;
    any = true;
  }
  return any;
}

// A closing file that can be taken up again later by any mode: a regular file opened for
// reading and writing that shares its inode with no other open file.
bool parkable(const OpenFile& f) {
  return f.regular && f.full_access && f.sharers == 0;
}

// Takes the parked file up again under `number`, when `name` opened in `mode` would open that
// very file and nothing else has it open. True when it did.
bool take_up_parked(FileMode mode, int number, const names::FileName& name) {
  if (!g_files[kParked] || mode == FileMode::Input || !plain_name(name)) return false;
  OpenFile& f = *g_files[kParked];
  if (f.full_name != name.full || f.sharers != 0 || f.entry.empty()) return false;
  // The file must be as it was parked: when something in the directory has changed since, its own
  // times and size are looked at (another program may have written to it meanwhile).
  const std::uint64_t epoch = directory_epoch();
  if (epoch != f.parked_epoch) {
    struct stat st {};
    if (!f.as_opened.known || sys_stat_fd(f.fd.get(), st) != 0 || !f.as_opened.same_as(st)) {
      return false;
    }
    f.parked_epoch = epoch;
    f.disk_end = st.st_size;
    f.size_epoch = epoch;
  }
  DirectoryState now;
  if (!current_directory_state(now) || known_entry(name.leaf.spelled, now) != f.entry) {
    return false;
  }
  if (mode == FileMode::Output) {
    // The emptying: pending bytes are dropped unsent; bytes on disk are cut away, and with
    // them the space reserved past them.
    if (f.disk_end > 0) {
      if (sys_truncate(f.fd.get(), 0) != 0) return false;
      f.disk_end = 0;
      f.backed_end = 0;
      f.reserved = false;
    }
    f.win_start = 0;
    f.win_length = 0;
    f.dirty_from = f.dirty_to = 0;
  }
  f.number = number;
  f.mode = mode;
  f.position = 0;
  f.at_end = false;
  g_files[static_cast<std::size_t>(number)] = std::move(g_files[kParked]);
  g_highest_number = std::max(g_highest_number, static_cast<std::size_t>(number));
  return true;
}

}  // namespace

Text normalise_file_name(const Text& name, Site where) {
  return parse_name(name, where).full;
}

std::optional<Text> full_file_name(const Text& name) {
  names::FileName parsed;
  if (names::read_file_name(name, current_directory(), parsed)) return std::nullopt;
  return parsed.full;
}

void file_open(FileMode mode, int number, const Text& name, Site where) {
  if (number > kMaxFileNumber || number < 0) fail_run(FailureCode::BadFileNameOrNumber, where);
  const names::FileName& parsed = parse_name(name, where);
  if (number == 0) fail_run(FailureCode::BadFileNameOrNumber, where);
  if (g_files[static_cast<std::size_t>(number)]) fail_run(FailureCode::FileAlreadyOpen, where);
  for (std::size_t i = 1; i <= g_highest_number; ++i) {
    const auto& other = g_files[i];
    if (other && other->full_name == parsed.full &&
        (mode == FileMode::Output || other->mode == FileMode::Output)) {
      fail_run(FailureCode::FileAlreadyOpen, where);
    }
  }
  if (mode != FileMode::Input && mode != FileMode::Output && mode != FileMode::Binary) {
    fail_run(FailureCode::BadFileMode, where);
  }
  if (take_up_parked(mode, number, parsed)) return;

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

  // The exact spelling first; then the entry that the directory's other spellings give; a
  // missing file is made under the caller's spelling. An entry that this spelling is known to
  // find is tried first (it is the exact spelling or the one the scan would give).
  UniqueFd fd;
  const names::Component& leaf = parsed.leaf;
  const bool creates = mode != FileMode::Input;
  const bool plain = plain_name(parsed);
  std::string opened = leaf.spelled;
  auto open_leaf = [&]() -> int {
    DirectoryState now;
    if (plain && current_directory_state(now)) {
      const std::string known = known_entry(leaf.spelled, now);
      if (!known.empty()) {
        const int first = open_entry(dir, known, mode, false, fd, *record);
        if (first != ENOENT) {
          opened = known;
          return first;
        }
      }
    }
    opened = leaf.spelled;
    int err = open_entry(dir, leaf.spelled, mode, false, fd, *record);
    for (int attempt = 0; err == ENOENT && attempt < 2; ++attempt) {
      const std::string other = find_spelling(dir, leaf, attempt > 0, where);
      if (other.empty()) {
        if (!creates) fail_run(FailureCode::FileNotFound, where);
        err = open_entry(dir, leaf.spelled, mode, true, fd, *record);
        if (err == 0) note_created(dir, leaf);
        break;
      }
      opened = other;
      err = open_entry(dir, other, mode, creates, fd, *record);
    }
    return err;
  };
  int err = open_leaf();
  if ((err == EMFILE || err == ENFILE) && give_back_extra_handles(where)) err = open_leaf();
  if (err != 0) fail_run(failure_for(err, doing), where);
  if (plain) remember_entry(leaf.spelled, opened);

  // The size read here holds while the watched directory shows no change.
  const std::uint64_t epoch_at_open = plain ? directory_epoch() : 0;
  struct stat st {};
  if (sys_stat_fd(fd.get(), st) != 0) fail_run(failure_for(errno, doing), where);
  if (S_ISDIR(st.st_mode)) fail_run(FailureCode::PathFileAccessError, where);
  record->device = st.st_dev;
  record->inode = st.st_ino;
  const bool regular = S_ISREG(st.st_mode);
  record->seekable = regular || ::lseek(fd.get(), 0, SEEK_CUR) >= 0;
  record->buffer_writes = regular;
  record->backed_end = st.st_size;
  record->size_limit = size_limit();
  record->regular = regular;
  record->full_access = mode == FileMode::Binary && record->read_refused == kNoRefusal &&
                        record->write_refused == kNoRefusal;
  if (plain) record->entry = opened;

  // Other open files on this inode send out their pending bytes first, so that an emptying
  // cannot be undone by them later; after an emptying their windows are stale.
  // The file's size on disk then includes what they sent.
  std::int64_t disk_size = st.st_size;
  for (auto& other : g_files) {
    if (!other || !same_inode(*other, *record)) continue;
    flush_or_fail(*other, where);
    disk_size = std::max(disk_size, other->disk_end);
  }
  // A parked file on this inode is done with once its bytes are out: this opening becomes the
  // file's only one (and can be parked in its turn).
  if (g_files[kParked] && same_inode(*g_files[kParked], *record)) unpark(where);
  if (mode == FileMode::Output && regular && disk_size > 0 && sys_truncate(fd.get(), 0) != 0) {
    fail_run(failure_for(errno, Doing::Write), where);
  }
  record->disk_end = mode == FileMode::Output ? 0 : disk_size;
  record->size_epoch = epoch_at_open;
  if (plain && !(mode == FileMode::Output && disk_size > 0)) {
    record->as_opened = {true, st.st_mtim, st.st_ctim, static_cast<std::int64_t>(st.st_size)};
  }
  for (auto& other : g_files) {
    if (!other || !same_inode(*other, *record)) continue;
    ++record->sharers;
    ++other->sharers;
    if (mode == FileMode::Output) {
      other->win_length = 0;
      other->backed_end = 0;
      other->disk_end = 0;
    }
  }
  record->fd = std::move(fd);
  g_files[static_cast<std::size_t>(number)] = std::move(record);
  g_highest_number = std::max(g_highest_number, static_cast<std::size_t>(number));
}

void file_close(int number, Site where) {
  if (number < 1 || number > kMaxFileNumber || !g_files[static_cast<std::size_t>(number)]) return;
  OpenFile& f = *g_files[static_cast<std::size_t>(number)];
  if (parkable(f)) {
    // Kept open with its pending bytes, in place of the one parked before.
    unpark(where);
    watch_directory();
    f.parked_epoch = directory_epoch();
    f.number = 0;
    g_files[kParked] = std::move(g_files[static_cast<std::size_t>(number)]);
    return;
  }
  int err = flush_pending(f);
  const int close_err = release(f);
  if (err == 0) err = close_err;
  if (err != 0) fail_run(failure_for(err, Doing::Write), where);
}

void file_close_all(Site where) {
  int first_err = 0;
  for (auto& slot : g_files) {
    if (!slot) continue;
    int err = flush_pending(*slot);
    const int close_err = release(*slot);
    if (err == 0) err = close_err;
    if (first_err == 0) first_err = err;
  }
  g_scans.clear();
  g_lookups.clear();
  g_parsed.clear();
  g_highest_number = 0;
  g_cwd_known = false;
  g_size_limit_known = false;
  stop_watching();
  if (first_err != 0) fail_run(failure_for(first_err, Doing::Write), where);
}

void file_send_all(Site where) {
  for (auto& slot : g_files) {
    if (slot) flush_or_fail(*slot, where);
  }
}

void file_read_text(int number, Text& text, Site where) {
  OpenFile& f = open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (text.empty()) return;
  if (f.read_refused != kNoRefusal) fail_run(f.read_refused, where);
  meet_sharers(f, false, where);
  const std::size_t n = text.size();
  // The common read: bytes that the window holds whole.
  if (f.position >= f.win_start && f.position - f.win_start + static_cast<std::int64_t>(n) <=
                                       static_cast<std::int64_t>(f.win_length)) {
    std::memcpy(text.data(), f.window.get() + (f.position - f.win_start), n);
    f.position += static_cast<std::int64_t>(n);
    f.at_end = false;
    return;
  }
  const std::size_t got = read_bytes(f, text.data(), n, where);
  f.position += static_cast<std::int64_t>(got);
  f.at_end = got < n;
  if (got < n) std::memset(text.data() + got, 0, n - got);
}

std::string_view file_read_view(int number, std::size_t limit, Site where) {
  OpenFile& f = open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (limit == 0) return {};
  if (f.read_refused != kNoRefusal) fail_run(f.read_refused, where);
  meet_sharers(f, false, where);
  if (!f.in_window(f.position) && !fill_window(f, f.position, where)) return {};
  const auto offset = static_cast<std::size_t>(f.position - f.win_start);
  const std::size_t count = std::min(limit, f.win_length - offset);
  f.position += static_cast<std::int64_t>(count);
  f.at_end = false;
  return {reinterpret_cast<const char*>(f.window.get()) + offset, count};
}

void file_write_text(int number, const Text& text, Site where) {
  OpenFile& f = open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (text.empty()) return;
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  meet_sharers(f, true, where);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  if (!write_into_window(f, data, text.size())) write_bytes(f, data, text.size(), where);
  f.position += static_cast<std::int64_t>(text.size());
  f.at_end = false;
}

std::size_t file_write_part(int number, std::string_view bytes, Site where) {
  OpenFile& f = open_file(number, where);
  if (f.mode != FileMode::Binary) fail_run(FailureCode::BadFileMode, where);
  if (bytes.empty()) return 0;
  if (f.write_refused != kNoRefusal) fail_run(f.write_refused, where);
  meet_sharers(f, true, where);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // A full medium takes only `done` bytes: they stay written and count, and the failure is left
  // to the next write.
  std::size_t done = bytes.size();
  if (!write_into_window(f, data, bytes.size())) write_bytes(f, data, bytes.size(), where, &done);
  f.position += static_cast<std::int64_t>(done);
  f.at_end = false;
  return done;
}

void file_read_line(int number, Text& line, Site where) {
  OpenFile& f = open_file(number, where);
  if (f.mode != FileMode::Input) fail_run(FailureCode::BadFileMode, where);
  if (input_at_end(f, where)) fail_run(FailureCode::InputPastEndOfFile, where);
  line.clear();
  int previous = -1;
  try {
    for (;;) {
      if (!f.in_window(f.position) && !fill_window(f, f.position, where)) {
        f.at_end = true;
        break;
      }
      // The bytes up to the next one that ends or changes the line join it at once.
      const auto offset = static_cast<std::size_t>(f.position - f.win_start);
      const unsigned char* bytes = f.window.get();
      const std::size_t stop = find_line_byte(bytes, offset, f.win_length);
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
        if (peek(f, where) == 10) ++f.position;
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

Text file_read_line(int number, Site where) {
  Text line;
  file_read_line(number, line, where);
  return line;
}

bool file_at_end(int number, Site where) {
  OpenFile& f = open_file(number, where);
  switch (f.mode) {
    case FileMode::Output:
      fail_run(FailureCode::BadFileMode, where);
    case FileMode::Binary:
      return f.at_end;
    case FileMode::Input:
      break;
  }
  return input_at_end(f, where);
}

std::int64_t file_length(int number, Site where) {
  OpenFile& f = open_file(number, where);
  meet_sharers(f, false, where);
  // A file of the watched directory keeps the size last read while nothing has changed there.
  std::int64_t length = f.disk_end;
  const bool watched = !f.entry.empty();
  const std::uint64_t epoch = watched ? directory_epoch() : 0;
  if (!watched || f.size_epoch != epoch) {
    struct stat st {};
    if (sys_stat_fd(f.fd.get(), st) != 0) fail_run(failure_for(errno, Doing::Read), where);
    length = st.st_size;
    f.disk_end = st.st_size;
    f.size_epoch = epoch;
  }
  if (f.dirty()) {
    length = std::max(length, f.win_start + static_cast<std::int64_t>(f.dirty_to));
  }
  return length;
}

std::int64_t file_position(int number, Site where) {
  return open_file(number, where).position + 1;
}

void file_seek(int number, std::int64_t position, Site where) {
  OpenFile& f = open_file(number, where);
  if (position < 1) fail_run(FailureCode::BadRecordNumber, where);
  f.position = position - 1;
  f.at_end = false;
}

}  // namespace msgsift
