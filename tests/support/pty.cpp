#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace msgsift::testing {

PseudoTerminal::PseudoTerminal(const std::filesystem::path& dir,
                               const std::vector<std::string>& arguments,
                               const PtyOptions& options) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  const std::string slave = ptsname(master_);
  int error_pipe[2] = {-1, -1};
  if (options.errors_apart && pipe(error_pipe) != 0) return;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  const std::string binary = MSGSIFT_BINARY;
  std::vector<std::string> all = {binary};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment is made before the fork: the child only puts descriptors in place.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
      {"TERM", "xterm-256color"}, {"LC_ALL", "C.UTF-8"}};
  changes.insert(changes.end(), options.environment.begin(), options.environment.end());
  std::vector<std::string> variables;
  for (char** v = environ; *v != nullptr; ++v) variables.emplace_back(*v);
  for (const auto& [name, value] : changes) {
    const std::string prefix = name + "=";
    std::erase_if(variables, [&prefix](const std::string& v) { return v.rfind(prefix, 0) == 0; });
    if (value) variables.push_back(prefix + *value);
  }
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    setsid();
    const int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0 || ioctl(fd, TIOCSCTTY, 0) != 0) _exit(126);
    ioctl(fd, TIOCSWINSZ, &size);
    for (int target = 0; target <= 2; ++target) dup2(fd, target);
    if (error_pipe[1] >= 0) dup2(error_pipe[1], STDERR_FILENO);
    for (int other = 3; other < 1024; ++other) close(other);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (error_pipe[1] >= 0) close(error_pipe[1]);
  errors_ = error_pipe[0];
}

PseudoTerminal::~PseudoTerminal() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    wait_exit();
  }
  if (master_ >= 0) close(master_);
  if (errors_ >= 0) close(errors_);
}

void PseudoTerminal::send(const std::string& bytes) {
  [[maybe_unused]] const ssize_t n = write(master_, bytes.data(), bytes.size());
}

bool PseudoTerminal::read_some(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  if (left.count() <= 0) return false;
  pollfd in{master_, POLLIN, 0};
  if (poll(&in, 1, static_cast<int>(left.count())) <= 0) return true;
  char buffer[4096];
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;  // EIO: the program has closed its end
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool PseudoTerminal::read_until(const std::string& text, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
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
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Ended PseudoTerminal::wait_for_end(std::chrono::milliseconds limit) {
  const Ended ended = testing::wait_for_end(pid_, limit);
  exited_ = true;
  return ended;
}

std::size_t PseudoTerminal::unread() const {
  int count = 0;
  return ioctl(master_, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

termios PseudoTerminal::modes() const {
  termios mode{};
  tcgetattr(master_, &mode);
  return mode;
}

std::string PseudoTerminal::errors() {
  std::string text;
  if (errors_ < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(errors_, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return text;
}

}  // namespace msgsift::testing
