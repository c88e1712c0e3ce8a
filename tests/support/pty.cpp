/*
 * Starts msgsift with a terminal as its standard input and output and plays the other end through
 * master_, the descriptor obtained from process_. What read_some reads is added to output_, which
 * is never cleared, so read_until also finds text that arrived before the call.
 */
#include "support/pty.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace msgsift::testing {

PseudoTerminal::PseudoTerminal(const std::filesystem::path& dir,
                               const std::vector<std::string>& arguments,
                               const PtyOptions& options) {
  Launch launch;
  launch.arguments = arguments;
  launch.cwd = dir;
  launch.environment = {{"TERM", "xterm-256color"}, {"LC_ALL", "C.UTF-8"}};
  launch.environment.insert(launch.environment.end(), options.environment.begin(),
                            options.environment.end());
  launch.terminal = TerminalSize{options.rows, options.columns};
  launch.input = launch.output = Stream::terminal();
  launch.errors = options.errors_apart ? Stream::pipe() : Stream::terminal();
  launch.close_others = true;
  process_ = start(launch);
  master_ = process_.terminal();
}

PseudoTerminal::~PseudoTerminal() = default;

void PseudoTerminal::send(const std::string& bytes) {
  [[maybe_unused]] const ssize_t n = write(master_, bytes.data(), bytes.size());
}

bool PseudoTerminal::read_some(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  // The cast drops fractions, so less than a whole millisecond left already counts as the
  // deadline.
  if (left.count() <= 0) return false;
  pollfd in{master_, POLLIN, 0};
  // A time-out or an interrupted poll is not the end of the output: true sends the caller round
  // again, and the time check above then decides.
  if (poll(&in, 1, static_cast<int>(left.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;  // EIO: the program has closed its end
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool PseudoTerminal::read_until(const std::string& text, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  // The whole output is searched before each read, so text already there succeeds without waiting,
  // and text split across two reads is still found.
  while (output_.find(text) == std::string::npos) {
    if (!read_some(end)) return false;
  }
  return true;
}

void PseudoTerminal::read_to_end(std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  while (read_some(end)) {
  }
}

int PseudoTerminal::wait_exit() {
  const Ran ran = process_.wait();
  // Only this wait records the signal for end_signal(); wait_for_end hands it back in its result
  // instead.
  end_signal_ = ran.ended.signal;
  return ran.ended.exit_code;
}

Ended PseudoTerminal::wait_for_end(std::chrono::milliseconds limit) {
  return process_.wait(limit).ended;
}

std::size_t PseudoTerminal::unread() const {
  int count = 0;
  return ioctl(master_, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

termios PseudoTerminal::modes() const {
  // Starts zeroed, so the modes read as all zero if tcgetattr fails.
  termios mode{};
  tcgetattr(master_, &mode);
  return mode;
}

std::string PseudoTerminal::errors() {
  while (process_.read_some(std::chrono::milliseconds(100))) {
  }
  return process_.errors();
}

}  // namespace msgsift::testing
