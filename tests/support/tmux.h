// Running helper programs from the terminal tests, and tmux servers of the test's own.
#pragma once

#include <string>
#include <vector>

namespace msgsift::testing {

struct CommandResult {
  int status = -1;     // the exit status, or -1 when the program did not exit normally
  std::string output;  // its standard output, and its standard error when collected
};

// Whether a command's standard error goes into its result or stays the test's own.
enum class StandardError { Inherited, Collected };

// Runs a program (looked up on PATH) with its standard output collected.
CommandResult run_command(const std::vector<std::string>& argv,
                          StandardError errors = StandardError::Inherited);

// Runs a tmux command on the private server at `socket`, without reading any configuration.
CommandResult tmux_on(const std::string& socket, std::vector<std::string> args,
                      StandardError errors = StandardError::Inherited);

// A socket name of a private tmux server not used before by this process: prefix, the
// process id and a count.
std::string fresh_tmux_socket(const std::string& prefix);

// Whether tmux can be run at all.
bool have_tmux();

}  // namespace msgsift::testing
