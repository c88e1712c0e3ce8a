// The two ends of the run and the frame that carries out the end steps.
#include "rt/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <new>
#include <optional>

#include "rt/console.h"
#include "rt/files.h"

namespace msgsift {
namespace {

// What fail_run, end_run and a terminating signal throw: it unwinds to run_session and is caught
// nowhere else.
struct RunEnding {
  bool failed = false;
  int code = 0;
  Site where;
  int signal = 0;
};

struct FailureText {
  int code;
  std::string_view message;
};

constexpr std::array kFailureMessages{
    FailureText{5, "Illegal function call"},
    FailureText{6, "Overflow"},
    FailureText{7, "Out of memory"},
    FailureText{13, "Type mismatch"},
    FailureText{14, "Out of string space"},
    FailureText{25, "Device fault"},
    FailureText{52, "Bad file name or number"},
    FailureText{53, "File not found"},
    FailureText{54, "Bad file mode"},
    FailureText{55, "File already open"},
    FailureText{57, "Device I/O error"},
    FailureText{61, "Disk full"},
    FailureText{62, "Input past end of file"},
    FailureText{63, "Bad record number"},
    FailureText{64, "Bad file name"},
    FailureText{67, "Too many files"},
    FailureText{68, "Device unavailable"},
    FailureText{70, "Permission denied"},
    FailureText{71, "Disk not ready"},
    FailureText{72, "Disk-media error"},
    FailureText{75, "Path/File access error"},
    FailureText{76, "Path not found"},
};

// The run's own state: whether a failure is in progress, and the terminating signal, if any.
bool failure_in_progress = false;
volatile sig_atomic_t pending_signal = 0;
std::array<int, 2> signal_pipe{-1, -1};

// SIGTERM and SIGHUP: note the signal and wake any poll(2) that includes the pipe. Nothing else
// is safe to do here; the run notices the flag at its next console operation or key wait.
extern "C" void on_terminating_signal(int signal_number) {
  pending_signal = signal_number;
  if (signal_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(signal_pipe[1], &byte, 1);
  }
}

void open_signal_pipe() {
  if (signal_pipe[0] >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) signal_pipe = {fds[0], fds[1]};
}

// The signal dispositions of one run, put back when run_session returns (tests run many runs in
// one process).
class SignalSetup {
 public:
  SignalSetup() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Interrupt keys do nothing for the whole run, a standard output that has gone away (a
    // closed pipe) only drops what is written to it, and a write past the file-size limit fails
    // as a full disk does instead of killing the run.
    for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ}) sigaction(s, &ignore, &saved_[index(s)]);
    struct sigaction note {};
    note.sa_handler = on_terminating_signal;
    sigemptyset(&note.sa_mask);
    note.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR so the flag is seen
    for (int s : {SIGTERM, SIGHUP}) sigaction(s, &note, &saved_[index(s)]);
  }
  ~SignalSetup() {
    for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ, SIGTERM, SIGHUP}) {
      sigaction(s, &saved_[index(s)], nullptr);
    }
  }
  SignalSetup(const SignalSetup&) = delete;
  SignalSetup& operator=(const SignalSetup&) = delete;

 private:
  static int index(int s) {
    switch (s) {
      case SIGINT:
        return 0;
      case SIGQUIT:
        return 1;
      case SIGPIPE:
        return 2;
      case SIGXFSZ:
        return 3;
      case SIGTERM:
        return 4;
      default:
        return 5;
    }
  }
  std::array<struct sigaction, 6> saved_{};
};

void drain_signal_pipe() {
  char bytes[64];
  while (signal_pipe[0] >= 0 && read(signal_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

// FNV-1a over the file's base name: stable across builds and checkouts, unlike an address.
std::uint16_t file_code(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : path) hash = (hash ^ c) * 16777619u;
  return static_cast<std::uint16_t>(hash ^ (hash >> 16));
}

// End steps 1 to 3 after the body has ended; returns the exit code.
int finish_run(std::optional<RunEnding> ending) {
  bool failed = ending && ending->failed;
  const int signal_number = ending ? ending->signal : 0;
  failure_in_progress = failed;
  if (failed) console_write_plain(failure_report(ending->code, ending->where));

  // A buffered write that fails while the files are closed is lost data: a normal end reports it
  // like any failure. A failure while already ending changes nothing (the code stays 255).
  try {
    file_close_all();
  } catch (const RunEnding& late) {
    if (!failed && signal_number == 0 && late.failed) {
      failed = failure_in_progress = true;
      console_write_plain(failure_report(late.code, late.where));
    }
    try {
      file_close_all();
    } catch (const RunEnding&) {
    }
  }
  console_give_back();
  if (failed && signal_number == 0) console_end_prompt();
  return failed ? kExitFailure : kExitNormal;
}

}  // namespace

std::string_view failure_message(int code) {
  for (const FailureText& entry : kFailureMessages) {
    if (entry.code == code) return entry.message;
  }
  return "Unprintable error";
}

std::string failure_location(const Site& where) {
  char text[10];
  std::snprintf(text, sizeof text, "%04X:%04X", file_code(where.file_name()),
                static_cast<unsigned>(where.line() & 0xFFFFu));
  return text;
}

std::string failure_report(int code, const Site& where) {
  std::string report = "\r\n";
  report += failure_message(code);
  report += " in ";
  report += "module ";
  report += kModuleName;
  report += " at address ";
  report += failure_location(where);
  report += "\r\n";
  return report;
}

void fail_run(FailureCode code, Site where) {
  fail_run_code(static_cast<int>(code), where);
}

void fail_run_code(int code, Site where) {
  throw RunEnding{true, code, where, 0};
}

void end_run() {
  throw RunEnding{};
}

bool run_failure_in_progress() {
  return failure_in_progress;
}

void run_check_signals() {
  if (pending_signal != 0) throw RunEnding{false, 0, Site::current(), pending_signal};
}

int run_signal_fd() {
  return signal_pipe[0];
}

int run_session(const std::function<void()>& body, const SessionOptions& options) {
  failure_in_progress = false;
  pending_signal = 0;
  open_signal_pipe();
  drain_signal_pipe();
  SignalSetup signals;

  std::optional<RunEnding> ending;
  try {
    ConsoleSetup setup;
    setup.captured_output = options.captured_output;
    setup.scripted_keys = options.scripted_keys;
    setup.model_output = options.model_output;
    console_begin(setup);
    body();
    end_run();  // the end of the main program behaves as end_run
  } catch (const RunEnding& e) {
    ending = e;
  } catch (const std::bad_alloc&) {
    ending = RunEnding{true, static_cast<int>(FailureCode::OutOfStringSpace), Site::current(), 0};
  }
  const int exit_code = finish_run(ending);
  if (ending && ending->signal != 0) {
    // Die by the signal that ended the run, so the caller sees it, now that the files are closed
    // and the terminal is given back.
    signal(ending->signal, SIG_DFL);
    raise(ending->signal);
  }
  return exit_code;
}

}  // namespace msgsift
