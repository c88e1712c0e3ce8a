// The command line, read once: what the arguments ask for, as one value that the main procedure
// runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "rt/base/text.h"

namespace msgsift {

// The parameters of a DottedName, Packet or Capture command, as the command tail has them.
struct CommandParameters {
  int count = 0;  // how many the tail holds, 1 to 4
  Text bbs_id;    // the first
  // The BBS id as typed when it is the first argument whole (in any letter case), else as the
  // tail has it. Its directory part is the message file's directory as the user typed it.
  std::string bbs_id_as_typed;
  // Capture: the second parameter as a DOS name, or the second argument as typed when that
  // names an existing file as a Linux path.
  CaptureName capture;
  Text start_marker = "=";  // Capture: the third parameter, when there is one
  Text end_marker = "-";    // Capture: the fourth parameter, when there is one
  // Capture: every argument as typed, for the commands that its notes suggest.
  std::vector<std::string> arguments;
};

// What a command line asks for. The parameters are those of the command tail (argument_text: the
// arguments joined with single blanks, at most 126 bytes, a to z in capitals), split at single
// blanks: two blanks in a row give an empty parameter between them.
struct Command {
  enum class Kind : std::uint8_t {
    Usage,              // an empty command tail: the usage text alone
    Help,               // -h, -? or --help first: the usage text alone
    Version,            // -V or --version first: the version line, without a run
    UnknownOption,      // any other dash and a letter, or two dashes, first: refused, without a run
    DottedName,         // one parameter with a dot in it: the usage text below the sign-off
    TooManyParameters,  // five parameters or more: "Too Many Parameters!" and the usage text
    PacketArchive,      // the only argument ends in .QWK: picking from that packet as downloaded
    Packet,             // one parameter, the BBS id: picking from messages.dat
    Capture,            // two to four parameters: converting the capture
  };
  Kind kind = Kind::Usage;
  // The argument that the command is about, as typed: the option (UnknownOption), or the packet's
  // path, of any length, blanks and all (PacketArchive).
  std::string argument;
  std::optional<CommandParameters> parameters;  // DottedName, Packet, Capture
};

// What these arguments (without the program name) ask for. Only the first argument can be an
// option. The only argument, when it ends in .QWK in any letter case, is a packet archive,
// whatever else it holds. A second argument that, taken as a Linux path, names an existing file
// other than a directory is the capture by that path, when the first argument is one parameter
// (not empty, without a blank, a carriage return or a byte 0) of at most 116 bytes: such a
// capture counts as one short word against the tail's 126 bytes, so that the markers after it
// still arrive however long it is. That file is looked up, nothing is opened, and nothing else
// is looked at. Every other command is what read_command_tail makes of the arguments' tail.
Command read_command(const std::vector<std::string>& arguments);

// What a command tail asks for, its parameters split at single blanks: none (Usage); one, the BBS
// id (Packet), unless it holds a dot (DottedName); two to four, the BBS id, the capture's DOS name
// and the start and end markers (Capture); more (TooManyParameters). The arguments as typed are
// not known here: bbs_id_as_typed is the BBS id, and `arguments` is empty.
Command read_command_tail(const Text& command_tail);

}  // namespace msgsift
