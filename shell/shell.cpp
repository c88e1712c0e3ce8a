// The program shell: the choice of mode from the command read once, and what is said after the
// run (the closing line, the notes and the hints).
#include "shell/shell.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include "capture/capture.h"
#include "packet/packet.h"
#include "packet/qwk_archive.h"
#include "rt/base/shown.h"
#include "rt/base/signals.h"
#include "rt/base/sys.h"
#include "screens/screens.h"

namespace msgsift {
namespace {

// The version, from the newest entry of debian/changelog (CMakeLists.txt).
constexpr std::string_view kVersionText = "msgsift " MSGSIFT_VERSION "\n";
// The exit code of a command line refused before the run: an option the program does not have.
constexpr int kExitUsage = 2;

// The directory part of a name, up to and with its last separator ("/", "\\" or the ":" of a
// drive); empty for a name without one.
std::string directory_of(const std::string& name) {
  const std::size_t end = name.find_last_of("/\\:");
  return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

// A name without its directory part.
std::string leaf_of(const std::string& name) {
  const std::size_t end = name.find_last_of("/\\:");
  return end == std::string::npos ? name : name.substr(end + 1);
}

// Writes one line (a note, or a line of the closing summary) and its line end on standard error,
// or where the options capture it. Outside values in it have been through shown() where it was
// made; any control byte still in it (a line end too) is escaped here all the same, so that
// nothing but the line end that this adds can reach the terminal. A standard error that has
// gone away only loses the line: the run's exit code stands.
//
// A standard error that the failure found to be a file of the run (`spared_streams`, as
// RunEnding has them) is left as it is: the line goes to standard output then, below the report,
// unless that is such a file too, and then nowhere.
void tell(const SessionOptions& options, std::string_view line, unsigned spared_streams = 0) {
  const std::string text = controls_escaped(line) + "\n";
  if (options.captured_errors != nullptr) {
    options.captured_errors->append(text);
    return;
  }
  int stream = STDERR_FILENO;
  if ((spared_streams & (1u << STDERR_FILENO)) != 0) stream = STDOUT_FILENO;
  if ((spared_streams & (1u << stream)) != 0) return;
  signals::with_write_signals_ignored([&text, stream] { sys::write_all(stream, text); });
}

std::string messages(std::int64_t count) {
  return count == 1 ? "message" : "messages";
}

// The name that the converted capture is written to: one that is not the capture's own.
std::string converted_name(const std::string& capture) {
  const std::size_t slash = capture.find_last_of('/');
  const std::string leaf = slash == std::string::npos ? capture : capture.substr(slash + 1);
  return text_equal(text_upper(leaf), "CRLF.TXT") ? "CRLF2.TXT" : "CRLF.TXT";
}

// A file name as one word of a suggested command: quoted for the shell, and by a path that the
// command cannot take for its options when the name begins with a dash ("./-n.log").
std::string command_word(const std::string& name) {
  return shell_word(name.starts_with('-') ? "./" + name : name);
}

// Whether a capture name is one of the names of a descriptor the program was handed ("/dev/stdin",
// "/dev/fd/3", "/proc/self/fd/3"): what was read there came from whoever gave the descriptor, and
// a command that named it again would read something else.
bool names_descriptor(const std::string& name) {
  const auto digits_after = [&name](std::string_view prefix) {
    return name.starts_with(prefix) && name.size() > prefix.size() &&
           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
  };
  return name == "/dev/stdin" || digits_after("/dev/fd/") || digits_after("/proc/self/fd/");
}

// The line that says what a capture was seen to be, where line reading does not take it as a
// capture (another system's line ends, UTF-16 text, no text at all), and the command that mends
// that; none for the usual form. The capture is shown in the sentence and named for the shell in
// the command, so that the command still names it. A capture that was read from a stream cannot
// be read again: its command is a pipeline into msgsift, which "..." (whatever wrote the capture)
// feeds.
std::optional<std::string> form_hint(const RunOutcome& outcome, const TextForm& form) {
  if (form.usual()) return std::nullopt;
  using Ends = TextForm::LineEnds;
  using Encoding = TextForm::Encoding;
  using Content = TextForm::Content;
  const std::string& capture = outcome.capture_shown;
  const bool stream = outcome.capture.stream || names_descriptor(capture);
  const std::string said = "msgsift: " + shown(capture);
  const std::string word = command_word(capture);
  // This run again, its capture from the pipeline.
  std::string rerun = "msgsift";
  for (const std::string& argument : outcome.rerun_arguments) {
    rerun.append(" ").append(shell_word(argument));
  }

  switch (form.content) {
    case Content::Zip: {
      if (!stream && is_packet_archive_name(capture)) {
        return said + " is a QWK packet (a zip archive), not a capture: msgsift " + word +
               " picks messages from it";
      }
      const std::string packet = command_word(outcome.bbs_id_leaf + ".QWK");
      return said +
             " is a zip archive, not a capture; a QWK packet is picked from by a name that ends "
             "in .QWK: " +
             (stream ? "... > " + packet : "cp -n " + word + " " + packet) + " && msgsift " +
             packet;
    }
    case Content::Gzip:
      return said + " is compressed with gzip; convert what it holds with: " +
             (stream ? std::string("... | zcat") : "zcat " + word) + " | " + rerun;
    case Content::Binary:
      return said +
             " is not a text file (many of its bytes are controls that text never holds, byte 0 "
             "among them); a capture is the text that a terminal program recorded";
    case Content::Text:
      break;
  }

  // The filter that turns the capture into CR LF text in code page 437, with what it saw.
  std::string seen;
  std::string filter;
  bool reads_input_only = false;  // tr takes no file name
  bool then_sed = false;          // UTF-16 with Unix line ends: iconv, then the line ends
  if (form.encoding != Encoding::SingleByte) {
    const char* const from = form.encoding == Encoding::Utf16Marked         ? "UTF-16"
                             : form.encoding == Encoding::Utf16LittleEndian ? "UTF-16LE"
                                                                            : "UTF-16BE";
    seen = " is UTF-16 text (bytes 0 between its letters)";
    filter = std::string("iconv -f ") + from + " -t CP437";
    if (form.line_ends == Ends::LoneLineFeed) {
      seen += " with Unix line ends";
      then_sed = true;
    }
  } else if (form.line_ends == Ends::LineFeedThenCarriageReturn) {
    seen = " has LF CR line ends (a line feed before each carriage return)";
    filter = "tr '\\n\\r' '\\r\\n'";
    reads_input_only = true;
  } else {
    seen = " has Unix line ends";
    filter = "sed 's/$/\\r/'";
  }
  if (stream) {
    return said + seen + "; convert it on its way in: ... | " + filter +
           (then_sed ? " | sed 's/$/\\r/'" : "") + " | " + rerun;
  }
  std::string command = filter + (reads_input_only ? " < " : " ") + word;
  if (then_sed) command += " | sed 's/$/\\r/'";
  return said + seen + "; convert it with: " + command + " > " + converted_name(capture);
}

// Whether a failed run failed at a capture line that the capture's form explains: a line of
// 32,767 bytes or more (or one that used up the text storage) is what line ends of another
// system make of a whole capture.
bool failed_at_form(const RunEnding& how_ended, const RunOutcome& outcome) {
  const bool too_long = how_ended.code == static_cast<int>(FailureCode::IllegalFunctionCall) ||
                        how_ended.code == static_cast<int>(FailureCode::OutOfStringSpace);
  return how_ended.failed && too_long && outcome.mode == RunOutcome::Mode::Capture &&
         outcome.capture.form_in_reading && !outcome.capture.form_in_reading->usual();
}

// This run's arguments with its capture taken from standard input ("/dev/stdin"): as typed when
// each parameter was one argument, else as the command tail has them.
std::vector<std::string> rerun_arguments(const CommandParameters& parameters) {
  std::vector<std::string> rerun = {parameters.bbs_id, "/dev/stdin"};
  if (parameters.count >= 3) rerun.push_back(parameters.start_marker);
  if (parameters.count == 4) rerun.push_back(parameters.end_marker);
  if (parameters.arguments.size() == rerun.size()) {
    rerun = parameters.arguments;
    rerun[1] = "/dev/stdin";
  }
  return rerun;
}

// A packet as downloaded, by its path as typed: its messages are checked in the archive before
// the message file is touched, then read where they lie.
void pick_from_archive(Session& session, const Command& command, RunOutcome& outcome) {
  outcome.mode = RunOutcome::Mode::Packet;
  Text bbs_id;
  select_from_packet_archive(session.files, session.console, command.argument, bbs_id,
                             outcome.packet);
  outcome.msg_name = text_concat(bbs_id, ".msg");
}

// Packet selection from messages.dat into the BBS id's message file.
void pick_from_packet(Session& session, const CommandParameters& parameters, RunOutcome& outcome) {
  const Text& bbs_id = parameters.bbs_id;
  outcome.mode = RunOutcome::Mode::Packet;
  outcome.msg_name = text_concat(bbs_id, ".msg");
  outcome.msg_directory_shown = directory_of(parameters.bbs_id_as_typed);
  const bool packet_missing = file_entry_here("MESSAGES.DAT").empty();
  select_from_packet(session.files, session.console, bbs_id, outcome.packet);
  // The packet may be here as it was downloaded, unpacked by no one.
  if (packet_missing && text_find(bbs_id, "/") == 0 && text_find(bbs_id, "\\") == 0) {
    outcome.packet_beside = file_entry_here(text_concat(bbs_id, ".QWK"));
  }
}

// Capture conversion into the BBS id's message file.
void convert(Session& session, const CommandParameters& parameters, RunOutcome& outcome) {
  outcome.mode = RunOutcome::Mode::Capture;
  outcome.msg_name = text_concat(parameters.bbs_id, ".msg");
  outcome.msg_directory_shown = directory_of(parameters.bbs_id_as_typed);
  outcome.capture_shown = parameters.capture.as_typed.value_or(parameters.capture.parameter);
  outcome.rerun_arguments = rerun_arguments(parameters);
  outcome.bbs_id_leaf = leaf_of(parameters.bbs_id_as_typed);
  convert_capture(session.files, session.console, parameters.bbs_id, parameters.capture,
                  parameters.start_marker, parameters.end_marker, outcome.capture);
}

}  // namespace

std::vector<std::string> outcome_lines(const RunOutcome& outcome) {
  // The message file as written: the directory as the user typed it, then the file by the name it
  // had there on disk when it was opened (an earlier "mybbs.MSG" is the file written), and whether
  // that name still leads to it.
  const auto named = [&](const Text& found) {
    return shown(outcome.msg_directory_shown + leaf_of(found.empty() ? outcome.msg_name : found)) +
           (outcome.msg_moved
                ? " (moved or renamed during the run: that name no longer leads to it)"
                : "");
  };
  switch (outcome.mode) {
    case RunOutcome::Mode::None:
      break;
    case RunOutcome::Mode::Packet: {
      std::vector<std::string> lines = {"msgsift: kept " + std::to_string(outcome.packet.kept) +
                                        " of " + std::to_string(outcome.packet.answered) + " " +
                                        messages(outcome.packet.answered) + " in " +
                                        named(outcome.packet.msg_file)};
      if (!outcome.packet_beside.empty()) {
        lines.push_back("msgsift: there was no messages.dat, but " + shown(outcome.packet_beside) +
                        " is here: msgsift " + command_word(outcome.packet_beside) +
                        " picks from that packet");
      }
      return lines;
    }
    case RunOutcome::Mode::Capture: {
      std::vector<std::string> lines = {
          "msgsift: wrote " + std::to_string(outcome.capture.written) + " " +
          messages(outcome.capture.written) + " to " + named(outcome.capture.msg_file)};
      if (outcome.capture.written == 0) {
        if (auto hint = form_hint(outcome, outcome.capture.form)) {
          lines.push_back(std::move(*hint));
        }
      }
      return lines;
    }
  }
  return {};
}

void main_procedure(Session& session, const Text& command_tail) {
  RunOutcome outcome;
  main_procedure(session, read_command_tail(command_tail), outcome);
}

void main_procedure(Session& session, const Command& command, RunOutcome& outcome) {
  Console& console = session.console;
  switch (command.kind) {
    // Answered by msgsift_main before any run: a run has nothing to show for them.
    case Command::Kind::Version:
    case Command::Kind::UnknownOption:
      end_run();
    case Command::Kind::Usage:
    case Command::Kind::Help:
      show_usage(console);
      end_run();
    // Every other command line shows the sign-off screen first, whatever its parameters say.
    case Command::Kind::DottedName:
      show_sign_off(console);
      show_usage(console);
      end_run();
    case Command::Kind::TooManyParameters:
      show_sign_off(console);
      console_write_line(console, "Too Many Parameters!");
      show_usage(console);
      end_run();
    case Command::Kind::PacketArchive:
      show_sign_off(console);
      pick_from_archive(session, command, outcome);
      break;
    case Command::Kind::Packet:
      show_sign_off(console);
      pick_from_packet(session, *command.parameters, outcome);
      break;
    case Command::Kind::Capture:
      show_sign_off(console);
      convert(session, *command.parameters, outcome);
      break;
  }
  show_sign_off(console);
  end_run();
}

int msgsift_main(const std::vector<std::string>& arguments, const SessionOptions& options) {
  const Command command = read_command(arguments);
  // The options every Linux user tries first are answered before any run: no screen, no file.
  if (command.kind == Command::Kind::Version) {
    if (options.console.captured_output != nullptr) {
      options.console.captured_output->append(kVersionText);
    } else {
      sys::write_all(STDOUT_FILENO, kVersionText);
    }
    return kExitNormal;
  }
  if (command.kind == Command::Kind::UnknownOption) {
    tell(options, "msgsift: unknown option '" + shown(command.argument) +
                      "' (msgsift --help shows the usage)");
    return kExitUsage;
  }
  RunOutcome outcome;
  RunEnding how_ended;
  // Whether the message file is still where its name led, looked at while it is still open.
  SessionOptions run_options = options;
  run_options.before_end_steps = [&outcome](Session& session) {
    if (outcome.mode != RunOutcome::Mode::None) {
      outcome.msg_moved = !file_still_in_place(session.files, outcome.msg_name);
    }
  };
  const int exit_code = run_session(
      [&](Session& session) { main_procedure(session, command, outcome); }, run_options, how_ended);
  // The terminal is given back by now (a run ended by a signal does not come back here at all).
  // After a failure the report stands as the run wrote it, and a note that names the file and
  // the cause follows it here.
  if (exit_code != kExitNormal && !how_ended.note.empty()) {
    tell(options, "msgsift: " + how_ended.note, how_ended.spared_streams);
  }
  if (exit_code != kExitNormal && failed_at_form(how_ended, outcome)) {
    if (const auto hint = form_hint(outcome, *outcome.capture.form_in_reading)) {
      tell(options, *hint);
    }
  }
  if (exit_code == kExitNormal) {
    for (const std::string& line : outcome_lines(outcome)) tell(options, line);
  }
  return exit_code;
}

}  // namespace msgsift
