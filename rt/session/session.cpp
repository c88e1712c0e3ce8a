#include "rt/session/session.h"

#include <unistd.h>

#include <new>
#include <optional>

#include "rt/base/failure.h"
#include "rt/base/signals.h"

namespace msgsift {
namespace {

ConsoleSetup console_setup(const SessionOptions& options, Files& files) {
  ConsoleSetup setup = options.console;
  // Files may be looked at while the program is stopped: they hold every byte written so far.
  setup.before_stop = [&files] { file_send_all(files); };
  return setup;
}

// End steps 1 to 3 after the body has ended; returns the exit code.
int finish_run(Session& session, const std::optional<RunEnding>& ending) {
  signals::begin_ending();
  bool failed = ending && ending->failed;
  const int signal_number = signals::stop_signal();
  // A standard output that is a file of the run gets nothing: not the screen written so far,
  // nor the report.
  if (ending && (ending->spared_streams & (1u << STDOUT_FILENO)) != 0) {
    console_forgo_output(session.console);
  }
  if (failed) console_write_plain(session.console, failure_report(ending->code, ending->where));

  // A buffered write that fails while the files are closed is lost data: a normal end reports it
  // like any failure. A failure while already ending changes nothing (the code stays 255).
  try {
    file_close_all(session.files);
  } catch (const RunEnding& late) {
    if (!failed && signal_number == 0 && late.failed) {
      failed = true;
      console_write_plain(session.console, failure_report(late.code, late.where));
    }
    try {
      file_close_all(session.files);
    } catch (const RunEnding&) {
    }
  }
  // End step 3 follows a failure only: not once a terminating signal has come, at any point of
  // the run or of its end, since the run then ends by that signal.
  const bool prompt = failed && signals::stop_signal() == 0;
  console_give_back(session.console, prompt);
  if (prompt) console_end_prompt(session.console);
  return failed ? kExitFailure : kExitNormal;
}

}  // namespace

Session::Session(const SessionOptions& options) : console(console_setup(options, files)) {
  // A wait for a FIFO, a terminal or a device shows what was written before it; so does a long
  // read, at the terminal's steady rate.
  file_set_progress(files, [this](bool waiting) {
    if (waiting) {
      console_flush(console);
    } else {
      console_keep_up(console);
    }
  });
}

int run_session(const std::function<void(Session&)>& body, const SessionOptions& options) {
  RunEnding how_ended;
  return run_session(body, options, how_ended);
}

int run_session(const std::function<void(Session&)>& body, const SessionOptions& options,
                RunEnding& how_ended) {
  const signals::RunSignals signal_dispositions;
  // Made inside the run: a terminating signal that comes while the console is being taken over
  // ends the run like one that comes later.
  std::optional<Session> session;
  std::optional<RunEnding> ending;
  try {
    session.emplace(options);
    body(*session);
    end_run();  // the end of the main program behaves as end_run
  } catch (const RunEnding& e) {
    ending = e;
  } catch (const std::bad_alloc&) {
    ending =
        RunEnding{true, static_cast<int>(FailureCode::OutOfStringSpace), Site::current(), 0, {}};
  }
  if (ending) how_ended = *ending;
  int exit_code = ending && ending->failed ? kExitFailure : kExitNormal;
  if (session && options.before_end_steps && signals::stop_signal() == 0) {
    options.before_end_steps(*session);
  }
  if (session) {
    exit_code = finish_run(*session, ending);
    if (options.final_screen != nullptr) *options.final_screen = console_screen(session->console);
  }
  // A terminating signal that came at any point, while the run worked or while it ended: die by
  // it, so the caller sees it, now that the files are closed and the terminal is given back.
  if (const int stop = signals::stop_signal(); stop != 0) {
    session.reset();
    signals::die_by(stop);
  }
  return exit_code;
}

}  // namespace msgsift
