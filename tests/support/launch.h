// The one way the tests start a program: the built msgsift, or a program that runs it (a shell
// script, /usr/bin/time). One Launch says everything about a run: its arguments, directory and
// environment, what each of its descriptors is, whether it has a terminal of its own, its
// limits and its user. start() makes the process; Process::wait() gives its one Ran: how it
// ended, and what it wrote where the test keeps it. command_line() writes the same run as one
// shell command, for a shell that the test types into (a tmux pane) or runs.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace msgsift::testing {

// The msgsift the tests run.
inline const std::string kMsgsift = MSGSIFT_BINARY;

// Changes to the environment the program gets beside the test's own, made in turn: a variable
// set, or removed (nullopt).
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What one descriptor of the program is when it starts.
struct Stream {
  enum class Kind {
    Inherited,   // the test's own descriptor of that number
    Closed,      // not open
    Null,        // /dev/null, opened to read (input) or to write
    Descriptor,  // `fd`, a descriptor of the test's, duplicated into place
    Text,        // input: `text` through a pipe fed from a thread of the test, then its end
    Memory,      // a file of no name: holding `text` to read, or kept and read at the end
    Pipe,        // a pipe: the test writes input with Process::send, output is read as it comes
    Terminal,    // the run's pseudo-terminal (Launch::terminal)
  };
  Kind kind = Kind::Inherited;
  int fd = -1;
  std::string text;

  static Stream inherited() { return {}; }
  static Stream closed() { return of(Kind::Closed); }
  static Stream null() { return of(Kind::Null); }
  // A descriptor of the test's own, or closed when it is negative.
  static Stream descriptor(int fd) { return fd >= 0 ? Stream{Kind::Descriptor, fd, {}} : closed(); }
  static Stream text_through_pipe(std::string bytes) { return {Kind::Text, -1, std::move(bytes)}; }
  static Stream memory(std::string bytes = {}) { return {Kind::Memory, -1, std::move(bytes)}; }
  static Stream pipe() { return of(Kind::Pipe); }
  static Stream terminal() { return of(Kind::Terminal); }
  static Stream of(Kind kind) { return {kind, -1, {}}; }
};

struct TerminalSize {
  int rows = 25;
  int columns = 80;
};

// The user a run is made as: its ids and its supplementary groups.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct Launch {
  std::vector<std::string> arguments;  // after the program's name
  std::filesystem::path cwd;           // empty: the test's own
  std::string program = kMsgsift;      // the file run
  std::string name;                    // its argv[0]; empty: the program
  EnvironmentChanges environment;
  Stream input = Stream::null();
  Stream output = Stream::pipe();
  Stream errors = Stream::inherited();
  // More descriptors of the test's, each under a number of the program's: (test's, program's).
  std::vector<std::pair<int, int>> extra;
  // Every other descriptor above 2 closed, whatever the test process has open.
  bool close_others = false;
  // A pseudo-terminal of the run's own, its controlling terminal in a session of its own, for
  // the streams that are Stream::terminal(); Process::terminal() is the end the test holds.
  std::optional<TerminalSize> terminal;
  bool new_session = false;  // a session of its own without a terminal
  std::optional<User> user;
  std::optional<mode_t> umask;
  std::vector<std::pair<int, rlim_t>> limits;  // (RLIMIT_..., soft and hard limit)
};

// How a run ended.
struct Ended {
  bool in_time = false;  // it ended within the limit (else it was killed)
  int exit_code = -1;    // -1 when ended by a signal
  int signal = 0;        // the signal that ended it, else 0
  std::chrono::milliseconds took{0};
};

// A run's one result: how it ended and what it wrote to the outputs the test kept (a pipe or
// memory), with its peak resident size as wait4 saw it.
struct Ran {
  Ended ended;
  std::string output;
  std::string errors;
  long peak_kilobytes = -1;
};

// A started run. The test's ends of its pipes and terminal are closed with it; a run still going
// then is killed.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The test's end of a Stream::pipe() input, and the read ends of the outputs kept in pipes.
  int input() const { return input_; }
  int output_fd() const { return output_.fd; }
  int errors_fd() const { return errors_.fd; }
  // The test's end of the run's pseudo-terminal.
  int terminal() const { return terminal_; }
  // The pseudo-terminal's modes as it was made, before the program could change them.
  const termios& modes_at_start() const { return modes_at_start_; }

  // Writes to the Stream::pipe() input; false when not all of it was taken.
  bool send(const std::string& bytes);
  void close_input();
  // Reads what is there of the outputs kept in pipes, waiting `wait` at most for something;
  // false once every such output has ended (or there is none).
  bool read_some(std::chrono::milliseconds wait);
  // What the run has written to its kept standard output (or error) so far.
  std::string output() const;
  std::string errors() const;
  // Whether it has ended, without waiting for it (it stays to be waited for).
  bool ended() const;

  // Reads the kept outputs to their end and waits for the run to end, at most `limit` (past it
  // the run is killed with SIGKILL); no limit: as long as it takes.
  Ran wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Waits for its end alone, at most `limit`, reading nothing.
  Ended wait_for_end(std::chrono::milliseconds limit);
  // The process is no longer this object's: it is neither waited for nor killed here.
  pid_t release();

 private:
  friend Process start(const Launch& launch);
  struct Kept {
    int fd = -1;
    bool pipe = false;  // read as it comes, else a file of no name read at the end
    bool open = false;  // a pipe not yet at its end
    std::string text;
  };
  static std::string contents(const Kept& kept);
  void close_all();

  pid_t pid_ = -1;
  bool waited_ = false;
  int input_ = -1;
  int terminal_ = -1;
  termios modes_at_start_{};
  Kept output_, errors_;
  std::thread feeder_;
};

// Starts the run; a Process that has not started (pid -1) when no pseudo-terminal could be had.
// The child only puts descriptors in place, changes its ids and limits and execs: everything it
// needs is made before the fork. It sets SIGPIPE back to its default, which the test process
// ignores while it writes to a run's pipe; every other signal's action and the signal mask are
// the test's, so that a test can start a run with signals ignored as nohup does.
Process start(const Launch& launch);
// Starts the run and waits for its end (Process::wait).
Ran run(const Launch& launch, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Waits for the process to end, at most `limit`; past that it is killed with SIGKILL.
Ended wait_for_end(pid_t pid, std::chrono::milliseconds limit);

// The run as a shell command line: the directory changed to, the environment changes, the
// program and its arguments as words. Its streams are left to what the caller adds (redirections
// after it) and to the shell's own.
std::string command_line(const Launch& launch);

}  // namespace msgsift::testing
