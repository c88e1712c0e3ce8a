/*
 * Runs a command in a child process and collects its output through a pipe; the tmux helpers only
 * put together arguments or names for it. run_command blocks until the pipe is at its end and the
 * child is reaped.
 */
#include "support/tmux.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace msgsift::testing {

CommandResult run_command(const std::vector<std::string>& argv, StandardError errors) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (errors == StandardError::Collected) dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent held this write end, the read loop would never see the end of the output.
  close(out[1]);
  CommandResult result;
  char buffer[4096];
  // Drains the pipe before waitpid: a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CommandResult tmux_on(const std::string& socket, std::vector<std::string> args,
                      StandardError errors) {
  args.insert(args.begin(), {"tmux", "-L", socket, "-f", "/dev/null"});
  return run_command(args, errors);
}

std::string fresh_tmux_socket(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // With prefix "t" in process 812, the names run t812-0, t812-1.
  return prefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

bool have_tmux() {
  return run_command({"tmux", "-V"}).status == 0;
}

}  // namespace msgsift::testing
