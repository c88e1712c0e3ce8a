// SIGTERM and SIGHUP end a run at once in every state it can wait or work in: a FIFO that nobody
// writes (packet and capture), a FIFO that stops in the middle of a message, an endless stream
// with no line end (/dev/zero), another terminal as the capture, a key wait, the end prompt, a
// write to a standard output that nobody reads (a pipe, a FIFO, the terminal). Each time the run
// dies by the signal within a bounded wait, with no report, the bytes written so far in its
// files, and, at a terminal, the terminal given back as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/packet-builder.h"
#include "support/pane.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/spawn.h"
#include "support/stop_states.h"
#include "support/tmux.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::contents;
using testing::expect_files;
using testing::FileCheck;
using testing::make_fifo;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
using State = testing::StopState;

const std::string kBinary = testing::kMsgsift;
// Long enough for a loaded machine and a sanitizer build; the run takes far less.
constexpr auto kBound = 3s;

const std::string kMessageA = "=====\r\nFrom: ANN\r\nSubj: first\r\n-----\r\nbody one\r\n";
// Waits (at most about five seconds) until the run's output, written to `out`, shows the key
// prompt: the run is then waiting for a key.
void wait_for_key_prompt(const fs::path& out) {
  for (int i = 0; i < 5000 && read_file(out).find("Press <y>") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
}

// The start of a second message: its section and two body lines, then nothing more.
const std::string kStartOfB = "=====\r\nFrom: BOB\r\n-----\r\nline one\r\nline two\r\n";

std::string two_messages() {
  return testing::packet({testing::packet_message("ANN", testing::lines_text({"one"})),
                          testing::packet_message("BOB", testing::lines_text({"two"}))});
}

// The message file that a capture of message A alone gives.
std::string message_file_of_a() {
  ScratchDir dir;
  write_file(dir / "A.TXT", kMessageA);
  EXPECT_EQ(testing::run_msgsift({"ABC", "A.TXT"}, "", dir.path()).exit_code, 0);
  return read_file(dir / "ABC.msg");
}

// Waits until nothing is left to read in the FIFO the test writes: the program has taken it all
// and waits for more.
void wait_until_drained(int fifo) {
  for (int i = 0; i < 2000; ++i) {
    int left = 0;
    if (ioctl(fifo, FIONREAD, &left) == 0 && left == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
}

// --- Redirected standard input and output --------------------------------------------------------

TEST(StopSignals, RedirectedRunEndsInEveryWait) {
  int held = -1;  // a FIFO or pipe end that the test holds open for the state's run
  const State mid_message = {
      "capture from a FIFO that stops in the middle of a message",
      {"ABC", "CAP.TXT"},
      [&held](const fs::path& d) {
        make_fifo(d / "CAP.TXT");
        held = open((d / "CAP.TXT").c_str(), O_RDWR);
        const std::string bytes = kMessageA + kStartOfB;
        ASSERT_EQ(write(held, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      },
      [&held](pid_t pid, const fs::path& d) {
        EXPECT_TRUE(testing::wait_until_open(pid, d / "CAP.TXT"));
        wait_until_drained(held);
      },
      // The first message is in the message file; the second, still being gathered, is in
      // no file yet, and the work file is empty as between messages.
      {{"ABC.msg", message_file_of_a()}, {"Temp.rcs", ""}}};
  // The waits of every way of running, the FIFO that stops in the middle of a message after the
  // FIFO nobody writes.
  std::vector<State> states = testing::waiting_states(100ms);
  states.insert(states.begin() + 1, mid_message);

  std::chrono::milliseconds slowest{0};
  for (const int sig : {SIGTERM, SIGHUP}) {
    for (const State& state : states) {
      SCOPED_TRACE(state.what + ", " + sigabbrev_np(sig));
      ScratchDir dir;
      ScratchDir streams;
      state.make(dir.path());
      const int in = open("/dev/null", O_RDONLY);
      const int out = open((streams / "out").c_str(), O_WRONLY | O_CREAT, 0644);
      const pid_t pid = testing::start_msgsift(state.args, dir.path(), {in, out, out});
      close(in);
      close(out);
      state.reached(pid, dir.path());
      ASSERT_EQ(kill(pid, sig), 0);
      const testing::Ended ended = testing::wait_for_end(pid, kBound);
      if (held >= 0) close(held);
      held = -1;
      EXPECT_TRUE(ended.in_time) << "still running " << kBound.count() << " s after the signal";
      EXPECT_EQ(ended.signal, sig);
      if (ended.in_time) slowest = std::max(slowest, ended.took);
      expect_files(dir.path(), state.files);
      EXPECT_EQ(read_file(streams / "out").find(" in module MSGSIFT "), std::string::npos)
          << "no report";
    }
  }

  // A key wait on a standard input that never sends a byte (a pipe the test holds open).
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(std::string("key wait, ") + sigabbrev_np(sig));
    ScratchDir dir;
    ScratchDir streams;
    write_file(dir / "messages.dat", two_messages());
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    const int out = open((streams / "out").c_str(), O_WRONLY | O_CREAT, 0644);
    const pid_t pid = testing::start_msgsift({"ABC"}, dir.path(), {keys[0], out, out});
    close(keys[0]);
    close(out);
    wait_for_key_prompt(streams / "out");
    ASSERT_EQ(kill(pid, sig), 0);
    const testing::Ended ended = testing::wait_for_end(pid, kBound);
    close(keys[1]);
    EXPECT_TRUE(ended.in_time);
    EXPECT_EQ(ended.signal, sig);
    if (ended.in_time) slowest = std::max(slowest, ended.took);
    EXPECT_EQ(contents(dir / "ABC.msg"), testing::lead_block("ABC"));
  }
  RecordProperty("slowest_end_ms", std::to_string(slowest.count()));
  std::printf("slowest end after the signal, redirected: %lld ms\n",
              static_cast<long long>(slowest.count()));
}

// Starts a packet run in `dir` with `ignored` ignored from the start (as nohup starts a run with
// SIGHUP), its output in `streams`; at its first prompt sends it each of `sent`, then `keys`, and
// waits for its end. A run that a signal ended reads no more keys: the write of the keys then
// fails rather than kill the test, and comes out short.
struct IgnoredRun {
  testing::Ended ended;
  bool keys_taken = false;
};
IgnoredRun run_with_signals_ignored(const fs::path& dir, const fs::path& streams,
                                    const std::vector<int>& ignored, const std::string& keys) {
  IgnoredRun run;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return run;
  const int out = open((streams / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  std::vector<struct sigaction> saved(ignored.size());
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &ignore, &saved[i]);
  const pid_t pid = testing::start_msgsift({"ABC"}, dir, {pipe_ends[0], out, out});
  for (std::size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &saved[i], nullptr);
  close(pipe_ends[0]);
  close(out);
  wait_for_key_prompt(streams / "out");
  for (const int number : ignored) EXPECT_EQ(kill(pid, number), 0) << sigabbrev_np(number);
  std::this_thread::sleep_for(200ms);
  signal(SIGPIPE, SIG_IGN);
  run.keys_taken =
      write(pipe_ends[1], keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  signal(SIGPIPE, SIG_DFL);
  close(pipe_ends[1]);
  run.ended = testing::wait_for_end(pid, kBound);
  return run;
}

// A run started with SIGHUP ignored (as nohup starts it) goes on after a hang-up and ends as it
// would have: here at the Escape key that follows.
TEST(StopSignals, AHangUpIgnoredFromTheStartIsIgnored) {
  ScratchDir dir;
  ScratchDir streams;
  write_file(dir / "messages.dat", two_messages());
  const IgnoredRun run = run_with_signals_ignored(dir.path(), streams.path(), {SIGHUP}, "y\x1b");
  EXPECT_TRUE(run.keys_taken) << "the run ended at the hang-up";
  const testing::Ended& ended = run.ended;
  EXPECT_TRUE(ended.in_time);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_NE(contents(dir / "ABC.msg"), testing::lead_block("ABC")) << "the first message kept";
}

// --- Writes that nobody takes ------------------------------------------------------------------

// Waits until `unread` (the bytes written to an output that nobody reads) has stopped growing
// for a while, with a good deal written (a pipe holds 64 KiB, a terminal's line discipline shows
// 4,095 of what it holds): the writer waits in its write. False when that never came.
bool wait_until_full(const std::function<std::size_t()>& unread) {
  std::size_t last = 0;
  auto still_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) {
    const std::size_t now = unread();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (now >= 4000 && std::chrono::steady_clock::now() - still_since >= 150ms) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Everything that can be read from fd until its last writer is gone (or, for a FIFO the test
// still holds, until nothing is left).
std::string drain(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, 1000) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// A run whose input makes far more screen text than a pipe holds, in the directory it is made in,
// and what a whole run of it writes to standard output and to the message file.
struct WritingRun {
  std::string what;
  std::vector<std::string> args;
  std::function<void(const fs::path&)> make;
  std::string keys;  // piped into standard input, which then ends; none: /dev/null
  std::string screen;
  std::string msg;
};

std::vector<WritingRun> writing_runs() {
  std::string capture;
  for (int i = 0; i < 2000; ++i) capture += kMessageA;
  std::vector<testing::PacketMessage> messages;
  for (int i = 0; i < 300; ++i) {
    messages.push_back(testing::packet_message("ANN " + std::to_string(i),
                                               testing::lines_text({"line one", "line two"})));
  }
  const std::string packet = testing::packet(messages);
  std::vector<WritingRun> runs = {
      {"capture",
       {"ABC", "CAP.TXT"},
       [capture](const fs::path& d) { write_file(d / "CAP.TXT", capture); },
       "",
       {},
       {}},
      {"packet with piped keys",
       {"ABC"},
       [packet](const fs::path& d) { write_file(d / "messages.dat", packet); },
       std::string(messages.size(), 'y'),
       {},
       {}},
  };
  for (WritingRun& run : runs) {
    ScratchDir dir;
    run.make(dir.path());
    const testing::RunResult whole = testing::run_msgsift(run.args, run.keys, dir.path());
    EXPECT_EQ(whole.exit_code, 0) << run.what;
    run.screen = whole.output;
    run.msg = read_file(dir / "ABC.msg");
  }
  return runs;
}

// Standard output a pipe that nobody reads, or a FIFO that a reader opened and never reads: the
// run fills it and waits in its write. SIGTERM and SIGHUP end that wait as every other, and the
// process dies by the signal; what reached the output and the message file is what a whole run
// writes first, nothing sent twice and nothing after the signal.
TEST(StopSignals, RunWaitingInAWriteToStandardOutputEnds) {
  const std::vector<WritingRun> runs = writing_runs();
  std::chrono::milliseconds slowest{0};
  for (const bool fifo : {false, true}) {
    for (const WritingRun& run : runs) {
      for (const int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(run.what + (fifo ? ", a FIFO never read, " : ", a pipe never read, ") +
                     sigabbrev_np(sig));
        ScratchDir dir;
        ScratchDir streams;
        run.make(dir.path());
        int out[2];  // the reader's end, then the program's
        if (fifo) {
          make_fifo(streams / "OUT");
          out[0] = open((streams / "OUT").c_str(), O_RDONLY | O_NONBLOCK);
          out[1] = open((streams / "OUT").c_str(), O_WRONLY);
        } else {
          ASSERT_EQ(pipe(out), 0);
        }
        int keys[2];
        ASSERT_EQ(pipe(keys), 0);
        ASSERT_EQ(write(keys[1], run.keys.data(), run.keys.size()),
                  static_cast<ssize_t>(run.keys.size()));
        close(keys[1]);
        const pid_t pid = testing::start_msgsift(run.args, dir.path(), {keys[0], out[1], out[1]});
        close(keys[0]);
        close(out[1]);
        EXPECT_TRUE(wait_until_full([&out] {
          int count = 0;
          return ioctl(out[0], FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0u;
        })) << "standard output never filled";
        ASSERT_EQ(kill(pid, sig), 0);
        const testing::Ended ended = testing::wait_for_end(pid, kBound);
        const std::string screen = drain(out[0]);
        close(out[0]);
        EXPECT_TRUE(ended.in_time) << "still running " << kBound.count() << " s after the signal";
        EXPECT_EQ(ended.signal, sig);
        if (ended.in_time) slowest = std::max(slowest, ended.took);
        EXPECT_GE(screen.size(), 4096u);
        EXPECT_LT(screen.size(), run.screen.size());
        EXPECT_TRUE(run.screen.starts_with(screen)) << "the screen text a whole run writes";
        const std::string msg = contents(dir / "ABC.msg");
        EXPECT_GE(msg.size(), testing::kBlock);
        EXPECT_TRUE(run.msg.starts_with(msg)) << "the message file a whole run writes";
      }
    }
  }
  RecordProperty("slowest_end_ms", std::to_string(slowest.count()));
  std::printf("slowest end after the signal, in a write: %lld ms\n",
              static_cast<long long>(slowest.count()));
}

// The terminal itself takes nothing (a pseudo-terminal whose other end nobody reads): the run
// waits in its write of the screen, the keys already typed. SIGTERM and SIGHUP end it there, the
// terminal's modes are given back as the run found them, and the message file holds the messages
// kept up to then.
TEST(StopSignals, RunWaitingInAWriteToTheTerminalEnds) {
  std::vector<testing::PacketMessage> messages;
  std::string kept_all = testing::lead_block("ABC");
  for (int i = 0; i < 300; ++i) {
    messages.push_back(testing::packet_message(
        "SENDER " + std::to_string(i),
        testing::lines_text({"a line of message " + std::to_string(i), "and one more"})));
    kept_all += messages.back().kept();
  }
  // The modes that every new pseudo-terminal starts with, which the program finds.
  const int fresh = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(fresh, 0);
  termios found{};
  ASSERT_EQ(tcgetattr(fresh, &found), 0);
  close(fresh);

  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    ScratchDir dir;
    write_file(dir / "messages.dat", testing::packet(messages));
    testing::PseudoTerminal pty(dir.path(), {"ABC"});
    ASSERT_TRUE(pty.started());
    pty.send(std::string(messages.size(), 'y'));
    EXPECT_TRUE(wait_until_full([&pty] { return pty.unread(); })) << "the terminal never filled";
    ASSERT_EQ(kill(pty.pid(), sig), 0);
    const testing::Ended ended = pty.wait_for_end(kBound);
    EXPECT_TRUE(ended.in_time) << "still running " << kBound.count() << " s after the signal";
    EXPECT_EQ(ended.signal, sig);
    const termios left = pty.modes();
    EXPECT_EQ(left.c_iflag, found.c_iflag);
    EXPECT_EQ(left.c_oflag, found.c_oflag);
    EXPECT_EQ(left.c_cflag, found.c_cflag);
    EXPECT_EQ(left.c_lflag, found.c_lflag);
    EXPECT_EQ(left.c_cc[VMIN], found.c_cc[VMIN]);
    EXPECT_EQ(left.c_cc[VTIME], found.c_cc[VTIME]);
    const std::string msg = contents(dir / "ABC.msg");
    EXPECT_GT(msg.size(), testing::kBlock) << "some messages were kept before the wait";
    EXPECT_LT(msg.size(), kept_all.size()) << "the run waited before the last";
    EXPECT_TRUE(kept_all.starts_with(msg));
  }
}

// --- At a terminal -----------------------------------------------------------------------------

TEST(StopSignals, TerminalRunEndsInEveryWait) {
  if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string lead = testing::lead_block("ABC");
  auto settle = [](pid_t, const fs::path&) { std::this_thread::sleep_for(150ms); };
  struct TerminalState {
    State state;
    std::string shown;    // text on the screen once the state is reached
    bool prompt = false;  // the end prompt: the report stands, and the prompt's line end follows
  };
  // The waits of every way of running, with the sign-off box on the screen, then those of a
  // terminal's own. A capture that is the run's own terminal is refused at once, so the
  // terminal read as a capture is another one, which nobody types on: the test holds its other
  // end.
  std::vector<TerminalState> states;
  for (State& state : testing::waiting_states(150ms))
    states.push_back({std::move(state), "Thank you for trying"});
  const int other_terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other_terminal, 0);
  ASSERT_EQ(grantpt(other_terminal), 0);
  ASSERT_EQ(unlockpt(other_terminal), 0);
  const std::string other_terminal_path = ptsname(other_terminal);
  const std::vector<TerminalState> at_terminal = {
      {{"capture from another terminal that nobody types on",
        {"ABC", other_terminal_path},
        [](const fs::path&) {},
        settle,
        {{"ABC.msg", lead}, {"Temp.rcs", ""}}},
       "Thank you for trying"},
      {{"key wait in a packet",
        {"ABC"},
        [](const fs::path& d) { write_file(d / "messages.dat", two_messages()); },
        settle,
        {{"ABC.msg", lead}}},
       "Press <y>"},
      {{"end prompt after a failure",
        {"ABC", "MISSING.TXT"},
        [](const fs::path&) {},
        settle,
        {{"ABC.msg", "(empty or none)"}}},
       "Hit any key to return to system",
       true},
  };
  states.insert(states.end(), at_terminal.begin(), at_terminal.end());

  std::chrono::milliseconds slowest{0};
  for (const int sig : {SIGTERM, SIGHUP}) {
    for (const TerminalState& t : states) {
      const State& state = t.state;
      SCOPED_TRACE(state.what + ", " + sigabbrev_np(sig));
      ScratchDir dir;
      state.make(dir.path());
      std::string line = kBinary;
      for (const std::string& a : state.args) line += " " + a;
      write_file(dir / "run.sh", "stty -g > before.txt\n" + line +
                                     "\necho \"exit=$?\"\nstty -g > after.txt\n"
                                     "cmp -s before.txt after.txt && echo 'stty same' || "
                                     "echo 'stty changed'\n");
      testing::Pane pane(80, 25, dir.path());
      ASSERT_TRUE(pane.started());
      pane.type("bash run.sh");
      EXPECT_TRUE(pane.wait_for_text(t.shown, 3s)) << "what was written is shown" << pane.dump();
      const pid_t pid = pane.wait_for_program();
      ASSERT_GT(pid, 0);
      state.reached(pid, dir.path());
      ASSERT_EQ(kill(pid, sig), 0);
      const std::chrono::milliseconds took = testing::wait_until_gone(pid, kBound);
      EXPECT_GE(took.count(), 0) << "still running " << kBound.count() << " s after the signal"
                                 << pane.dump();
      if (took.count() < 0) kill(pid, SIGKILL);
      slowest = std::max(slowest, took);
      EXPECT_TRUE(pane.wait_for_text("stty ")) << pane.dump();
      EXPECT_TRUE(pane.shows("exit=" + std::to_string(128 + sig))) << pane.dump();
      EXPECT_TRUE(pane.shows("stty same")) << pane.dump();
      EXPECT_TRUE(pane.given_back()) << pane.dump();
      if (t.prompt) {
        // The prompt's own line end was still written: the shell goes on at the start of the
        // next row (with its note of the signal), and the prompt's row holds nothing more.
        const testing::Screen s = pane.screen();
        int prompt_rows = 0;
        for (std::size_t r = 0; r + 1 < s.size(); ++r) {
          if (s[r].rfind("Hit any key to return to system", 0) != 0) continue;
          ++prompt_rows;
          EXPECT_EQ(s[r], "Hit any key to return to system") << pane.dump();
          EXPECT_NE(s[r + 1], "") << pane.dump();
        }
        EXPECT_EQ(prompt_rows, 1) << pane.dump();
      } else {
        EXPECT_FALSE(pane.shows(" in module MSGSIFT ")) << "no report" << pane.dump();
        EXPECT_FALSE(pane.shows("Hit any key")) << pane.dump();
      }
      expect_files(dir.path(), state.files);
    }
  }
  close(other_terminal);
  RecordProperty("slowest_end_ms", std::to_string(slowest.count()));
  std::printf("slowest end after the signal, at a terminal: %lld ms\n",
              static_cast<long long>(slowest.count()));
}

// The terminal closed under a run (its window shut): the hang-up ends the run in every state, and
// nothing is left running, let alone spinning.
TEST(StopSignals, ClosingTheTerminalEndsTheRun) {
  if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string lead = testing::lead_block("ABC");
  struct Case {
    std::string what;
    int columns, rows;
    std::vector<std::string> args;
    std::function<void(const fs::path&)> make;
    std::string shown;
    std::vector<FileCheck> files;
  };
  const std::vector<Case> cases = {
      {"key wait",
       80,
       25,
       {"ABC"},
       [](const fs::path& d) { write_file(d / "messages.dat", two_messages()); },
       "Press <y>",
       {{"ABC.msg", lead}}},
      {"end prompt", 80, 25, {"ABC", "MISSING.TXT"}, [](const fs::path&) {}, "Hit any key", {}},
      {"small-terminal notice",
       60,
       20,
       {"ABC"},
       [](const fs::path& d) {
         write_file(d / "messages.dat", two_messages());
         write_file(d / "ABC.msg", "earlier");
       },
       "msgsift needs a terminal",
       {{"ABC.msg", "earlier"}}},
      {"capture from a FIFO nobody writes",
       80,
       25,
       {"ABC", "CAP.TXT"},
       [](const fs::path& d) { make_fifo(d / "CAP.TXT"); },
       "Thank you for trying",
       {{"ABC.msg", lead}, {"Temp.rcs", ""}}},
      {"capture of an endless stream of bytes 0",
       80,
       25,
       {"ABC", "Z.TXT"},
       [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "Z.TXT"); },
       "Thank you for trying",
       {{"ABC.msg", lead}, {"Temp.rcs", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    c.make(dir.path());
    std::string line = kBinary;
    for (const std::string& a : c.args) line += " " + a;
    testing::Pane pane(c.columns, c.rows, dir.path());
    ASSERT_TRUE(pane.started());
    pane.type(line);
    EXPECT_TRUE(pane.wait_for_text(c.shown, 3s)) << pane.dump();
    const pid_t pid = pane.wait_for_program();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(150ms);
    pane.close();
    const std::chrono::milliseconds took = testing::wait_until_gone(pid, kBound);
    EXPECT_GE(took.count(), 0) << "still running " << kBound.count()
                               << " s after its terminal was closed";
    if (took.count() < 0) kill(pid, SIGKILL);
    expect_files(dir.path(), c.files);
  }
}

// --- Every other signal whose default action ends the process --------------------------------

// The signals besides SIGTERM and SIGHUP that would end the process by default. Those of
// `orderly` end the run as SIGTERM does; the others take the crash path, which gives the terminal
// back and lets the signal end the process at once. SIGKILL cannot be caught; SIGINT, SIGQUIT and
// SIGPIPE do nothing during a run, and SIGXFSZ fails as a full disk.
struct EndingSignal {
  int number;
  std::string name;
  bool orderly = true;
};
std::vector<EndingSignal> ending_signals(bool with_crashes) {
  std::vector<EndingSignal> all = {
      {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},  {SIGALRM, "SIGALRM"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},  {SIGXCPU, "SIGXCPU"},
      {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},    {SIGSTKFLT, "SIGSTKFLT"},
      {SIGRTMIN, "SIGRTMIN"},   {SIGRTMAX, "SIGRTMAX"}};
  if (with_crashes) {
    all.push_back({SIGSYS, "SIGSYS", false});
    all.push_back({SIGTRAP, "SIGTRAP", false});
  }
  return all;
}

// No core files from the signals that dump one by default, for the test's children.
class NoCoreFiles {
 public:
  NoCoreFiles() {
    getrlimit(RLIMIT_CORE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &saved_); }
  NoCoreFiles(const NoCoreFiles&) = delete;
  NoCoreFiles& operator=(const NoCoreFiles&) = delete;

 private:
  rlimit saved_{};
};

// Redirected: each signal ends a run that waits for a FIFO in the middle of a message, and a run
// that waits for the key of the second message after keeping the first, within the bound, with
// no report and every byte written so far in the message file.
TEST(StopSignals, EveryEndingSignalEndsARedirectedRunAsTermDoes) {
  const NoCoreFiles no_cores;
  const testing::PacketMessage first = testing::packet_message("ANN", testing::lines_text({"one"}));
  const testing::PacketMessage second =
      testing::packet_message("BOB", testing::lines_text({"two"}));
  const std::string after_a = message_file_of_a();
  for (const EndingSignal& sig : ending_signals(false)) {
    {
      SCOPED_TRACE("capture from a FIFO that stops in the middle of a message, " + sig.name);
      ScratchDir dir;
      ScratchDir streams;
      make_fifo(dir / "CAP.TXT");
      const int held = open((dir / "CAP.TXT").c_str(), O_RDWR);
      const std::string bytes = kMessageA + kStartOfB;
      ASSERT_EQ(write(held, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      const int in = open("/dev/null", O_RDONLY);
      const int out = open((streams / "out").c_str(), O_WRONLY | O_CREAT, 0644);
      const pid_t pid = testing::start_msgsift({"ABC", "CAP.TXT"}, dir.path(), {in, out, out});
      close(in);
      close(out);
      EXPECT_TRUE(testing::wait_until_open(pid, dir / "CAP.TXT"));
      wait_until_drained(held);
      ASSERT_EQ(kill(pid, sig.number), 0);
      const testing::Ended ended = testing::wait_for_end(pid, kBound);
      close(held);
      EXPECT_TRUE(ended.in_time) << "still running " << kBound.count() << " s after the signal";
      EXPECT_EQ(ended.signal, sig.number);
      expect_files(dir.path(), {{"ABC.msg", after_a}, {"Temp.rcs", ""}});
      EXPECT_EQ(read_file(streams / "out").find(" in module MSGSIFT "), std::string::npos)
          << "no report";
    }
    {
      SCOPED_TRACE("key wait after a kept message, " + sig.name);
      ScratchDir dir;
      ScratchDir streams;
      write_file(dir / "messages.dat", testing::packet({first, second}));
      int keys[2];
      ASSERT_EQ(pipe(keys), 0);
      const int out = open((streams / "out").c_str(), O_WRONLY | O_CREAT, 0644);
      const pid_t pid = testing::start_msgsift({"ABC"}, dir.path(), {keys[0], out, out});
      close(keys[0]);
      close(out);
      ASSERT_EQ(write(keys[1], "y", 1), 1);
      for (int i = 0; i < 5000 && testing::count_of(read_file(streams / "out"), "Press <y>") < 2;
           ++i) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(testing::count_of(read_file(streams / "out"), "Press <y>"), 2u);
      ASSERT_EQ(kill(pid, sig.number), 0);
      const testing::Ended ended = testing::wait_for_end(pid, kBound);
      close(keys[1]);
      EXPECT_TRUE(ended.in_time);
      EXPECT_EQ(ended.signal, sig.number);
      EXPECT_EQ(contents(dir / "ABC.msg"), testing::lead_block("ABC") + first.kept());
      EXPECT_EQ(read_file(streams / "out").find(" in module MSGSIFT "), std::string::npos)
          << "no report";
    }
  }
}

// The signals whose default action ends a process but that a run ignores: SIGINT and SIGQUIT (as
// the interrupt keys are), SIGPIPE and SIGXFSZ (a write that they would end fails instead). Sent
// at a key wait, none of them ends the run, which goes on to the keys that follow.
TEST(StopSignals, IgnoredSignalsLeaveARunGoingOn) {
  ScratchDir dir;
  ScratchDir streams;
  const testing::PacketMessage first = testing::packet_message("ANN", testing::lines_text({"one"}));
  write_file(dir / "messages.dat", testing::packet({first}));
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  const int out = open((streams / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  const pid_t pid = testing::start_msgsift({"ABC"}, dir.path(), {keys[0], out, out});
  close(keys[0]);
  close(out);
  wait_for_key_prompt(streams / "out");
  for (const int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ}) {
    EXPECT_EQ(kill(pid, sig), 0) << sigabbrev_np(sig);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(write(keys[1], "y", 1), 1);
  close(keys[1]);
  const testing::Ended ended = testing::wait_for_end(pid, kBound);
  EXPECT_TRUE(ended.in_time);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(contents(dir / "ABC.msg"), testing::lead_block("ABC") + first.kept());
}

// A run started with every one of these signals ignored goes on after each of them and ends as
// it would have, at the keys that follow.
TEST(StopSignals, EndingSignalsIgnoredFromTheStartAreIgnored) {
  ScratchDir dir;
  ScratchDir streams;
  const testing::PacketMessage first = testing::packet_message("ANN", testing::lines_text({"one"}));
  write_file(dir / "messages.dat", testing::packet({first}));
  std::vector<int> numbers;
  for (const EndingSignal& sig : ending_signals(false)) numbers.push_back(sig.number);
  const IgnoredRun run = run_with_signals_ignored(dir.path(), streams.path(), numbers, "y");
  EXPECT_TRUE(run.keys_taken) << "the run ended at a signal";
  const testing::Ended& ended = run.ended;
  EXPECT_TRUE(ended.in_time);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(contents(dir / "ABC.msg"), testing::lead_block("ABC") + first.kept());
}

// At a terminal: each signal at the key wait, sent after the first message was kept, ends the
// run with the terminal as it was found (stty -g the same, the cursor shown, autowrap on, no
// scroll region), no report and no prompt, and the process dies by that signal. Those that end
// the run as SIGTERM does leave the kept message in the message file. The limit on processor
// time is met as it comes in use: a conversion of an endless stream under `ulimit -t 1`.
TEST(StopSignals, EveryEndingSignalGivesTheTerminalBack) {
  if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const testing::PacketMessage first = testing::packet_message("ANN", testing::lines_text({"one"}));
  const testing::PacketMessage second =
      testing::packet_message("BOB", testing::lines_text({"two"}));
  struct Case {
    EndingSignal sig;
    bool by_cpu_limit = false;  // not sent: the run meets its limit of processor time
  };
  std::vector<Case> cases;
  for (const EndingSignal& sig : ending_signals(true)) cases.push_back({sig});
  cases.push_back({{SIGXCPU, "SIGXCPU"}, true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig.name + (c.by_cpu_limit ? " from ulimit -t" : " at the key wait"));
    ScratchDir dir;
    std::string line;
    if (c.by_cpu_limit) {
      fs::create_symlink("/dev/zero", dir / "Z.TXT");
      line = "(ulimit -S -t 1; exec " + kBinary + " ABC Z.TXT)";
    } else {
      write_file(dir / "messages.dat", testing::packet({first, second}));
      line = kBinary + " ABC";
    }
    write_file(dir / "run.sh", "ulimit -c 0\nstty -g > before.txt\n" + line +
                                   "\necho \"exit=$?\"\nstty -g > after.txt\n"
                                   "cmp -s before.txt after.txt && echo 'stty same' || "
                                   "echo 'stty changed'\n");
    testing::Pane pane(80, 25, dir.path());
    ASSERT_TRUE(pane.started());
    pane.type("bash run.sh");
    if (c.by_cpu_limit) {
      ASSERT_TRUE(pane.wait_for_text("Thank you for trying", 3s)) << pane.dump();
    } else {
      ASSERT_TRUE(pane.wait_for_text("Press <y>", 3s)) << pane.dump();
      pane.key("y");
      ASSERT_TRUE(pane.wait_for([](const testing::Screen& s) {
        bool bob = false, prompt = false;
        for (const std::string& row : s) {
          bob = bob || row.rfind("From: BOB", 0) == 0;
          prompt = prompt || row.rfind("Press <y>", 0) == 0;
        }
        return bob && prompt;
      })) << pane.dump();
    }
    const pid_t pid = pane.wait_for_program();
    ASSERT_GT(pid, 0);
    if (!c.by_cpu_limit) {
      ASSERT_EQ(kill(pid, c.sig.number), 0);
    }
    // The limit is a second of processor time, met a little after a second of spinning.
    const std::chrono::milliseconds took =
        testing::wait_until_gone(pid, c.by_cpu_limit ? kBound + 5s : kBound);
    EXPECT_GE(took.count(), 0) << "still running" << pane.dump();
    if (took.count() < 0) kill(pid, SIGKILL);
    EXPECT_TRUE(pane.wait_for_text("stty ")) << pane.dump();
    EXPECT_TRUE(pane.shows("exit=" + std::to_string(128 + c.sig.number))) << pane.dump();
    EXPECT_TRUE(pane.shows("stty same")) << pane.dump();
    EXPECT_TRUE(pane.given_back()) << pane.dump();
    EXPECT_FALSE(pane.shows(" in module MSGSIFT ")) << "no report" << pane.dump();
    EXPECT_FALSE(pane.shows("Hit any key")) << pane.dump();
    if (c.by_cpu_limit) {
      expect_files(dir.path(), {{"ABC.msg", testing::lead_block("ABC")}, {"Temp.rcs", ""}});
    } else if (c.sig.orderly) {
      EXPECT_EQ(contents(dir / "ABC.msg"), testing::lead_block("ABC") + first.kept());
    }
  }
}

}  // namespace
}  // namespace msgsift
