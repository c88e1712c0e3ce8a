/*
 * Runs a program in a forked child whose descriptors, environment, user and limits are those a
 * Launch asks for, and collects how it ended and what it wrote. start() turns each Stream into a
 * Placed before the fork; the child moves these into position and execs, while the parent closes
 * the child's ends and gives its own to a Process. Process::wait() drains the output pipes before
 * it reaps the child, and once more after. The waited_ flag marks a pid that the object must no
 * longer kill or reap.
 */
#include "support/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace msgsift::testing {

using Clock = std::chrono::steady_clock;

namespace {

// The test's own environment with these changes made one after the other, as execve takes it.
std::vector<std::string> changed_environment(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    const std::string prefix = name + "=";
    // The "=" in the prefix keeps a change to PATH from touching PATHS=x. The old entry goes
    // before the new one is added, so a name changed twice ends with its last value alone.
    std::erase_if(entries, [&prefix](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    if (value) entries.push_back(prefix + *value);
  }
  return entries;
}

// The pointers lead into the strings of `words`, which must stay alive and unchanged until execve;
// the null at the end is how execve finds the array's length.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> p;
  for (std::string& w : words) p.push_back(w.data());
  p.push_back(nullptr);
  return p;
}

// Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an escaped
// quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string q = "'";
  for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One standard stream as the child is to get it, made before the fork.
struct Placed {
  int source = -1;         // the descriptor duplicated into place, -1 for none
  bool keep = false;       // Inherited: left as it is
  bool terminal = false;   // the pseudo-terminal, opened in the child
  int parent_close = -1;   // the parent's copy of the child's end, closed after the fork
  int test_end = -1;       // the test's end of a pipe
  bool kept_pipe = false;  // an output read as it comes
  int kept_memory = -1;    // an output kept in a file of no name
};

// Close-on-exec on both ends keeps the program from inheriting the test's end: holding the write
// end of its own input, it would never read an end of file.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// Makes the parent's side of one stream. A result with no source, no `keep` and no `terminal`, as
// for Closed, tells the child to close that number.
Placed place(const Stream& stream, bool is_input) {
  Placed p;
  switch (stream.kind) {
    case Stream::Kind::Inherited:
      p.keep = true;
      break;
    case Stream::Kind::Closed:
      break;
    case Stream::Kind::Null:
      p.source = open("/dev/null", (is_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      p.parent_close = p.source;
      break;
    case Stream::Kind::Descriptor:
      p.source = stream.fd;
      break;
    case Stream::Kind::Text: {
      if (!is_input) throw std::logic_error("a text is an input");
      int fds[2];
      make_pipe(fds);
      p.source = p.parent_close = fds[0];
      p.test_end = fds[1];
      break;
    }
    case Stream::Kind::Memory: {
      const int fd = memfd_create("msgsift-test-stream", MFD_CLOEXEC);
      if (fd < 0) throw std::runtime_error("memfd_create failed");
      // A write may take only part of the text, so the loop goes on from what was taken.
      for (std::size_t done = 0; done < stream.text.size();) {
        const ssize_t n = write(fd, stream.text.data() + done, stream.text.size() - done);
        if (n <= 0) throw std::runtime_error("cannot fill a memory file");
        done += static_cast<std::size_t>(n);
      }
      // Duplicated descriptors share one file offset, so without this rewind the program would
      // begin reading at the end of the text.
      lseek(fd, 0, SEEK_SET);
      p.source = fd;
      if (is_input) {
        p.parent_close = fd;
      } else {
        // The test keeps this descriptor open after the fork, since it is the only way back to a
        // file without a name.
        p.kept_memory = fd;
      }
      break;
    }
    case Stream::Kind::Pipe: {
      int fds[2];
      make_pipe(fds);
      p.source = p.parent_close = is_input ? fds[0] : fds[1];
      p.test_end = is_input ? fds[1] : fds[0];
      p.kept_pipe = !is_input;
      break;
    }
    case Stream::Kind::Terminal:
      p.terminal = true;
      break;
  }
  return p;
}

}  // namespace

Process start(const Launch& launch) {
  // Everything the child needs is made here: after the fork it only places and execs.
  std::vector<std::string> entries = changed_environment(launch.environment);
  std::vector<char*> envp = pointers(entries);
  std::vector<std::string> words = {launch.name.empty() ? launch.program : launch.name};
  words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv = pointers(words);
  const std::string program = launch.program;
  const std::string cwd = launch.cwd.string();

  Process process;
  std::string slave;
  winsize size{};
  if (launch.terminal) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal. On
    // failure the Process is returned with pid -1, and its destructor closes whatever was opened.
    process.terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (process.terminal_ < 0 || grantpt(process.terminal_) != 0 ||
        unlockpt(process.terminal_) != 0) {
      return process;
    }
    slave = ptsname(process.terminal_);
    tcgetattr(process.terminal_, &process.modes_at_start_);
    size.ws_row = static_cast<unsigned short>(launch.terminal->rows);
    size.ws_col = static_cast<unsigned short>(launch.terminal->columns);
  }
  const std::array<Placed, 3> placed = {place(launch.input, true), place(launch.output, false),
                                        place(launch.errors, false)};
  // The copies that are moved into place go above every number that is to be filled, so that
  // putting one in place cannot close another that is still to be moved.
  int above = 10;
  // With an extra descriptor wanted as 12, copies start at 13; with none, they start at 10, clear
  // of 0 to 2.
  for (const auto& [fd, number] : launch.extra) above = std::max(above, number + 1);
  std::vector<int> moved(3 + launch.extra.size(), -1);  // filled in by the child
  const bool wants_terminal =
      std::any_of(placed.begin(), placed.end(), [](const Placed& p) { return p.terminal; });
  if (wants_terminal && !launch.terminal) throw std::logic_error("a terminal stream, no terminal");
  const bool feeds = launch.input.kind == Stream::Kind::Text;
  const bool writes = feeds || launch.input.kind == Stream::Kind::Pipe;
  // A program that ends before it has read all of its input closes the pipe: the test's write
  // then fails with EPIPE instead of killing the test.
  if (writes) signal(SIGPIPE, SIG_IGN);

  process.pid_ = fork();
  if (process.pid_ < 0) throw std::runtime_error("fork failed");
  if (process.pid_ == 0) {
    // Only a session leader can take a controlling terminal, so setsid has to come before
    // TIOCSCTTY.
    if (launch.terminal || launch.new_session) setsid();
    int terminal = -1;
    if (launch.terminal) {
      terminal = open(slave.c_str(), O_RDWR);
      if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
      ioctl(terminal, TIOCSWINSZ, &size);
    }
    for (int i = 0; i < 3; ++i) {
      const int source = placed[i].terminal ? terminal : placed[i].source;
      // F_DUPFD gives the lowest free number from `above` on. All the copies are made before any
      // target number is filled, so even swapped descriptors, such as 3 as 4 and 4 as 3, arrive
      // intact.
      if (source >= 0) moved[i] = fcntl(source, F_DUPFD, above);
    }
    for (std::size_t e = 0; e < launch.extra.size(); ++e) {
      moved[3 + e] = fcntl(launch.extra[e].first, F_DUPFD, above);
    }
    for (int i = 0; i < 3; ++i) {
      if (moved[i] >= 0) {
        // The number dup2 fills does not carry close-on-exec, even when the source did, so the
        // stream survives execve.
        dup2(moved[i], i);
      } else if (!placed[i].keep) {
        close(i);
      }
    }
    for (std::size_t e = 0; e < launch.extra.size(); ++e)
      dup2(moved[3 + e], launch.extra[e].second);
    // The copies made by F_DUPFD lack close-on-exec and would otherwise stay open in the program.
    for (const int m : moved) {
      if (m >= 0) close(m);
    }
    // A terminal that opened as 0, 1 or 2 sits on a standard stream's own number, which the loop
    // above has already settled.
    if (terminal > 2) close(terminal);
    if (launch.close_others) {
      for (int fd = 3; fd < 1024; ++fd) {
        bool keep = false;
        for (const auto& [mine, number] : launch.extra) keep = keep || number == fd;
        if (!keep) close(fd);
      }
    }
    signal(SIGPIPE, SIG_DFL);
    if (launch.user) {
      const User& u = *launch.user;
      // Groups and group ids go first, because a process that has given up user id 0 may no longer
      // change them.
      if (setgroups(u.groups.size(), u.groups.data()) != 0 || setresgid(u.gid, u.gid, u.gid) != 0 ||
          setresuid(u.uid, u.uid, u.uid) != 0 || geteuid() != u.uid) {
        _exit(126);
      }
    }
    if (launch.umask) umask(*launch.umask);
    // This runs under the new user id, so that user needs access to the directory. A relative
    // program path is then looked up from here.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Limits come after the descriptor work, since a low RLIMIT_NOFILE would make the duplications
    // above fail.
    for (const auto& [resource, value] : launch.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    // Exit code 127 means that execve failed, and 126 that a step before it did. _exit skips the
    // exit handlers and buffered output the child copied from the test process.
    _exit(127);
  }

  // While the parent held a write end, an output pipe would never reach its end; while it held the
  // input's read end, writing to a finished program would not fail with EPIPE.
  for (const Placed& p : placed) {
    if (p.parent_close >= 0) close(p.parent_close);
  }
  process.input_ = placed[0].test_end;
  const auto keep = [](const Placed& p, Process::Kept& kept) {
    if (p.kept_pipe) {
      kept = {p.test_end, true, true, {}};
    } else if (p.kept_memory >= 0) {
      kept = {p.kept_memory, false, false, {}};
    }
  };
  keep(placed[1], process.output_);
  keep(placed[2], process.errors_);
  if (feeds) {
    // Fed from a thread so that a large input cannot deadlock against a full output.
    process.feeder_ = std::thread([fd = process.input_, text = launch.input.text] {
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // Closing the write end is what gives the program its end of input.
      close(fd);
    });
    process.input_ = -1;  // the feeder's, closed by it
  }
  return process;
}

// A run that could not start gives a default Ran: in_time false, exit code -1 and empty outputs.
Ran run(const Launch& launch, std::optional<std::chrono::milliseconds> limit) {
  Process process = start(launch);
  if (!process.started()) return {};
  return process.wait(limit);
}

// The kill comes before close_all(), which joins the feeder: a feeder blocked on a full pipe could
// otherwise wait on a program that does not read.
Process::~Process() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_all();
}

// Each descriptor becomes -1 once closed, so a second call does nothing and cannot close a number
// that has since been reused.
void Process::close_all() {
  if (feeder_.joinable()) feeder_.join();
  for (int* fd : {&input_, &terminal_, &output_.fd, &errors_.fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

Process::Process(Process&& other) noexcept {
  *this = std::move(other);
}

// A run this object still owns is killed and reaped first. The source is left with pid -1 and
// descriptors of -1, so its destructor has nothing to kill or close.
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    waited_ = std::exchange(other.waited_, false);
    input_ = std::exchange(other.input_, -1);
    terminal_ = std::exchange(other.terminal_, -1);
    modes_at_start_ = other.modes_at_start_;
    output_ = std::exchange(other.output_, {});
    errors_ = std::exchange(other.errors_, {});
    feeder_ = std::move(other.feeder_);
  }
  return *this;
}

// Blocks while the pipe is full. A program that has closed its input makes write fail, which gives
// false.
bool Process::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

bool Process::read_some(std::chrono::milliseconds wait) {
  std::vector<pollfd> fds;
  std::vector<Kept*> kept;
  for (Kept* k : {&output_, &errors_}) {
    if (k->pipe && k->open) {
      fds.push_back({k->fd, POLLIN, 0});
      kept.push_back(k);
    }
  }
  if (fds.empty()) return false;
  const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
  // A timeout or an interrupted poll counts as "still open", so callers can simply call again.
  if (ready <= 0) return true;
  char buffer[65536];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A hang-up without data also sets revents; the read then returns 0, which marks the pipe as
    // ended.
    if (fds[i].revents == 0) continue;
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kept[i]->open = false;
    } else {
      kept[i]->text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return std::any_of(kept.begin(), kept.end(), [](const Kept* k) { return k->open; });
}

// pread leaves the file offset alone. The program shares that offset, so moving it during the run
// would change where its next write lands.
std::string Process::contents(const Kept& kept) {
  if (kept.pipe || kept.fd < 0) return kept.text;
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(kept.fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

std::string Process::output() const {
  return contents(output_);
}
std::string Process::errors() const {
  return contents(errors_);
}

// WNOWAIT leaves the child to be reaped later. waitid also returns 0 when nothing has ended, so
// the zeroed si_pid is what tells the two apart.
bool Process::ended() const {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

Ran Process::wait(std::optional<std::chrono::milliseconds> limit) {
  const Clock::time_point start = Clock::now();
  // Without a limit this is a constant 100 ms, so the loop below runs until the pipes end. With a
  // limit of 250 ms, the polls wait at most 100, 100 and about 50 ms.
  const auto left = [&] {
    return limit ? std::chrono::duration_cast<std::chrono::milliseconds>(start + *limit -
                                                                         Clock::now())
                 : std::chrono::milliseconds(100);
  };
  // Reading comes before reaping because a program blocked on a full output pipe would never end.
  while (left().count() > 0 && read_some(std::min(left(), std::chrono::milliseconds(100)))) {
  }
  Ran ran;
  int status = 0;
  rusage usage{};
  for (;;) {
    // wait4 also gives the resource usage that peak_kilobytes comes from. It blocks only when
    // there is no limit.
    const pid_t got = wait4(pid_, &status, limit ? WNOHANG : 0, &usage);
    if (got == pid_) {
      ran.ended.in_time = true;
      break;
    }
    if (got < 0 && errno != EINTR) break;
    if (limit && left().count() <= 0) {
      // in_time stays false here, so the SIGKILL sent by the test is not reported as the run's own
      // signal.
      kill(pid_, SIGKILL);
      while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      break;
    }
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waited_ = true;
  ran.ended.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (ran.ended.in_time && WIFEXITED(status)) ran.ended.exit_code = WEXITSTATUS(status);
  if (ran.ended.in_time && WIFSIGNALED(status)) ran.ended.signal = WTERMSIG(status);
  ran.peak_kilobytes = usage.ru_maxrss;
  // What is left in the pipes once it has ended.
  while (read_some(std::chrono::milliseconds(0))) {
  }
  if (feeder_.joinable()) feeder_.join();
  ran.output = output();
  ran.errors = errors();
  return ran;
}

Ended Process::wait_for_end(std::chrono::milliseconds limit) {
  // Set beforehand because the function called reaps the child whether it ends in time or is
  // killed, and the destructor must not signal a pid that may be reused.
  waited_ = true;
  return testing::wait_for_end(pid_, limit);
}

// Only the pid is given up; the pipes and the terminal still close with this object.
pid_t Process::release() {
  waited_ = true;
  return pid_;
}

Ended wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point start = Clock::now();
  Ended ended;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    // With no such child to wait for, the result keeps its defaults, the same as after a timeout.
    if (got < 0 && errno != EINTR) return ended;
    if (Clock::now() - start > limit) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return ended;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ended.in_time = true;
  ended.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (WIFEXITED(status)) ended.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

std::string command_line(const Launch& launch) {
  std::string line;
  if (!launch.cwd.empty()) line += "cd " + quoted(launch.cwd.string()) + " && ";
  if (!launch.environment.empty()) {
    line += "env";
    // env takes its -u options before any assignment, hence two passes: removing TERM and setting
    // LANG to C gives env -u TERM LANG='C'.
    for (const auto& [name, value] : launch.environment) {
      if (!value) line += " -u " + name;
    }
    for (const auto& [name, value] : launch.environment) {
      if (value) line += " " + name + "=" + quoted(*value);
    }
    line += " ";
  }
  line += quoted(launch.program);
  for (const std::string& a : launch.arguments) line += " " + quoted(a);
  return line;
}

}  // namespace msgsift::testing
