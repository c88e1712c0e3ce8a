#include "rt/base/sys.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "rt/base/signals.h"

namespace msgsift::sys {
namespace {

// Runs call until a signal no longer interrupts it.
template <typename Call>
auto retried(Call call) {
  for (;;) {
    const auto result = call();
    // Only a negative result consults errno, since a call that succeeds may leave an old EINTR
    // there.
    if (result >= 0 || errno != EINTR) return result;
  }
}

// A description of fd's own file for writing, opened non-blocking through /proc, so that fd's
// flags (shared with every process that holds it) stay as they are; -1 when there is none.
int reopened_nonblocking(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return open_at(AT_FDCWD, path, O_WRONLY | O_NONBLOCK);
}

// Writes what fd takes at once, never waiting, and without touching fd's own flags: a standard
// descriptor shares them with every other process that holds it, so O_NONBLOCK set there would
// change their writes too. A regular file or a block device takes its bytes as it is (it never
// waits for a reader), a socket is asked with MSG_DONTWAIT, and anything else (a pipe, a FIFO, a
// terminal, another device) is written through a description of its own, opened non-blocking
// through /proc. -1 with EAGAIN when nothing can go now, also when no such description can be had
// (a FIFO whose reader is gone, no /proc).
ssize_t write_now(int fd, const iovec* pieces, int count, std::int64_t offset) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    return retried([&] {
      return offset < 0 ? ::writev(fd, pieces, count) : ::pwritev(fd, pieces, count, offset);
    });
  }
  if (S_ISSOCK(st.st_mode)) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<std::size_t>(count);
    return retried([&] { return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
  }
  const int own = reopened_nonblocking(fd);
  if (own < 0) {
    errno = EAGAIN;
    return -1;
  }
  const ssize_t n = retried([&] { return ::writev(own, pieces, count); });
  const int err = errno;
  sys::close(own);
  errno = err;
  return n;
}

// A write came back without its bytes, or with part of them, or the descriptor would wait: what a
// terminating signal noted by now asks. While the run works the run ends here (check_stop
// throws); true once the run is ending after one, when nothing more may wait.
bool stopped() {
  if (signals::stop_signal() == 0) return false;
  signals::check_stop();
  return true;
}

}  // namespace

int open_at(int dir, const char* path, int flags, mode_t mode) {
  return retried([&] { return ::openat(dir, path, flags | O_CLOEXEC | O_NOCTTY, mode); });
}

int close(int fd) {
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

ssize_t read(int fd, void* buffer, std::size_t size) {
  return retried([&] { return ::read(fd, buffer, size); });
}

ssize_t pread(int fd, void* buffer, std::size_t size, std::int64_t offset) {
  return retried([&] { return ::pread(fd, buffer, size, offset); });
}

ssize_t pwrite(int fd, const void* buffer, std::size_t size, std::int64_t offset) {
  return retried([&] { return ::pwrite(fd, buffer, size, offset); });
}

bool write_all(int fd, const void* bytes, std::size_t size, std::int64_t offset,
               std::size_t* written) {
  const auto* data = static_cast<const char*>(bytes);
  std::size_t done = 0;
  bool ok = true;
  while (done < size) {
    // Once a terminating signal has come, no write waits: the handlers have no SA_RESTART, so a
    // write that waited when it came has returned, and one that had not begun yet would wait with
    // nothing left to end it.
    const bool stopping = signals::stop_signal() != 0;
    const std::int64_t at = offset < 0 ? -1 : offset + static_cast<std::int64_t>(done);
    iovec rest{const_cast<char*>(data + done), size - done};
    const ssize_t n = stopping ? write_now(fd, &rest, 1, at)
                      : at < 0 ? ::write(fd, rest.iov_base, rest.iov_len)
                               : ::pwrite(fd, rest.iov_base, rest.iov_len, at);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;  // the next round sees a terminating signal that came
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stopped()) {
        errno = EAGAIN;
        ok = false;
        break;
      }
      // A FIFO or device opened non-blocking: a terminating signal ends this wait.
      wait_ready(fd, POLLOUT);
    } else {
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
  }
  if (written != nullptr) *written = done;
  return ok;
}

bool writev_all(int fd, iovec* pieces, std::size_t count) {
  std::size_t next = 0;
  while (next < count) {
    const int batch = static_cast<int>(std::min<std::size_t>(count - next, IOV_MAX));
    // As in write_all: once a terminating signal has come, no write waits.
    const bool stopping = signals::stop_signal() != 0;
    const ssize_t n =
        stopping ? write_now(fd, pieces + next, batch, -1) : ::writev(fd, pieces + next, batch);
    if (n > 0) {
      // Past the pieces written whole, into the one written in part.
      auto done = static_cast<std::size_t>(n);
      while (next < count && done >= pieces[next].iov_len) done -= pieces[next++].iov_len;
      if (next < count) {
        pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + done;
        pieces[next].iov_len -= done;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stopped()) {
        errno = EAGAIN;
        return false;
      }
      wait_ready(fd, POLLOUT);
    } else {
      if (n == 0) errno = ENOSPC;
      return false;
    }
  }
  return true;
}

WriteDescriptor::WriteDescriptor(int fd) : fd_(fd) {
  struct stat st {};
  if (sys::fstat(fd, st) != 0) return;
  constexpr unsigned kMemoryDevices = 1;  // /dev/null, /dev/zero, /dev/full and their kind
  const bool may_wait =
      S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && major(st.st_rdev) != kMemoryDevices);
  if (!may_wait) return;
  own_ = reopened_nonblocking(fd);
}

WriteDescriptor::~WriteDescriptor() {
  if (own_ >= 0) sys::close(own_);
}

int fstat(int fd, struct stat& st) {
  return retried([&] { return ::fstatat(fd, "", &st, AT_EMPTY_PATH); });
}

int reserve(int fd, std::int64_t offset, std::int64_t length) {
  return retried([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length); });
}

int truncate(int fd, std::int64_t length) {
  return retried([&] { return ::ftruncate(fd, length); });
}

int lock(int fd, int how) {
  return retried([&] { return ::flock(fd, how); });
}

int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  const int ready = ::poll(fds, count, timeout_ms);
  return ready < 0 && errno == EINTR ? 0 : ready;
}

short wait_ready(int fd, short events, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (signals::ending() && signals::stop_signal() != 0) return 0;
    int left = -1;
    if (timeout_ms >= 0) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      left = static_cast<int>(std::clamp<decltype(rest)>(rest, 0, timeout_ms));
    }
    pollfd fds[2] = {{fd, events, 0}, {signals::wake_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, left);
    if (ready < 0 && errno != EINTR) return POLLERR;  // nothing to wait with: never a busy loop
    signals::check_stop();
    if (fds[0].revents != 0) return fds[0].revents;
    if (fds[1].revents != 0) {
      signals::drain_wake();
      return 0;
    }
    if (left == 0) return 0;
  }
}

void fill_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is this one, since the ones below it are open by now.
    const int got = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // The numbers differ if a lower descriptor could not be opened earlier: with 0 still closed,
    // the open meant for 1 may return 0, and is moved.
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

bool get_mode(int fd, termios& mode) {
  return retried([&] { return ::tcgetattr(fd, &mode); }) == 0;
}

bool set_mode(int fd, const termios& mode) {
  return retried([&] { return ::tcsetattr(fd, TCSANOW, &mode); }) == 0;
}

std::string link_text(int dir, const std::string& entry) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, entry.c_str(), text.data(), text.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return {};
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace msgsift::sys
