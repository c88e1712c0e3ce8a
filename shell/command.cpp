// The command line, read once: the options, a packet archive, a capture named by its Linux path,
// and the command tail split at its blanks into the parameters of a mode.
#include "shell/command.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "packet/qwk_archive.h"

namespace msgsift {
namespace {

using Kind = Command::Kind;

// A capture named by its Linux path counts as a word of this many bytes against the command
// tail's kCommandTailLimit, however long the path and whatever bytes it holds: a BBS id of up to
// 116 bytes still has the capture after it, and the markers get the room that is left.
constexpr std::size_t kCapturePathWidth = 9;

// What the first argument asks for when it is an option rather than a parameter. Compared as
// views, which tell texts of another length apart without looking at their bytes.
std::optional<Kind> option_of(std::string_view first) {
  if (first == "--help" || first == "-h" || first == "-?") return Kind::Help;
  if (first == "--version" || first == "-V") return Kind::Version;
  // A dash and a letter, or two dashes, can only be meant as an option; a lone dash and names
  // such as -1 are parameters like any other.
  if (first.size() >= 2 && first[0] == '-') {
    const char next = first[1];
    if (next == '-' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) {
      return Kind::UnknownOption;
    }
  }
  return std::nullopt;
}

// Whether a path, as the system takes it, leads to an existing file other than a directory.
// Nothing is opened (a FIFO would wait for its writer here).
bool names_existing_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Whether the second argument is the capture by its Linux path: it names an existing file, and
// the first argument is the whole first parameter, with room after it for the capture's word.
bool capture_by_path(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return false;
  const std::string& first = arguments[0];
  // A blank would split the first argument, a carriage return or a byte 0 ends the tail inside
  // it, and an empty one goes with the blanks that begin the tail: the second argument would not
  // be the second parameter.
  constexpr std::string_view kSplitsOrEnds(" \r\0", 3);
  const bool one_parameter =
      !first.empty() && first.find_first_of(kSplitsOrEnds) == std::string::npos;
  const bool fits = first.size() + 1 + kCapturePathWidth <= kCommandTailLimit;
  return one_parameter && fits && names_existing_file(arguments[1]);
}

// The BBS id as typed: the first argument, when the BBS id is that argument whole.
std::string typed_bbs_id(const std::vector<std::string>& arguments, const Text& bbs_id) {
  if (!arguments.empty() && text_equal(text_upper(arguments[0]), bbs_id)) return arguments[0];
  return bbs_id;
}

// Splits a capture's markers out of `tail`, from the blank that ends the capture's name, at p2
// (0 when none does): the start marker runs to the next blank (p3), the end marker from there to
// the end, and a blank after that (p4) is one parameter too many. The BBS id and the capture are
// among the parameters already.
void split_markers(const Text& tail, int p2, Command& command) {
  CommandParameters& parameters = *command.parameters;
  command.kind = Kind::Capture;
  parameters.count = 2;
  if (p2 == 0) return;
  const int length = text_length(tail);
  const int p3 = text_find(p2 + 1, tail, " ");
  if (p3 == 0) {
    parameters.start_marker = text_right(tail, length - p2);
    parameters.count = 3;
    return;
  }
  if (text_find(p3 + 1, tail, " ") != 0) {
    command.kind = Kind::TooManyParameters;
    command.parameters.reset();
    return;
  }
  parameters.start_marker = text_mid(tail, p2 + 1, p3 - p2 - 1);
  parameters.end_marker = text_right(tail, length - p3);
  parameters.count = 4;
}

// Splits the command tail at its single blanks into the command's parameters.
void split_tail(const Text& tail, Command& command) {
  if (text_length(tail) == 0) return;
  CommandParameters& parameters = command.parameters.emplace();
  // The first blank (p1) ends the BBS id; without one, the tail is the BBS id.
  const int p1 = text_find(tail, " ");
  if (p1 == 0) {
    command.kind = text_find(tail, ".") != 0 ? Kind::DottedName : Kind::Packet;
    parameters.bbs_id = tail;
    parameters.count = 1;
    return;
  }
  parameters.bbs_id = text_left(tail, p1 - 1);
  // The next blank (p2) ends the capture's name.
  const int length = text_length(tail);
  const int p2 = text_find(p1 + 1, tail, " ");
  parameters.capture.parameter =
      p2 == 0 ? text_right(tail, length - p1) : text_mid(tail, p1 + 1, p2 - p1 - 1);
  split_markers(tail, p2, command);
}

// A capture named by its Linux path (capture_by_path): the BBS id and the markers are those of
// the tail of the other arguments, in which the capture's word and the blank before it take
// their room after the BBS id.
void read_capture_by_path(const std::vector<std::string>& arguments, Command& command) {
  std::vector<std::string> others = arguments;
  others.erase(others.begin() + 1);
  const Text tail = argument_text(others);
  const int id_length = static_cast<int>(arguments[0].size());
  const int room = static_cast<int>(kCommandTailLimit - kCapturePathWidth) - 1 - id_length;
  CommandParameters& parameters = command.parameters.emplace();
  parameters.bbs_id = text_left(tail, id_length);
  parameters.capture.as_typed = arguments[1];
  // What follows the capture: the blank before the markers and the markers, as far as they fit.
  const Text after = text_mid(tail, id_length + 1, room);
  split_markers(after, text_length(after) == 0 ? 0 : 1, command);
}

}  // namespace

Command read_command(const std::vector<std::string>& arguments) {
  Command command;
  if (!arguments.empty()) {
    if (const std::optional<Kind> option = option_of(arguments[0])) {
      command.kind = *option;
      if (*option == Kind::UnknownOption) command.argument = arguments[0];
      return command;
    }
  }
  if (capture_by_path(arguments)) {
    read_capture_by_path(arguments, command);
  } else {
    const Text tail = argument_text(arguments);
    if (text_length(tail) != 0 && arguments.size() == 1 && is_packet_archive_name(arguments[0])) {
      command.kind = Kind::PacketArchive;
      command.argument = arguments[0];
      return command;
    }
    split_tail(tail, command);
  }
  if (command.parameters) {
    CommandParameters& parameters = *command.parameters;
    parameters.bbs_id_as_typed = typed_bbs_id(arguments, parameters.bbs_id);
    if (command.kind == Kind::Capture) parameters.arguments = arguments;
  }
  return command;
}

Command read_command_tail(const Text& command_tail) {
  Command command;
  split_tail(command_tail, command);
  if (command.parameters) command.parameters->bbs_id_as_typed = command.parameters->bbs_id;
  return command;
}

}  // namespace msgsift
