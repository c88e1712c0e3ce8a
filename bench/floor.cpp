// The floor of a conversion or a selection: the least work any program doing msgsift's job must
// do. It reads the input once, front to back, in windows of the size msgsift's numbered files
// use; empties the output file the way msgsift empties its message file (the file is kept: it is
// opened without truncation and cut to 0 bytes in place when it holds any, never removed or made
// anew); then writes as many bytes to the output file, in windows of that size at their
// positions, and to standard output as msgsift writes to its message file and its screen. The
// bytes written are those of the windows read; no byte is looked at.
//
//   floor INPUT OUTPUT OUTPUT_BYTES SCREEN_BYTES
//
// The reads and the writes of the output file alternate as msgsift's do: a window of the output
// goes out whenever it is full, the screen's bytes whenever their window is full, and what is
// left at the end. Exits 0, or 1 with a line on standard error when a read or a write fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kWindow = 256 * 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::int64_t count_argument(const char* text) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    std::fprintf(stderr, "floor: not a byte count: %s\n", text);
    std::exit(2);
  }
  return value;
}

void write_all(int fd, const char* bytes, std::size_t size, std::int64_t* at) {
  while (size > 0) {
    const ssize_t n = at != nullptr ? ::pwrite(fd, bytes, size, *at) : ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    bytes += n;
    size -= static_cast<std::size_t>(n);
    if (at != nullptr) *at += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: floor INPUT OUTPUT OUTPUT_BYTES SCREEN_BYTES\n");
    return 2;
  }
  std::int64_t output_left = count_argument(argv[3]);
  std::int64_t screen_left = count_argument(argv[4]);

  const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(argv[1]);
  const int out = ::open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) fail(argv[2]);
  struct stat st {};
  if (::fstat(out, &st) != 0) fail("fstat");
  if (st.st_size > 0 && ::ftruncate(out, 0) != 0) fail("ftruncate");

  const auto window = std::make_unique<char[]>(kWindow);
  std::int64_t read_at = 0;
  std::int64_t write_at = 0;
  std::size_t held = 0;  // bytes of the window read last
  for (;;) {
    const ssize_t n = ::pread(in, window.get(), kWindow, read_at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    if (n == 0) break;
    read_at += n;
    held = static_cast<std::size_t>(n);
    // The output's and the screen's shares of this window.
    const auto output_piece = static_cast<std::size_t>(std::min<std::int64_t>(output_left, n));
    write_all(out, window.get(), output_piece, &write_at);
    output_left -= static_cast<std::int64_t>(output_piece);
    const auto screen_piece = static_cast<std::size_t>(std::min<std::int64_t>(screen_left, n));
    write_all(STDOUT_FILENO, window.get(), screen_piece, nullptr);
    screen_left -= static_cast<std::int64_t>(screen_piece);
  }
  // Output beyond the input's size (a message file's headers and fill make it larger): the last
  // window's bytes again, a window at a time.
  if (held == 0 && (output_left > 0 || screen_left > 0)) {
    std::memset(window.get(), ' ', kWindow);
    held = kWindow;
  }
  while (output_left > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(output_left, held));
    write_all(out, window.get(), piece, &write_at);
    output_left -= static_cast<std::int64_t>(piece);
  }
  while (screen_left > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(screen_left, held));
    write_all(STDOUT_FILENO, window.get(), piece, nullptr);
    screen_left -= static_cast<std::int64_t>(piece);
  }
  if (::close(out) != 0) fail("close");
  return 0;
}
