// The floor of a conversion or a selection: the least work any program doing msgsift's job must
// do. It reads the input once, front to back, in windows of the size msgsift's numbered files
// use; empties the output file the way msgsift empties its message file (the file is kept: it is
// opened without truncation and cut to 0 bytes in place when it holds any, never removed or made
// anew); then writes as many bytes to the output file, at their positions, and to standard output
// as msgsift writes to its message file and its screen. The bytes written are those of the window;
// no byte is looked at.
//
//   floor INPUT OUTPUT OUTPUT_BYTES SCREEN_BYTES
//
// Every byte owed goes out in pieces of a whole window, the last piece of each output excepted:
// no write is smaller than a read, so no ratio against the floor gains from a floor that makes
// more system calls than it must. The reads and the writes alternate as msgsift's do: each read
// owes each output a window's worth of its bytes, a window goes out whenever a whole one is owed,
// and what is owed beyond the input's length (a message file's headers and fill, the screen's
// text) goes out after the last read, a window at a time. Exits 0, or 1 with a line on standard
// error when a read or a write fails.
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

// One output: the bytes still to be written and those of them already owed by the reads so far.
struct Sink {
  int fd;
  std::int64_t left;
  std::int64_t* at;  // the file position for pwrite, or none for a stream
  std::int64_t owed = 0;

  // A read of `n` bytes owes this output as many more of its bytes; whole windows go out.
  void owe(const char* window, std::size_t n) {
    owed = std::min<std::int64_t>(left, owed + static_cast<std::int64_t>(n));
    while (owed >= static_cast<std::int64_t>(kWindow)) put(window, kWindow);
  }
  // After the last read: everything left, a window at a time.
  void finish(const char* window) {
    while (left > 0) put(window, static_cast<std::size_t>(std::min<std::int64_t>(left, kWindow)));
  }

 private:
  void put(const char* window, std::size_t size) {
    write_all(fd, window, size, at);
    left -= static_cast<std::int64_t>(size);
    owed = std::max<std::int64_t>(0, owed - static_cast<std::int64_t>(size));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: floor INPUT OUTPUT OUTPUT_BYTES SCREEN_BYTES\n");
    return 2;
  }
  const std::int64_t output_bytes = count_argument(argv[3]);
  const std::int64_t screen_bytes = count_argument(argv[4]);

  const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(argv[1]);
  const int out = ::open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) fail(argv[2]);
  struct stat st {};
  if (::fstat(out, &st) != 0) fail("fstat");
  if (st.st_size > 0 && ::ftruncate(out, 0) != 0) fail("ftruncate");

  // Not cleared: no byte is looked at, and past the input's end the window goes out as it is.
  const auto window = std::make_unique_for_overwrite<char[]>(kWindow);
  std::int64_t read_at = 0;
  std::int64_t write_at = 0;
  Sink output{out, output_bytes, &write_at};
  Sink screen{STDOUT_FILENO, screen_bytes, nullptr};
  for (;;) {
    const ssize_t n = ::pread(in, window.get(), kWindow, read_at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    if (n == 0) break;
    read_at += n;
    output.owe(window.get(), static_cast<std::size_t>(n));
    screen.owe(window.get(), static_cast<std::size_t>(n));
  }
  output.finish(window.get());
  screen.finish(window.get());
  if (::close(out) != 0) fail("close");
  return 0;
}
