// The program shell: the command line and the choice of mode.
#include "shell/shell.h"

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "capture/capture.h"
#include "packet/packet.h"
#include "packet/qwk_archive.h"
#include "rt/base/sys.h"
#include "shell/screens.h"

namespace msgsift {
namespace {

constexpr std::string_view kVersionText = "msgsift 1.0\n";
// The exit code of a command line refused before the run: an option the program does not have.
constexpr int kExitUsage = 2;

// The second argument as typed, when the capture parameter is exactly that argument: the first
// argument is the BBS id and nothing else, and the second holds no blank and reached the command
// tail whole.
std::optional<std::string> capture_as_typed(const std::vector<std::string>& arguments,
                                            const Text& bbs_id, const Text& capture_name) {
  if (arguments.size() < 2) return std::nullopt;
  const std::string& first = arguments[0];
  const std::string& second = arguments[1];
  if (first.empty() || first.find(' ') != std::string::npos ||
      second.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  if (!text_equal(text_upper(first), bbs_id) || !text_equal(text_upper(second), capture_name)) {
    return std::nullopt;
  }
  return second;
}

// What the first argument asks for when it is an option rather than a parameter.
enum class Option { None, Help, Version, Unknown };

Option first_option(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return Option::None;
  const std::string& first = arguments[0];
  if (first == "--help" || first == "-h" || first == "-?") return Option::Help;
  if (first == "--version" || first == "-V") return Option::Version;
  // A dash and a letter, or two dashes, can only be meant as an option; a lone dash and names
  // such as -1 are parameters like any other.
  if (first.size() >= 2 && first[0] == '-') {
    const char next = first[1];
    if (next == '-' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) {
      return Option::Unknown;
    }
  }
  return Option::None;
}

// Writes text on standard error, or where the options capture it. A standard error that has
// gone away only loses the text: the run's exit code stands.
void tell(const SessionOptions& options, std::string_view text) {
  if (options.captured_errors != nullptr) {
    options.captured_errors->append(text);
    return;
  }
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool ignoring = ::sigaction(SIGPIPE, &ignore, &previous) == 0;
  sys::write_all(STDERR_FILENO, text);
  if (ignoring) ::sigaction(SIGPIPE, &previous, nullptr);
}

std::string messages(std::int64_t count) {
  return count == 1 ? "message" : "messages";
}

// A file name as a shell command line must give it.
std::string shell_word(const std::string& name) {
  bool plain = !name.empty();
  for (const char ch : name) {
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    const bool digit = ch >= '0' && ch <= '9';
    if (!letter && !digit && std::string_view("._/+-,:@%=").find(ch) == std::string_view::npos) {
      plain = false;
    }
  }
  if (plain) return name;
  std::string quoted = "'";
  for (const char ch : name) {
    if (ch == '\'') {
      quoted += "'\\''";
    } else {
      quoted += ch;
    }
  }
  return quoted + "'";
}

// The name that the converted capture is written to: one that is not the capture's own.
std::string converted_name(const std::string& capture) {
  const std::size_t slash = capture.find_last_of('/');
  const std::string leaf = slash == std::string::npos ? capture : capture.substr(slash + 1);
  return text_equal(text_upper(leaf), "CRLF.TXT") ? "CRLF2.TXT" : "CRLF.TXT";
}

}  // namespace

std::string outcome_lines(const RunOutcome& outcome) {
  // The message file by the name it has on disk: an earlier "mybbs.MSG" is the file written.
  const auto named = [&](const Text& found) { return found.empty() ? outcome.msg_name : found; };
  switch (outcome.mode) {
    case RunOutcome::Mode::None:
      break;
    case RunOutcome::Mode::Packet: {
      std::string lines = "msgsift: kept " + std::to_string(outcome.packet.kept) + " of " +
                          std::to_string(outcome.packet.answered) + " " +
                          messages(outcome.packet.answered) + " in " +
                          named(outcome.packet.msg_file) + "\n";
      if (!outcome.packet_beside.empty()) {
        lines += "msgsift: there was no messages.dat, but " + outcome.packet_beside +
                 " is here: msgsift " + shell_word(outcome.packet_beside) +
                 " picks from that packet\n";
      }
      return lines;
    }
    case RunOutcome::Mode::Capture: {
      std::string lines = "msgsift: wrote " + std::to_string(outcome.capture.written) + " " +
                          messages(outcome.capture.written) + " to " +
                          named(outcome.capture.msg_file) + "\n";
      if (outcome.capture.written == 0 && outcome.capture.lone_line_feed) {
        const std::string capture = shell_word(outcome.capture_shown);
        lines += "msgsift: " + outcome.capture_shown +
                 " has Unix line ends; convert it with: sed 's/$/\\r/' " + capture + " > " +
                 converted_name(outcome.capture_shown) + "\n";
      }
      return lines;
    }
  }
  return "";
}

void main_procedure(Session& session, const Text& command_tail) {
  RunOutcome outcome;
  main_procedure(session, command_tail, {}, outcome);
}

void main_procedure(Session& session, const Text& command_tail,
                    const std::vector<std::string>& arguments, RunOutcome& outcome) {
  Console& console = session.console;
  if (text_length(command_tail) == 0) {
    show_usage(console);
    end_run();
  }
  show_sign_off(console);
  const int length = text_length(command_tail);
  const int p1 = text_find(command_tail, " ");
  if (arguments.size() == 1 && is_packet_archive_name(arguments[0])) {
    // A packet as downloaded, by its path as typed (any length, blanks and all): its messages
    // are read out of the archive, and checked, before the message file is touched.
    PacketArchive archive = read_packet_archive(arguments[0]);
    outcome.mode = RunOutcome::Mode::Packet;
    outcome.msg_name = text_concat(archive.bbs_id, ".msg");
    select_from_packet(session.files, console, archive.bbs_id, outcome.packet,
                       PacketSource{archive.member.release(), "MESSAGES.DAT"});
  } else if (p1 == 0) {
    // One parameter: packet selection, unless it holds a dot.
    const Text bbs_id = command_tail;
    if (text_find(bbs_id, ".") != 0) {
      show_usage(console);
      end_run();
    }
    outcome.mode = RunOutcome::Mode::Packet;
    outcome.msg_name = text_concat(bbs_id, ".msg");
    const bool packet_missing = entry_in_current_directory("MESSAGES.DAT").empty();
    select_from_packet(session.files, console, bbs_id, outcome.packet);
    // The packet may be here as it was downloaded, unpacked by no one.
    if (packet_missing && text_find(bbs_id, "/") == 0 && text_find(bbs_id, "\\") == 0) {
      outcome.packet_beside = entry_in_current_directory(text_concat(bbs_id, ".QWK"));
    }
  } else {
    // Parameters are split at single blanks: two blanks in a row give an empty one between them.
    const Text bbs_id = text_left(command_tail, p1 - 1);
    Text capture_name;
    Text start_marker = "=";
    Text end_marker = "-";
    const int p2 = text_find(p1 + 1, command_tail, " ");
    if (p2 == 0) {
      capture_name = text_right(command_tail, length - p1);
    } else {
      capture_name = text_mid(command_tail, p1 + 1, p2 - p1 - 1);
      const int p3 = text_find(p2 + 1, command_tail, " ");
      if (p3 == 0) {
        start_marker = text_right(command_tail, length - p2);
      } else {
        start_marker = text_mid(command_tail, p2 + 1, p3 - p2 - 1);
        const int p4 = text_find(p3 + 1, command_tail, " ");
        if (p4 != 0) {
          console_write_line(console, "Too Many Parameters!");
          show_usage(console);
          end_run();
        }
        end_marker = text_right(command_tail, length - p3);
      }
    }
    const CaptureName capture{capture_name, capture_as_typed(arguments, bbs_id, capture_name)};
    outcome.mode = RunOutcome::Mode::Capture;
    outcome.msg_name = text_concat(bbs_id, ".msg");
    outcome.capture_shown = capture.as_typed.value_or(capture_name);
    convert_capture(session.files, console, bbs_id, capture, start_marker, end_marker,
                    outcome.capture);
  }
  show_sign_off(console);
  end_run();
}

int msgsift_main(const std::vector<std::string>& arguments, const SessionOptions& options) {
  // The options every Linux user tries first; every other argument is a parameter of the run.
  const Option option = first_option(arguments);
  if (option == Option::Version) {
    if (options.captured_output != nullptr) {
      options.captured_output->append(kVersionText);
    } else {
      sys::write_all(STDOUT_FILENO, kVersionText);
    }
    return kExitNormal;
  }
  if (option == Option::Unknown) {
    // Refused before the run starts: no screen, no file.
    tell(options,
         "msgsift: unknown option '" + arguments[0] + "' (msgsift --help shows the usage)\n");
    return kExitUsage;
  }
  const Text tail = option == Option::Help ? Text() : argument_text(arguments);
  RunOutcome outcome;
  RunEnding how_ended;
  const int exit_code =
      run_session([&](Session& session) { main_procedure(session, tail, arguments, outcome); },
                  options, how_ended);
  // The terminal is given back by now (a run ended by a signal does not come back here at all).
  // After a failure the report stands as the run wrote it, and a note that names the file and
  // the cause follows it here.
  if (exit_code != kExitNormal && !how_ended.note.empty()) {
    tell(options, "msgsift: " + how_ended.note + "\n");
  }
  if (exit_code == kExitNormal) {
    const std::string lines = outcome_lines(outcome);
    if (!lines.empty()) tell(options, lines);
  }
  return exit_code;
}

}  // namespace msgsift
