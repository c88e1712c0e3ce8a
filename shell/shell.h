// The program shell: the command line and the choice of mode, on top of every other layer.
#pragma once

#include <string>
#include <vector>

#include "rt/base/text.h"
#include "rt/session/session.h"

namespace msgsift {

// The whole program for the given arguments (without the program name): returns the exit code.
int msgsift_main(const std::vector<std::string>& arguments, const SessionOptions& options = {});

// The main procedure on the command tail: usage, sign-off, the split into parameters, the mode.
void main_procedure(Session& session, const Text& command_tail);

}  // namespace msgsift
