// How a run ends: the failure codes and their messages, the failure report, and fail_run and
// end_run, which never return.
//
// Both throw a RunEnding. It unwinds to the session (rt/session), which alone carries out the
// end steps; nothing else in the program catches it. A terminating signal (rt/base/signals.h)
// ends the run the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace msgsift {

// A place in the program that called an operation, filled in by default arguments at the call
// site. (The builtins work with every compiler the project uses, unlike <source_location>.)
class Site {
 public:
  constexpr Site() = default;
  static constexpr Site current(const char* file = __builtin_FILE(),
                                unsigned line = __builtin_LINE()) {
    return Site(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr Site(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_ = "";
  unsigned line_ = 0;
};

// The failures the run-time raises. Any other code has no message of its own.
enum class FailureCode : std::uint8_t {
  IllegalFunctionCall = 5,
  Overflow = 6,
  OutOfMemory = 7,
  TypeMismatch = 13,
  OutOfStringSpace = 14,
  DeviceFault = 25,
  BadFileNameOrNumber = 52,
  FileNotFound = 53,
  BadFileMode = 54,
  FileAlreadyOpen = 55,
  DeviceIoError = 57,
  DiskFull = 61,
  InputPastEndOfFile = 62,
  BadRecordNumber = 63,
  BadFileName = 64,
  TooManyFiles = 67,
  DeviceUnavailable = 68,
  PermissionDenied = 70,
  DiskNotReady = 71,
  DiskMediaError = 72,
  PathFileAccessError = 75,
  PathNotFound = 76,
};

inline constexpr std::string_view kModuleName = "MSGSIFT ";
inline constexpr int kExitNormal = 0;
inline constexpr int kExitFailure = 255;

// The message of a failure code; "Unprintable error" for a code that has none.
std::string_view failure_message(int code);

// The four-hex-digit ":" four-hex-digit location printed in a failure report: a stable code of
// the calling place (the same call site always gives the same text).
std::string failure_location(const Site& where);

// The whole report line: CR LF, message, " in module MSGSIFT  at address ", location, CR LF.
std::string failure_report(int code, const Site& where);

// What ends a run, thrown by fail_run, end_run and a terminating signal.
struct RunEnding {
  bool failed = false;  // fail_run: the report and exit code 255 follow
  int code = 0;         // the failure code
  Site where;           // the place that called the failing operation
  int signal = 0;       // a terminating signal: no report, and the process dies by it
  // What the report's code cannot say (which file, and why), for one line on standard error
  // once the run has ended; empty for most failures.
  std::string note;
  // The standard streams that the end of the run must leave as they are, one bit a descriptor
  // (1 << 1 standard output, 1 << 2 standard error): streams found to be a file of the run,
  // which the report or the note written there would change. Neither goes to such a stream.
  unsigned spared_streams = 0;
};

// Ends the run with the failure report and exit code 255. Does not return.
[[noreturn]] void fail_run(FailureCode code, Site where = Site::current());
[[noreturn]] void fail_run_code(int code, Site where = Site::current());
// The same, with a note that explains the failure to the user on standard error after the run:
// a whole line, without the program's name in front or a line end behind.
[[noreturn]] void fail_run(FailureCode code, std::string note, Site where = Site::current());
// The same, leaving the standard streams of `spared_streams` (RunEnding) as they are.
[[noreturn]] void fail_run_sparing(FailureCode code, std::string note, unsigned spared_streams,
                                   Site where = Site::current());
// Ends the run normally with exit code 0. Does not return.
[[noreturn]] void end_run();

}  // namespace msgsift
