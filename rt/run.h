// The two ends of the run, and the frame that carries out the end steps.
//
// fail_run and end_run never return: they unwind to run_session, which alone carries out the end
// steps (close every numbered file, give back the console, and after a failure at the console the
// end prompt) and hands back the exit code. Nothing else in the program catches them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rt/text.h"

namespace msgsift {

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

// Ends the run with the failure report and exit code 255. Does not return.
[[noreturn]] void fail_run(FailureCode code, Site where = Site::current());
[[noreturn]] void fail_run_code(int code, Site where = Site::current());
// Ends the run normally with exit code 0. Does not return.
[[noreturn]] void end_run();

// How one run meets the outside world. The defaults are those of the real program: standard
// input and output, a terminal when they are one.
struct SessionOptions {
  // When set, console output goes here as the redirected byte stream and keys come from
  // `scripted_keys`, as with redirected standard input and output. For in-process tests.
  std::string* captured_output = nullptr;
  std::string scripted_keys;
  // When set, written texts go to the screen model alone and keys are `scripted_keys`; the
  // model can be read with console_screen() after the run. For in-process screen tests.
  bool model_output = false;
};

// Runs `body` as the whole run: the start state, then body, then the end steps. A body that
// returns behaves as end_run. Returns the exit code (0 or 255). Program-wide state (open files,
// console) starts fresh at every call.
int run_session(const std::function<void()>& body, const SessionOptions& options = {});

// True while a failure is in progress (set by fail_run, for the end steps).
bool run_failure_in_progress();

// SIGTERM and SIGHUP only set a flag; the run notices it here (the console and the key wait call
// it) and unwinds to run_session, which closes every file, gives back the terminal, prints no
// report and then dies by the same signal. Returns at once when no such signal has arrived.
void run_check_signals();
// The file descriptor that becomes readable when SIGTERM or SIGHUP arrives, so a wait with
// poll(2) can include it; -1 before the run has started.
int run_signal_fd();

}  // namespace msgsift
