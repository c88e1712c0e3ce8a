// The system calls the program makes, each retried when a signal interrupted it and otherwise
// reporting as the call itself does (-1 or false, with errno). Short writes are carried on here,
// once, for every caller.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace msgsift::sys {

// openat(2) with O_CLOEXEC and O_NOCTTY added; new files get `mode` (0666 unless given) less the
// umask.
int open_at(int dir, const char* path, int flags, mode_t mode = 0666);
// The text of the symbolic link `entry` of `dir`, as it is written; empty when it cannot be read
// whole.
std::string link_text(int dir, const std::string& entry);
// close(2), not retried: Linux releases the descriptor even when it reports EINTR. 0 or errno.
int close(int fd);

ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t pread(int fd, void* buffer, std::size_t size, std::int64_t offset);
ssize_t pwrite(int fd, const void* buffer, std::size_t size, std::int64_t offset);

// Writes every byte, waiting while the descriptor is full: in the kernel for a blocking one (a
// standard output that is a pipe, a FIFO or a terminal nobody reads), in wait_ready for a
// non-blocking one. False when the descriptor refuses (errno tells why; a write that takes nothing
// counts as ENOSPC), with `written`, when given, set to the bytes that went. `offset` below 0: at
// the descriptor's own position.
//
// A terminating signal ends every such wait. While the run works it ends the run there
// (signals::check_stop throws), once the bytes the descriptor took at once have gone. Once the
// run is ending after one, nothing waits any more: what the descriptor takes at once goes, and
// the rest is refused with EAGAIN. Writes that never wait (a regular file) are not cut short by a
// signal: their bytes all go, as the files' contract needs.
bool write_all(int fd, const void* bytes, std::size_t size, std::int64_t offset = -1,
               std::size_t* written = nullptr);
inline bool write_all(int fd, std::string_view bytes) {
  return write_all(fd, bytes.data(), bytes.size());
}
// The same for a list of pieces; the list is used up as it goes, so that after a refusal, or a
// terminating signal that ended the run, it holds what did not go.
bool writev_all(int fd, iovec* pieces, std::size_t count);

// The descriptor through which a run writes what goes to `fd` (its standard output), made so that
// no write of it ever waits inside write(2): a write(2) that blocks may begin just after a
// terminating signal was noted, and would then wait with nothing left to end it. Where a write
// can wait (a pipe, a FIFO, a terminal, a device other than the memory devices such as
// /dev/null), this is a description of the same file of its own, opened non-blocking through
// /proc, so that every wait for room is a wait_ready, which such a signal always ends; the flags
// of `fd` itself are shared with every other process that holds it, and stay as they are. For a
// regular file, a memory device, a socket, or where /proc gives no description, it is `fd`.
class WriteDescriptor {
 public:
  explicit WriteDescriptor(int fd);
  ~WriteDescriptor();
  WriteDescriptor(const WriteDescriptor&) = delete;
  WriteDescriptor& operator=(const WriteDescriptor&) = delete;
  int get() const { return own_ >= 0 ? own_ : fd_; }

 private:
  int fd_;
  int own_ = -1;
};

int fstat(int fd, struct stat& st);
// Reserves disk space without changing the file's size (fallocate, FALLOC_FL_KEEP_SIZE).
int reserve(int fd, std::int64_t offset, std::int64_t length);
int truncate(int fd, std::int64_t length);
// flock(2): `how` is LOCK_SH or LOCK_EX, with LOCK_NB so that it never waits.
int lock(int fd, int how);

// poll(2); a signal ends the wait early as a time-out does (0), so that the caller looks at what
// the signal asked for. A negative timeout waits without limit.
int poll(pollfd* fds, nfds_t count, int timeout_ms);

// The wait of every read or write that may block (a FIFO, a terminal, a slow device): until fd is
// ready for `events` or reports a hang-up or an error, whose poll(2) events it returns. It wakes
// for every noted signal as well: a terminating signal ends the run there (signals::check_stop),
// unless the run is already ending; any other (a terminal's notice), or a stop while ending,
// ends the wait with 0, so that the caller can let the console take the notice and wait again.
// Once the run is ending after a terminating signal it does not wait at all (0 at once). 0 too
// once `timeout_ms` has passed (negative: no limit); with fd below 0 it waits for the time or a
// signal alone.
short wait_ready(int fd, short events, int timeout_ms = -1);

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (0 for reading, 1 and 2 for
// writing), so that no file or pipe the program makes later takes a standard number. Called
// first thing, before anything else is opened.
void fill_standard_descriptors();

bool get_mode(int fd, termios& mode);
bool set_mode(int fd, const termios& mode);

}  // namespace msgsift::sys
