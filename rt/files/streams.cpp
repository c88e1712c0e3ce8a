// The openings and the process's own descriptors. See rt/files/streams.h.
#include "rt/files/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>

#include "rt/base/shown.h"
#include "rt/base/sys.h"

namespace msgsift {
namespace {

constexpr int kInput = 0;
constexpr int kOutput = 1;
constexpr int kErrors = 2;

// The terminal that a process's own /dev/tty is: the controlling terminal, whichever it is.
constexpr unsigned kTtyMajor = 5;
constexpr unsigned kTtyMinor = 0;

// The number that `digits` is wholly made of, or -1.
int number_of(std::string_view digits) {
  int number = -1;
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return -1;
  return number;
}

// Whether standard stream `stream` is the file of `st`.
bool stream_is(int stream, const struct stat& st) {
  struct stat s {};
  return sys::fstat(stream, s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino;
}

// Whether the terminal of `st` is one that standard input or output is: the console puts such a
// terminal in raw mode to read its keys and draw on it. /dev/tty is the controlling terminal,
// taken for theirs when either is a terminal.
bool console_terminal(const struct stat& st) {
  bool console_has_one = false;
  for (const int stream : {kInput, kOutput}) {
    struct stat s {};
    if (::isatty(stream) != 1 || sys::fstat(stream, s) != 0) continue;
    console_has_one = true;
    if (S_ISCHR(s.st_mode) && s.st_rdev == st.st_rdev) return true;
  }
  return console_has_one && st.st_rdev == makedev(kTtyMajor, kTtyMinor);
}

// The note for output streams (a bit set) that are the file `name`: which streams, what would go
// into the file through them, and what to do.
std::string output_streams_note(unsigned streams, const std::string& name) {
  const bool output = (streams & (1u << kOutput)) != 0;
  const bool errors = (streams & (1u << kErrors)) != 0;
  if (output && errors) {
    return "standard output and standard error are " + name +
           " itself: the screen and the run's notes would be written into it; redirect them to "
           "other files";
  }
  if (output) {
    return "standard output is " + name +
           " itself: the screen would be written into it; redirect standard output to another "
           "file";
  }
  return "standard error is " + name +
         " itself: the run's notes would be written into it; redirect standard error to another "
         "file";
}

}  // namespace

bool is_null_device(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

int descriptor_named(std::string_view path) {
  if (path == "/dev/stdin") return kInput;
  if (path == "/dev/stdout") return kOutput;
  if (path == "/dev/stderr") return kErrors;
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"), std::string_view(own)}) {
    if (path.starts_with(prefix)) return number_of(path.substr(prefix.size()));
  }
  return -1;
}

int take_descriptor(int number, UniqueFd& fd) {
  const int flags = ::fcntl(number, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return EBADF;
  const int copy = ::fcntl(number, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  fd.reset(copy);
  return 0;
}

void hold_apart(int fd, const struct stat& st, const OpenRules& rules, int named_descriptor,
                std::string_view known_as, Site where) {
  const bool terminal = S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
  if (rules.not_the_console && terminal && console_terminal(st)) {
    fail_run(FailureCode::PathFileAccessError,
             "the capture " + shown(known_as) + " is this terminal: give a file, or pipe it in",
             where);
  }
  if (rules.apart_from == ApartFrom::Nothing) return;
  // Bytes written to these never come back as the file's: /dev/null drops them, a terminal
  // shows them, a socket sends them the other way.
  if (is_null_device(st) || terminal || S_ISSOCK(st.st_mode)) return;
  const std::string name = shown(known_as);
  unsigned outputs = 0;
  for (const int stream : {kOutput, kErrors}) {
    if (stream != named_descriptor && stream_is(stream, st)) outputs |= 1u << stream;
  }
  if (outputs != 0) {
    fail_run_sparing(FailureCode::FileAlreadyOpen, output_streams_note(outputs, name), outputs,
                     where);
  }
  if (rules.apart_from == ApartFrom::AllStreams && named_descriptor != kInput &&
      stream_is(kInput, st)) {
    fail_run(FailureCode::FileAlreadyOpen,
             "standard input is " + name +
                 " itself: keys would be read from it as the run writes it; give the keys from "
                 "another file",
             where);
  }
}

}  // namespace msgsift
