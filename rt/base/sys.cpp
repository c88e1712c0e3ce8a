#include "rt/base/sys.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "rt/base/signals.h"

namespace msgsift::sys {
namespace {

// Runs call until a signal no longer interrupts it.
template <typename Call>
auto retried(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// The wait of the redirected standard output, which only this program's own output fills.
void wait_writable(int fd) {
  pollfd out{fd, POLLOUT, 0};
  sys::poll(&out, 1, -1);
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
    const ssize_t n = offset < 0 ? ::write(fd, data + done, size - done)
                                 : ::pwrite(fd, data + done, size - done,
                                            offset + static_cast<std::int64_t>(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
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
    const ssize_t n = ::writev(fd, pieces + next, batch);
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
      wait_writable(fd);
    } else {
      if (n == 0) errno = ENOSPC;
      return false;
    }
  }
  return true;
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

}  // namespace msgsift::sys
