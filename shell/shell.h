// The program shell: the command line and the choice of mode, on top of every other layer.
#pragma once

#include <string>
#include <vector>

#include "capture/capture.h"
#include "packet/packet.h"
#include "rt/base/text.h"
#include "rt/session/session.h"

namespace msgsift {

// The whole program for the given arguments (without the program name): returns the exit code.
// A first argument -h, -? or --help shows the usage, -V or --version prints the version; any other
// first argument of a dash and a letter or a second dash is refused with a line on standard
// error and exit code 2, before anything is touched. A run that ends normally after its mode has
// started says on standard error what it achieved.
int msgsift_main(const std::vector<std::string>& arguments, const SessionOptions& options = {});

// What the mode of a run achieved, filled in while it runs.
struct RunOutcome {
  enum class Mode { None, Packet, Capture };
  Mode mode = Mode::None;
  Text msg_name;              // the message file, as the program names it
  std::string capture_shown;  // the capture, as the user typed it where that is known
  // A packet run that found no messages.dat: BBSID.QWK in the current directory, as it is spelled
  // there, when there is one.
  std::string packet_beside;
  PacketTally packet;
  CaptureTally capture;
};

// The main procedure on the command tail: usage, sign-off, the split into parameters, the mode.
void main_procedure(Session& session, const Text& command_tail);
// The same, with the arguments that the tail was made of (so that a capture can be found by the
// argument as typed) and the outcome to fill in.
void main_procedure(Session& session, const Text& command_tail,
                    const std::vector<std::string>& arguments, RunOutcome& outcome);

// The lines that msgsift_main writes on standard error after a run that ended normally: none
// when no mode ran.
std::string outcome_lines(const RunOutcome& outcome);

}  // namespace msgsift
