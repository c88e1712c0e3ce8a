#include "rt/session/session.h"

#include <signal.h>

#include <new>
#include <optional>

#include "rt/base/failure.h"
#include "rt/base/signals.h"

namespace msgsift {
namespace {

ConsoleSetup console_setup(const SessionOptions& options, Files& files) {
  ConsoleSetup setup;
  setup.captured_output = options.captured_output;
  setup.scripted_keys = options.scripted_keys;
  setup.model_output = options.model_output;
  // Files may be looked at while the program is stopped: they hold every byte written so far.
  setup.before_stop = [&files] { file_send_all(files); };
  return setup;
}

// End steps 1 to 3 after the body has ended; returns the exit code.
int finish_run(Session& session, const std::optional<RunEnding>& ending) {
  signals::begin_ending();
  bool failed = ending && ending->failed;
  const int signal_number = ending ? ending->signal : 0;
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
  console_give_back(session.console);
  if (failed && signal_number == 0) console_end_prompt(session.console);
  return failed ? kExitFailure : kExitNormal;
}

}  // namespace

Session::Session(const SessionOptions& options) : console(console_setup(options, files)) {}

int run_session(const std::function<void(Session&)>& body, const SessionOptions& options) {
  const signals::RunSignals signal_dispositions;
  Session session(options);

  std::optional<RunEnding> ending;
  try {
    body(session);
    end_run();  // the end of the main program behaves as end_run
  } catch (const RunEnding& e) {
    ending = e;
  } catch (const std::bad_alloc&) {
    ending = RunEnding{true, static_cast<int>(FailureCode::OutOfStringSpace), Site::current(), 0};
  }
  const int exit_code = finish_run(session, ending);
  if (options.final_screen != nullptr) *options.final_screen = console_screen(session.console);
  if (ending && ending->signal != 0) {
    // Die by the signal that ended the run, so the caller sees it, now that the files are closed
    // and the terminal is given back.
    ::signal(ending->signal, SIG_DFL);
    ::raise(ending->signal);
  }
  return exit_code;
}

}  // namespace msgsift
