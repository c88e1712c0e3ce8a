// The program shell: the command line and the choice of mode.
#include "shell/shell.h"

#include <unistd.h>

#include "capture/capture.h"
#include "packet/packet.h"
#include "rt/base/sys.h"
#include "shell/screens.h"

namespace msgsift {
namespace {

constexpr std::string_view kVersionText = "msgsift 1.0\n";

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
  // The two flags every Linux user tries first; every other argument is a parameter of the run.
  if (arguments.size() == 1 && arguments[0] == "--version") {
    if (options.captured_output != nullptr) {
      options.captured_output->append(kVersionText);
    } else {
      sys::write_all(STDOUT_FILENO, kVersionText);
    }
    return kExitNormal;
  }
  const bool help = arguments.size() == 1 && arguments[0] == "--help";
  const Text tail = help ? Text() : argument_text(arguments);
  return run_session([&](Session& session) { main_procedure(session, tail); }, options);
}

}  // namespace msgsift
