// The program shell: the command line and the choice of mode, on top of every other layer.
#pragma once

#include <string>
#include <vector>

#include "rt/base/text.h"
#include "rt/session/session.h"

namespace msgsift {

// The whole program for the given arguments (without the program name): returns the exit code.
// A first argument -h, -? or --help shows the usage, -V or --version prints the version; any other
// first argument of a dash and a letter or a second dash is refused with a line on standard
// error and exit code 2, before anything is touched.
int msgsift_main(const std::vector<std::string>& arguments, const SessionOptions& options = {});

// The main procedure on the command tail: usage, sign-off, the split into parameters, the mode.
void main_procedure(Session& session, const Text& command_tail);

}  // namespace msgsift
