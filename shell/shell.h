// The program shell: the choice of mode from the command read once, on top of every other layer.
#pragma once

#include <string>
#include <vector>

#include "capture/capture.h"
#include "packet/packet.h"
#include "rt/base/text.h"
#include "rt/session/session.h"
#include "shell/command.h"

namespace msgsift {

// The whole program for the given arguments (without the program name): returns the exit code.
// A first argument -h, -? or --help shows the usage, -V or --version prints the version; any other
// first argument of a dash and a letter or a second dash is refused with a line on standard
// error and exit code 2, before anything is touched. A run that ends normally after its mode has
// started says on standard error what it achieved; after a conversion that gave no message, or
// failed at a line before its first message, and whose capture's lines showed another form
// (Unix or LF CR line ends, UTF-16), a line there names what was seen and how to convert it.
int msgsift_main(const std::vector<std::string>& arguments, const SessionOptions& options = {});

// What the mode of a run achieved, filled in while it runs.
struct RunOutcome {
  enum class Mode { None, Packet, Capture };
  Mode mode = Mode::None;
  Text msg_name;              // the message file, as the program names it
  std::string capture_shown;  // the capture, as the user typed it where that is known
  // The arguments of this run with its capture taken from standard input ("/dev/stdin"), as
  // typed where that is known: for a suggested command that feeds the capture through a pipe.
  std::vector<std::string> rerun_arguments;
  // The BBS id as typed, without its directory part: for a suggested packet name.
  std::string bbs_id_leaf;
  // The directory part of the BBS id as the user typed it, up to its last separator ("sub/" for
  // sub/X): the message file is written there. Empty for one in the current directory.
  std::string msg_directory_shown;
  // A packet run that found no messages.dat: BBSID.QWK in the current directory, as it is spelled
  // there, when there is one.
  std::string packet_beside;
  PacketTally packet;
  CaptureTally capture;
  // The message file was no longer where its name led at the end of the run (it was moved or
  // renamed meanwhile, or another file took its name).
  bool msg_moved = false;
};

// The main procedure on the command tail: usage, sign-off, the split into parameters, the mode.
void main_procedure(Session& session, const Text& command_tail);
// The same on a command read from the arguments, with the outcome to fill in: the usage text
// alone, or the sign-off screen, then a mode or the screens that say why none runs, and the
// sign-off screen again after a mode. The commands that need no run (Version, UnknownOption) are
// answered by msgsift_main before any run: a run of one ends at once and shows nothing.
void main_procedure(Session& session, const Command& command, RunOutcome& outcome);

// The lines that msgsift_main writes on standard error after a run that ended normally, each
// without its line end, outside values in them shown as shown() shows them: none when no mode
// ran.
std::vector<std::string> outcome_lines(const RunOutcome& outcome);

}  // namespace msgsift
