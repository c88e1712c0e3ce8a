// The program shell: the command line and the choice of mode.
#include "shell/shell.h"

#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "capture/capture.h"
#include "packet/packet.h"
#include "rt/base/sys.h"
#include "shell/screens.h"

namespace msgsift {
namespace {

constexpr std::string_view kVersionText = "msgsift 1.0\n";
// The exit code of a command line refused before the run: an option the program does not have.
constexpr int kExitUsage = 2;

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

}  // namespace

void main_procedure(Session& session, const Text& command_tail) {
  Console& console = session.console;
  if (text_length(command_tail) == 0) {
    show_usage(console);
    end_run();
  }
  show_sign_off(console);
  const int length = text_length(command_tail);
  const int p1 = text_find(command_tail, " ");
  if (p1 == 0) {
    // One parameter: packet selection, unless it holds a dot.
    const Text bbs_id = command_tail;
    if (text_find(bbs_id, ".") != 0) {
      show_usage(console);
      end_run();
    }
    select_from_packet(session.files, console, bbs_id);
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
    convert_capture(session.files, console, bbs_id, capture_name, start_marker, end_marker);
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
  return run_session([&](Session& session) { main_procedure(session, tail); }, options);
}

}  // namespace msgsift
