/*
 * Runs short session bodies against the console and compares the bytes, keys, cursor and exit code
 * that come out with what is expected. The first groups go through run_captured, which collects
 * output in a string and feeds keys from a script; the RealStdio group swaps descriptors 0 and 1
 * for temporary files or pipes, so the process's own input and output are used. A body can end
 * early, at a key poll past the end of input (exit code 0) or at a refused cursor position (255).
 * Results are therefore kept in variables outside the body and checked once the run is over.
 */
#include "rt/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rt/console/stream.h"
#include "rt/session/session.h"
#include "support/process.h"

namespace msgsift {
namespace {

using namespace std::string_literals;

struct Outcome {
  // Starts at -1, which is neither of the codes expected here (0 for a normal end, 255 for a
  // failure), so a run that never set it cannot pass.
  int exit_code = -1;
  std::string output;
};

// One run with the redirected byte stream captured and these keys on a redirected input.
Outcome run_captured(const std::function<void(Session&)>& body, std::string keys = "",
                     ScreenModel* final_screen = nullptr) {
  // The session writes through a pointer to o.output, so o has to outlive run_session; it does,
  // because the call returns only when the run is over.
  Outcome o;
  o.exit_code = run_session(
      body, SessionOptions{.console = {.captured_output = &o.output, .scripted_keys = keys},
                           .final_screen = final_screen});
  return o;
}

std::string rep(int n, char c) {
  return std::string(n, c);
}

// --- The redirected byte stream ----------------------------------------------------------------

struct StreamCase {
  const char* name;
  // Gets the session of a fresh run, so the count is 1 when the body starts.
  std::function<void(Session&)> body;
  std::string expected;
};

// The expected bytes follow from one sum: a text stays on the row when the count plus its length
// is at most 81; otherwise 13 10 goes out first, unless the count is 1 or the text is empty. After
// 40 bytes the count is 41, so 40 more fit (41 + 40 = 81) while 41 do not (82). The whole text
// moves to the new row; it is not split at the edge.
TEST(RedirectedOutput, WrittenTextsAsBytes) {
  const StreamCase cases[] = {
      {"texts and line ends",
       [&](Session& session) {
         console_write(session.console, "abc");
         console_write_line(session.console, "de");
         console_write_line(session.console, "");
       },
       "abcde\r\n\r\n"},
      {"13 and 10 each become 13 10, never wrapped or interpreted otherwise",
       [&](Session& session) {
         console_write(session.console, "a\rb\nc\r\nd\a\b\x1c\x1d\x1e\x1f");
       },
       "a\r\nb\r\nc\r\n\r\nd\a\b\x1c\x1d\x1e\x1f"},
      {"a text that fits the count exactly",
       [&](Session& session) {
         console_write(session.console, rep(40, 'a'));
         console_write(session.console, rep(40, 'b'));
         console_write(session.console, "c");
       },
       rep(40, 'a') + rep(40, 'b') + "\r\nc"},
      {"a text one byte too long for the count",
       [&](Session& session) {
         console_write(session.console, rep(40, 'a'));
         console_write(session.console, rep(41, 'b'));
       },
       rep(40, 'a') + "\r\n" + rep(41, 'b')},
      {"from count 1 a long text is never broken",
       [&](Session& session) {
         console_write(session.console, rep(100, 'x'));
         console_write(session.console, "y");
       },
       rep(100, 'x') + "\r\ny"},
      {"the empty text never causes a line end, even with the count past 81",
       [&](Session& session) {
         console_write(session.console, rep(100, 'x'));
         console_write(session.console, "");
       },
       rep(100, 'x')},
      {"a full row then a lone 13 gives an empty line",
       [&](Session& session) {
         console_write(session.console, rep(80, 'a'));
         // The count is 81 here, so this one byte does not fit and brings a line end of its own;
         // the 13 itself then becomes the second 13 10.
         console_write(session.console, "\r");
       },
       rep(80, 'a') + "\r\n\r\n"},
      {"a line form after a full row",
       [&](Session& session) {
         console_write_line(session.console, rep(80, 'a'));
         // The line form has put the count back to 1, so no second line end comes before this
         // text.
         console_write(session.console, "b");
       },
       rep(80, 'a') + "\r\nb"},
      {"11 and 12 set the count to 1 and pass through",
       [&](Session& session) {
         console_write(session.console, rep(50, 'x') + "\f");
         // Had the 50 bytes before the form feed still counted, these 80 would be preceded by 13
         // 10 (51 + 80 = 131). With the count at 1 they fit exactly.
         console_write(session.console, rep(80, 'y'));
         console_write_line(session.console, "");
         console_write(session.console, rep(50, 'x') + "\v");
         console_write(session.console, rep(80, 'y'));
       },
       rep(50, 'x') + "\f" + rep(80, 'y') + "\r\n" + rep(50, 'x') + "\v" + rep(80, 'y')},
      {"other control bytes count one each",
       [&](Session& session) {
         console_write(session.console, rep(78, 'x') + "\a");
         console_write(session.console, "y");  // count 80: one cell left
         console_write(session.console, "z");  // count 81: none left
       },
       rep(78, 'x') + "\ay\r\nz"},
      {"a tab past column 81 does not wrap",
       [&](Session& session) {
         // The 81 bytes go out from count 1, so nothing breaks them although the tab itself lies
         // past the 80th; the line end waits for the next text.
         console_write(session.console, rep(80, 'x') + "\t");
         console_write(session.console, "y");
       },
       rep(80, 'x') + "\t\r\ny"},
      {"clear and locate write nothing and leave the count alone",
       [&](Session& session) {
         console_clear(session.console);
         console_locate(session.console, 5, 5);
         console_write(session.console, rep(60, 'a'));
         console_locate(session.console, 1, 1);
         console_clear(session.console);
         // The count is still 61 from the 60 bytes above, and 61 + 30 = 91 forces the line end.
         // Had the locate or the clear reset it to 1, the two texts would be joined.
         console_write(session.console, rep(30, 'b'));
       },
       rep(60, 'a') + "\r\n" + rep(30, 'b')},
      {"plain bytes go out exactly as given",
       [&](Session& session) {
         console_write(session.console, "ab");
         console_write_plain(session.console, "\r\nX\r\n");
       },
       "ab\r\nX\r\n"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_captured(c.body);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.output, c.expected);
  }
}

// A tab moves the count to the next 8k + 1 above it. Writing exactly the bytes that then fit
// before column 81 and one byte more pins the count: the extra byte alone must be preceded by a
// line end.
TEST(RedirectedOutput, TabMovesTheCountToTheNextStop) {
  struct Case {
    int before;  // bytes written before the tab (count = before + 1)
    int stop;
  };
  const Case cases[] = {{0, 9}, {7, 9}, {8, 17}, {15, 17}, {40, 49}, {71, 73}, {72, 81}};
  for (const Case& c : cases) {
    SCOPED_TRACE("tab at count " + std::to_string(c.before + 1));
    const std::string lead = rep(c.before, 'a') + "\t";
    // Fills the row from the stop up to count 81. For 8 bytes before the tab the count goes from 9
    // to 17, and 81 - 17 = 64 bytes fit. A stop further right would break before the fill, and one
    // further left would leave room for the extra byte. With stop 81 the fill is empty and writes
    // nothing.
    const std::string fill = rep(81 - c.stop, 'f');
    const Outcome o = run_captured([&](Session& session) {
      console_write(session.console, lead);
      console_write(session.console, fill);
      console_write(session.console, "y");
    });
    EXPECT_EQ(o.output, lead + fill + "\r\ny");
  }
}

TEST(RedirectedOutput, EachRunStartsTheCountAfresh) {
  // Leaves the count at 51. If it carried over, the 40 bytes of the second run would need 91 and
  // start with a line end.
  run_captured([&](Session& session) { console_write(session.console, rep(50, 'x')); });
  const Outcome second =
      run_captured([&](Session& session) { console_write(session.console, rep(40, 'y')); });
  EXPECT_EQ(second.output, rep(40, 'y'));
}

// --- Placing the cursor --------------------------------------------------------------------------

TEST(ConsoleLocate, BoundsOfTheScreen) {
  struct Case {
    int row, column;
    bool accepted;
  };
  const Case cases[] = {
      {1, 1, true},   {25, 1, true},   {25, 80, true}, {1, 80, true},
      {0, 1, false},  {26, 1, false},  {1, 0, false},  {1, 81, false},
      {-1, 5, false}, {25, 81, false}, {0, 0, false},  {100, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.row << ", " << c.column << ")");
    bool went_on = false;
    Cursor after{};
    ScreenModel screen;
    const Outcome o = run_captured(
        [&](Session& session) {
          // A valid placement away from the corner, so that a refused one can be told from a
          // cursor reset to 1, 1.
          console_locate(session.console, 3, 4);
          console_locate(session.console, c.row, c.column);
          // Reached only when the placement is accepted. For a refused one the body is left at the
          // call before, which is why the cursor is then read from the final screen instead.
          after = console_screen(session.console).cursor();
          went_on = true;
        },
        "", &screen);
    EXPECT_EQ(went_on, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(o.exit_code, 0);
      EXPECT_EQ(o.output, "");
      EXPECT_EQ(after.row, c.row);
      EXPECT_EQ(after.column, c.column);
    } else {
      EXPECT_EQ(o.exit_code, 255);
      // The address in the report is masked before comparing, so the expected text does not depend
      // on its digits.
      EXPECT_EQ(testing::mask_location(o.output),
                "\r\nIllegal function call in module MSGSIFT  at address ####:####\r\n");
      // The check comes before any effect: the cursor stays where the previous placement put it.
      EXPECT_EQ(screen.cursor().row, 3);
      EXPECT_EQ(screen.cursor().column, 4);
    }
  }
}

// The text leaves the cursor in mid-row, yet a single 13 10 separates it from the report, the same
// one that starts the report when nothing has been written.
TEST(ConsoleLocate, FailureReportFollowsWrittenTextUndoubled) {
  const Outcome o = run_captured([&](Session& session) {
    console_write(session.console, "abc");
    console_locate(session.console, 1, 0);
  });
  EXPECT_EQ(o.exit_code, 255);
  EXPECT_EQ(testing::mask_location(o.output),
            "abc\r\nIllegal function call in module MSGSIFT  at address ####:####\r\n");
}

// --- Keys from a redirected input ----------------------------------------------------------------

TEST(KeyPoll, ScriptedBytesOneAtATimeThenTheRunEnds) {
  std::vector<Text> keys;
  bool went_on = false;
  const Outcome o = run_captured(
      [&](Session& session) {
        // Asks for one key more than the four scripted bytes. The fifth poll does not return an
        // empty text: it ends the run, so nothing is pushed and the line after the loop is not
        // reached. The zero byte arrives as a key of its own, not joined with the H after it.
        for (int i = 0; i < 5; ++i) keys.push_back(key_poll(session.console));
        went_on = true;
      },
      "a\0H\x1b"s);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.output, "");
  EXPECT_FALSE(went_on);
  EXPECT_EQ(keys, (std::vector<Text>{"a", "\0"s, "H", "\x1b"}));
}

TEST(KeyPoll, NoKeysEndsTheRunNormallyKeepingWhatWasWritten) {
  bool went_on = false;
  const Outcome o = run_captured([&](Session& session) {
    console_write_line(session.console, "prompt");
    key_poll(session.console);
    went_on = true;
  });
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_FALSE(went_on);
  EXPECT_EQ(o.output, "prompt\r\n");
}

// --- Standard input and output themselves --------------------------------------------------------

// Puts fds in place of standard input and output for one test, and back afterwards.
class StdioSwap {
 public:
  StdioSwap(int in, int out) {
    // Sends out what stdio still holds, such as the test framework's progress lines, before
    // descriptor 1 changes; otherwise it could end up in the output under test.
    std::fflush(nullptr);
    saved_in_ = dup(STDIN_FILENO);
    saved_out_ = dup(STDOUT_FILENO);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
  }
  ~StdioSwap() {
    // Anything stdio gathered during the swap must leave while descriptor 1 is still the
    // replacement, or it would appear on the real output.
    std::fflush(nullptr);
    // Putting the saved descriptors back also closes the duplicates made for the test. For a pipe,
    // that can be the last write end, and its closing is what lets a reader see the end.
    dup2(saved_in_, STDIN_FILENO);
    dup2(saved_out_, STDOUT_FILENO);
    close(saved_in_);
    close(saved_out_);
  }
  StdioSwap(const StdioSwap&) = delete;
  StdioSwap& operator=(const StdioSwap&) = delete;

 private:
  int saved_in_ = -1;
  int saved_out_ = -1;
};

// A temporary file holding `bytes`, read back whole by contents().
class TempFile {
 public:
  explicit TempFile(const std::string& bytes = "") : file_(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    // The run reads through the descriptor, not this FILE, so the bytes must leave the stdio
    // buffer, and the offset must go back to 0 or the first read would find the end.
    std::fflush(file_);
    lseek(fd(), 0, SEEK_SET);
  }
  ~TempFile() { std::fclose(file_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fileno(file_); }
  std::string contents() const {
    std::string all;
    char chunk[8192];
    // Duplicates of a descriptor share one file offset, so this rewind also moves the swapped-in
    // copy. Call it after the run, when nothing writes there any more.
    lseek(fd(), 0, SEEK_SET);
    for (ssize_t n; (n = read(fd(), chunk, sizeof chunk)) > 0;) all.append(chunk, n);
    return all;
  }

 private:
  std::FILE* file_;
};

// Message text written one byte at a time, line forms, tabs, controls and the key wait.
void mixed_body(Console& console, std::vector<Text>& keys) {
  console_write_line(console, "header");
  // 150000 bytes make exactly 1875 rows of 80, which leaves the count at 81, so the text after the
  // loop starts with a line end.
  for (int i = 0; i < 150000; ++i) {
    console_write(console, Text(1, static_cast<char>('a' + i % 26)));
  }
  console_write(console, "\t\r\n\f\a");
  console_clear(console);
  console_locate(console, 10, 10);
  // The form feed set the count to 1 and the 7 after it made it 2, so 79 bytes fit exactly (2 + 79
  // = 81).
  console_write_line(console, rep(79, 'z'));
  // Has no exit of its own: the poll after the last key ends the run. The caller's vector keeps
  // the keys read until then.
  for (;;) keys.push_back(key_poll(console));
}

TEST(RealStdio, RedirectedStdoutCarriesTheSameStreamAsCapture) {
  std::vector<Text> captured_keys;
  const Outcome expected =
      run_captured([&](Session& session) { mixed_body(session.console, captured_keys); }, "k\r");

  TempFile in("k\r");
  TempFile out;
  std::vector<Text> keys;
  int code = -1;
  {
    // The checks stay outside this scope, because a failure message printed inside it would go
    // into the output file.
    StdioSwap swap(in.fd(), out.fd());
    code = run_session([&](Session& session) { mixed_body(session.console, keys); });
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(keys, (std::vector<Text>{"k", "\r"}));
  EXPECT_EQ(keys, captured_keys);
  const std::string got = out.contents();
  EXPECT_EQ(got.size(), expected.output.size());
  // Compared as a plain condition, so that a mismatch does not print two streams of more than
  // 150000 bytes.
  EXPECT_TRUE(got == expected.output) << "the fd stream differs from the captured stream";
}

// Whatever was written before a key wait must be out before the wait blocks: here the key only
// arrives once the prompt has been seen on the other end of the pipe.
TEST(RealStdio, OutputIsPushedBeforeWaitingForAKey) {
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  bool prompt_seen = false;
  std::thread user([&] {
    std::string seen;
    char chunk[256];
    pollfd pfd{out_pipe[0], POLLIN, 0};
    // The prompt may come in pieces, so it is searched for in all that was read so far. Each wait
    // is limited to 5 seconds; after that the key is sent anyway, and a prompt held back fails the
    // test instead of hanging it.
    while (seen.find("Press a key") == std::string::npos && poll(&pfd, 1, 5000) > 0) {
      const ssize_t n = read(out_pipe[0], chunk, sizeof chunk);
      if (n <= 0) break;
      seen.append(chunk, n);
    }
    prompt_seen = seen.find("Press a key") != std::string::npos;
    [[maybe_unused]] const ssize_t w = write(in_pipe[1], "y", 1);
    // Closes the only write end of the input pipe, which gives the second key poll its end of
    // input and so ends the run.
    close(in_pipe[1]);
  });
  Text key;
  int code = -1;
  {
    StdioSwap swap(in_pipe[0], out_pipe[1]);
    code = run_session([&](Session& session) {
      console_write(session.console, "Press a key");
      key = key_poll(session.console);
      key_poll(session.console);  // end of input
    });
  }
  // Must come before prompt_seen is read, since the thread writes it without a lock, and before
  // the pipe ends it uses are closed.
  user.join();
  close(in_pipe[0]);
  close(out_pipe[0]);
  close(out_pipe[1]);
  EXPECT_TRUE(prompt_seen);
  EXPECT_EQ(key, "y");
  EXPECT_EQ(code, 0);
}

// A long run's output reaches standard output while the run goes on, not only at its end.
TEST(RealStdio, LongOutputStreamsOutDuringTheRun) {
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  std::atomic<std::size_t> received{0};
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = read(out_pipe[0], chunk, sizeof chunk)) > 0;) received += n;
  });
  constexpr std::size_t kTotal = 1 << 20;
  std::size_t received_before_end = 0;
  TempFile in;
  {
    StdioSwap swap(in.fd(), out_pipe[1]);
    // If this end stayed open, the reader would never get a read of 0 after the swap is undone,
    // and the join would wait forever.
    close(out_pipe[1]);  // the swapped-in copy is now the only write end
    run_session([&](Session& session) {
      for (std::size_t i = 0; i < kTotal; ++i) console_write_line(session.console, "");
      // Taken inside the body, before the end of the run can push out a remainder. Of the 2097152
      // bytes written (two for each line end), at least half must have arrived by now.
      received_before_end = received;
    });
  }
  reader.join();
  close(out_pipe[0]);
  EXPECT_EQ(received, 2 * kTotal);
  EXPECT_GE(received_before_end, kTotal);
}

TEST(RealStdio, EmptyStdinEndsTheRunAtTheFirstPoll) {
  TempFile in;
  TempFile out;
  bool went_on = false;
  int code = -1;
  {
    StdioSwap swap(in.fd(), out.fd());
    code = run_session([&](Session& session) {
      console_write(session.console, "bye");
      key_poll(session.console);
      went_on = true;
    });
  }
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(went_on);
  EXPECT_EQ(out.contents(), "bye");
}

// A standard output that takes nothing (a pipe with no reader) is ignored; the run goes on.
TEST(RealStdio, WritesThatStdoutRefusesAreDropped) {
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  // With no read end left, a write fails and raises SIGPIPE, whose default action would end the
  // whole test process; the checks below are reached only if that does not happen.
  close(out_pipe[0]);
  TempFile in;
  bool finished = false;
  int code = -1;
  {
    StdioSwap swap(in.fd(), out_pipe[1]);
    code = run_session([&](Session& session) {
      // Far more than is gathered before a write: the pipe refuses several writes.
      for (int i = 0; i < 200000; ++i) console_write(session.console, "x");
      console_write_line(session.console, "more");
      finished = true;
    });
  }
  close(out_pipe[1]);
  EXPECT_TRUE(finished);
  EXPECT_EQ(code, 0);
}

TEST(RealStdio, FailureReportGoesToStdout) {
  TempFile in;
  TempFile out;
  int code = -1;
  {
    StdioSwap swap(in.fd(), out.fd());
    code = run_session([&](Session& session) {
      console_write(session.console, "x");
      // Row 26 is one past the last. The text written before it and the report must both reach the
      // descriptor, in that order, although the run ends in a failure.
      console_locate(session.console, 26, 1);
    });
  }
  EXPECT_EQ(code, 255);
  EXPECT_EQ(testing::mask_location(out.contents()),
            "x\r\nIllegal function call in module MSGSIFT  at address ####:####\r\n");
}

}  // namespace
}  // namespace msgsift
