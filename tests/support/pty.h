// msgsift on a pseudo-terminal whose other end the test holds (started by support/launch.h): the
// test plays the terminal. It reads what the program writes, types keys, and answers (or does not
// answer) its questions.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/launch.h"
#include "support/spawn.h"

namespace msgsift::testing {

struct PtyOptions {
  int rows = 25;
  int columns = 80;
  // Changes to the environment the program gets: a variable set, or removed (nullopt). Applied
  // after the defaults, TERM=xterm-256color and LC_ALL=C.UTF-8, which make the terminal one
  // that shows the screen in UTF-8 whatever the test's own environment.
  EnvironmentChanges environment;
  // Standard error to a pipe of its own (read by errors()) instead of the terminal.
  bool errors_apart = false;
};

class PseudoTerminal {
 public:
  PseudoTerminal(const std::filesystem::path& dir, const std::vector<std::string>& arguments,
                 const PtyOptions& options = {});
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool started() const { return process_.started(); }
  pid_t pid() const { return process_.pid(); }
  // Types bytes, as keys or as an answer.
  void send(const std::string& bytes);
  // Reads what the program writes until `text` has appeared (true) or the deadline passed.
  bool read_until(const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads whatever the program writes until it closes the terminal (it has ended).
  void read_to_end(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  const std::string& output() const { return output_; }
  // Waits for the program to end: its exit code, or -1 when a signal ended it.
  int wait_exit();
  // The same, at most `limit` (past that it is killed), telling the signal that ended it.
  Ended wait_for_end(std::chrono::milliseconds limit);
  // The bytes the program has written that the test has not read (a terminal that nobody reads
  // fills up, and its writes then wait).
  std::size_t unread() const;
  // The signal that ended the program, once wait_exit has seen it end; 0 when it exited.
  int end_signal() const { return end_signal_; }
  // The terminal's modes as they stand (the program's raw mode while it runs).
  termios modes() const;
  // Its modes as it was made, before the program started.
  const termios& modes_at_start() const { return process_.modes_at_start(); }
  // Everything written to standard error, once the program has ended (with errors_apart).
  std::string errors();

 private:
  using Clock = std::chrono::steady_clock;
  // One read of what the program wrote, waiting until `end` at most; false at the deadline or
  // once the program has closed the terminal.
  bool read_some(Clock::time_point end);

  Process process_;
  int master_ = -1;  // the process's end of the terminal
  int end_signal_ = 0;
  std::string output_;
};

}  // namespace msgsift::testing
