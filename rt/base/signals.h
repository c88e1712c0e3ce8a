// Every signal handler of the program, and the one self-pipe through which they wake a wait.
//
// The handlers only note what arrived and write a byte to the pipe; the program acts on the
// notes where it is safe to: a terminating signal (SIGTERM, SIGHUP and every other signal whose
// default action would end the process, see RunSignals) ends the run through check_stop, the
// terminal's notices (resize, continue, stop) are taken by the terminal backend.
// The only code that runs inside a handler is the crash path, which gives the terminal back from
// plain data set aside beforehand, with async-signal-safe calls only.
//
// Every change of a signal's action, and every raise, of the program is made here.
//
// The flags below are the program's only globals: a handler can reach nothing else.
#pragma once

#include <termios.h>

#include <functional>
#include <string_view>

namespace msgsift::signals {

// The dispositions of one run, made by the session when the run starts and put back when it
// ends (tests run many runs in one process). Interrupt keys and SIGQUIT do nothing for the whole
// run, a standard output that has gone away (SIGPIPE) only drops what is written to it, a write
// past the file-size limit (SIGXFSZ) fails as a full disk does, and the terminating signals are
// noted: SIGTERM, SIGHUP, and the others whose default action ends the process (SIGUSR1,
// SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and the real-time
// signals), so that each ends the run in order, the files written and the terminal given back,
// before the process dies by it. A signal that the program was started with ignored stays
// ignored; of those after SIGHUP, one that already has a handler (an in-process run's host, such
// as a fuzzer's timer) keeps it.
class RunSignals {
 public:
  RunSignals();
  ~RunSignals();
  RunSignals(const RunSignals&) = delete;
  RunSignals& operator=(const RunSignals&) = delete;
};

// The descriptor that becomes readable when a noted signal arrives, for poll(2) in every wait;
// -1 outside a run. drain_wake empties it before the flags are looked at.
int wake_fd();
void drain_wake();

// The terminating signal that arrived last in this run, else 0.
int stop_signal();
// Throws the RunEnding of that signal once one has arrived, unless the run is already ending.
void check_stop();
// The end steps have begun: check_stop throws no more.
void begin_ending();
// Whether they have, in this run.
bool ending();

// Ends the process by the signal's default action, as if the program had never handled it: the
// end of a run that a terminating signal ended, once its end steps are done. Returns only if
// that action does not end the process.
void die_by(int signal_number);

// Runs `work` with SIGPIPE and SIGXFSZ ignored, their actions put back after: a write there to a
// pipe that nobody reads fails (EPIPE), and one past the file-size limit fails (EFBIG), rather
// than end the process. For the writes after a run (its closing line, its note), whose own
// dispositions ignore both already, so that the run's exit code stands to its last write.
void with_write_signals_ignored(const std::function<void()>& work);

// --- The terminal backend's signals ---------------------------------------------------------
// Noted only while a terminal is in use, so that a redirected run keeps their default actions:
// SIGWINCH, SIGCONT and SIGTSTP, and the crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS), which give the terminal back before the process dies of them. A
// signal that the program was started with ignored stays ignored.

void watch_terminal();
void unwatch_terminal();

enum class Notice { Resized, Continued, Suspend };
// True once for each arrival of the notice since it was last taken.
bool take(Notice notice);
// Stops the process as SIGTSTP's default action does; returns once it is continued.
void stop_process();

// What the crash path gives back, set aside while the terminal is in use: the modes of up to two
// terminal devices, restored last first, and the bytes that undo the screen settings.
struct KeptMode {
  int fd;
  termios mode;
};
inline constexpr int kMaxKeptModes = 2;
void crash_keep_modes(const KeptMode* modes, int count);  // count 0: no mode to restore
void crash_keep_release(int fd, std::string_view bytes);  // fd -1: the screen is not engaged

}  // namespace msgsift::signals
