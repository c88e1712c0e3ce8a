// One run of the program, from the start state to the end steps.
//
// run_session makes the run's state afresh (its numbered files, its console with the screen and
// the terminal, its signal dispositions), runs the body on it, and then carries out the end
// steps: close every numbered file, give back the console, and after a failure at the console
// the end prompt. A body that returns behaves as end_run; a terminating signal ends the run with
// no report, and the process then dies by that signal, as it does when the signal comes while
// the run is ending (the end steps are carried out whole all the same; the end prompt is cut
// short or left out).
#pragma once

#include <functional>
#include <string>

#include "rt/base/failure.h"
#include "rt/console/console.h"
#include "rt/console/screen.h"
#include "rt/files/files.h"

namespace msgsift {

struct Session;

// How one run meets the outside world. The defaults are those of the real program: standard
// input and output, a terminal when they are one.
struct SessionOptions {
  // The console as the run takes it over: standard input and output by default; a captured byte
  // stream or the screen model alone, with scripted keys, for in-process tests. The run sets
  // what the console does before the program stops; the scripted keys are read when the run
  // starts, so they need to last only until then.
  ConsoleSetup console;
  // When set, the screen model is copied here after the end steps. For in-process tests.
  ScreenModel* final_screen = nullptr;
  // When set, what the program says on standard error outside the run (the closing summary, a
  // refused option) goes here instead. For in-process tests.
  std::string* captured_errors = nullptr;
  // When set, runs once the body has ended (returned, or ended by end_run or a failure; not by a
  // terminating signal), before the end steps, with the run's files still open: for a last look
  // at them, which must not fail.
  std::function<void(Session&)> before_end_steps = {};
};

// The state of one run, made fresh for every run: its numbered files, then its console, which
// takes the console over as it is found.
struct Session {
  explicit Session(const SessionOptions& options);
  Files files;
  Console console;
};

// Runs `body` as the whole run and returns the exit code (0 or 255).
int run_session(const std::function<void(Session&)>& body, const SessionOptions& options = {});
// The same, telling how the body ended: the failure, with its note, or a normal end.
int run_session(const std::function<void(Session&)>& body, const SessionOptions& options,
                RunEnding& how_ended);

}  // namespace msgsift
