// End to end on a real terminal: msgsift runs in a tmux pane of a private tmux server, keys are
// sent to the pane, and what the pane shows is read back with capture-pane. At the end, two
// tests on a bare pseudo-terminal where the test itself plays the terminal.
#include "support/tmux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "screens/screens.h"
#include "support/pane.h"
#include "support/process.h"
#include "support/pty.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Screen;

using testing::have_tmux;
using testing::Pane;

// The packet of the preview tests: message n has the subject "Subject <name of n>".
const std::vector<std::string> kSubjects = {"Subject one", "Subject two", "Subject three",
                                            "Subject four", "Subject five"};

void put(std::string& block, std::size_t offset, std::size_t width, const std::string& value) {
  block.replace(offset, std::min(width, value.size()), value.substr(0, width));
}

std::string packet_header(std::size_t n) {
  std::string h(128, ' ');
  put(h, 1, 7, std::to_string(n + 1));
  put(h, 8, 8, "01-02-93");
  put(h, 16, 5, "12:00");
  put(h, 21, 25, "ALL");
  put(h, 46, 25, "SENDER " + std::to_string(n + 1));
  put(h, 71, 25, kSubjects[n]);
  put(h, 116, 6, " 2");
  h[122] = '\xe1';
  return h;
}

std::string packet_body(std::size_t n) {
  std::string body = "Text of " + kSubjects[n] +
                     "\xe3"
                     "Second line\xe3";
  body.resize(128, ' ');
  return body;
}

std::string make_packet() {
  std::string p(128, ' ');
  put(p, 0, 20, "Packet made by tests");
  for (std::size_t n = 0; n < kSubjects.size(); ++n) p += packet_header(n) + packet_body(n);
  return p;
}

// The message file holding the given messages of the packet, kept in that order.
std::string expected_message_file(const std::vector<std::size_t>& kept) {
  std::string file(128, ' ');
  put(file, 0, 3, "ABC");
  for (const std::size_t n : kept) {
    std::string h = packet_header(n);
    put(h, 1, 7, "      1");
    file += h + packet_body(n);
  }
  return file;
}

// Writes run.sh: the settings before, the program, its exit status, and whether the settings
// afterwards are the same.
void write_script(const testing::ScratchDir& dir, const std::string& program_line,
                  const std::string& before = "") {
  testing::write_file(dir / "run.sh", "stty -a > before.txt\n" + before + program_line +
                                          "\necho \"exit=$?\"\n"
                                          "stty -a > after.txt\n"
                                          "cmp -s before.txt after.txt && echo 'stty same' || "
                                          "echo 'stty changed'\n");
}

const std::string kBinary = testing::kMsgsift;

// Everything the run changed on the terminal is given back: cursor shown, autowrap on, no scroll
// region.
void expect_terminal_given_back(Pane& tmux, int rows, const std::string& what) {
  EXPECT_EQ(tmux.format("#{cursor_flag} #{wrap_flag}"), "1 1") << what;
  EXPECT_EQ(tmux.format("#{scroll_region_upper}-#{scroll_region_lower}"),
            "0-" + std::to_string(rows - 1))
      << what;
}

// Whether a row of the screen holds what a run says on standard error when it ends normally.
bool shows_closing_line(const Screen& s) {
  for (const std::string& row : s) {
    if (row.rfind("msgsift: kept ", 0) == 0 || row.rfind("msgsift: wrote ", 0) == 0) return true;
  }
  return false;
}

// The processor time a process has used, from /proc.
std::chrono::nanoseconds cpu_time(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = 0;
  schedstat >> ns;
  return std::chrono::nanoseconds(ns);
}

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  }
  testing::ScratchDir dir;
};

// The sign-off box at three terminal sizes, with the window placed by the cursor's row, and the
// terminal settings unchanged after the run.
TEST_F(TmuxTest, SignOffBoxAtThreeSizes) {
  struct Shape {
    int columns, rows;
    int cursor_row;  // where the cursor is put before the start (0: where the shell left it)
    int window_top;
  };
  // 80 x 24, the common default, shows the screen's rows 1 to 24.
  for (const Shape shape : {Shape{80, 25, 0, 1}, Shape{120, 40, 35, 11}, Shape{80, 24, 0, 1}}) {
    const std::string what = std::to_string(shape.columns) + "x" + std::to_string(shape.rows);
    testing::ScratchDir scratch;
    // An empty packet: the sign-off box before and after a mode that shows nothing.
    write_script(scratch, kBinary + " ABC",
                 shape.cursor_row == 0
                     ? "clear\n"
                     : "printf '\\033[" + std::to_string(shape.cursor_row) + ";1H'\n");
    Pane tmux(shape.columns, shape.rows, scratch.path());
    ASSERT_TRUE(tmux.started());
    tmux.type("bash run.sh");
    ASSERT_TRUE(tmux.wait_for_text("stty same")) << what << tmux.dump();
    const Screen s = tmux.screen();

    // The box lines stand one under another, from the window's top for the sizes where the
    // shell's lines after the run fit below the box (on the 24-row one they scroll it up).
    const std::string bottom = testing::utf8_of(sign_off_box().back());
    int bottom_row = -1;
    for (std::size_t r = 0; r < s.size(); ++r) {
      if (s[r] == bottom) bottom_row = static_cast<int>(r);
    }
    ASSERT_GE(bottom_row, 0) << what << tmux.dump();
    const int box_top = bottom_row - static_cast<int>(sign_off_box().size()) + 1;
    if (shape.rows >= 25) {
      EXPECT_EQ(box_top, shape.window_top - 1) << what << tmux.dump();
    }
    for (std::size_t i = 0; i < sign_off_box().size(); ++i) {
      const int r = box_top + static_cast<int>(i);
      if (r >= 0) {
        EXPECT_EQ(s[static_cast<std::size_t>(r)], testing::utf8_of(sign_off_box()[i]))
            << what << " line " << i;
      }
    }
    if (shape.rows >= 25) {
      // The run left the cursor on row 22 of the window, where its closing line stands once the
      // terminal is given back, and the shell went on below it.
      EXPECT_EQ(s[static_cast<std::size_t>(shape.window_top + 20)],
                "msgsift: kept 0 of 0 messages in ABC.msg")
          << what << tmux.dump();
      EXPECT_EQ(s[static_cast<std::size_t>(shape.window_top + 21)], "exit=0")
          << what << tmux.dump();
    } else {
      EXPECT_TRUE(tmux.wait_for_text("exit=0")) << what;
    }
    if (shape.window_top > 1) {
      EXPECT_EQ(s[0], "$ bash run.sh") << "rows above the window stay" << tmux.dump();
    }
    expect_terminal_given_back(tmux, shape.rows, what);
  }
}

// A packet preview: y, Ctrl-C, Space and Escape each act as soon as pressed; Ctrl-C is only a
// key that ignores the message; waiting for a key costs next to no processor time.
TEST_F(TmuxTest, PacketPreviewKeys) {
  testing::write_file(dir / "messages.dat", make_packet());
  write_script(dir, kBinary + " ABC");
  Pane tmux(80, 25, dir.path());
  ASSERT_TRUE(tmux.started());
  tmux.type("bash run.sh");
  ASSERT_TRUE(tmux.wait_for_text("Subj: Subject one")) << tmux.dump();
  ASSERT_TRUE(tmux.wait_for_text("Press <y> or <Space> to keep")) << tmux.dump();
  const Screen s = tmux.screen();
  EXPECT_EQ(s[0].substr(0, 31), "From: SENDER 1                 ");
  EXPECT_EQ(s[4], "Text of Subject one") << tmux.dump();
  EXPECT_EQ(s[22].rfind("Press <y>", 0), 0u) << tmux.dump();
  // While the run has the terminal: cursor hidden, no autowrap, rows 1-24 scroll.
  EXPECT_EQ(tmux.format("#{cursor_flag} #{wrap_flag}"), "0 0");
  EXPECT_EQ(tmux.format("#{scroll_region_upper}-#{scroll_region_lower}"), "0-23");

  const pid_t pid = tmux.wait_for_program();
  ASSERT_GT(pid, 0);
  const auto cpu_before = cpu_time(pid);
  std::this_thread::sleep_for(2s);
  const auto idle_cpu = cpu_time(pid) - cpu_before;
  EXPECT_LT(idle_cpu, 100ms) << "processor time while waiting 2 s for a key";
  RecordProperty(
      "idle_cpu_us_per_2s",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(idle_cpu).count()));

  struct Step {
    const char* key;
    const char* next_subject;
  };
  for (const Step step : {Step{"y", "Subj: Subject two"}, Step{"C-c", "Subj: Subject three"},
                          Step{"Space", "Subj: Subject four"}}) {
    const Clock::time_point pressed = Clock::now();
    tmux.key(step.key);
    ASSERT_TRUE(tmux.wait_for_text(step.next_subject, 3s)) << step.key << tmux.dump();
    EXPECT_LT(Clock::now() - pressed, 2s) << step.key;
    EXPECT_EQ(tmux.program(), pid) << "still the same run after " << step.key;
  }
  tmux.key("Escape");
  ASSERT_TRUE(tmux.wait_for_text("stty same", 3s)) << tmux.dump();
  EXPECT_TRUE(tmux.wait_for_text("exit=0")) << tmux.dump();
  EXPECT_FALSE(tmux.wait_for_text("^C", 0ms));
  EXPECT_EQ(testing::read_file(dir / "ABC.msg"), expected_message_file({0, 2}));
  expect_terminal_given_back(tmux, 25, "after the preview");
}

// After a failure: the report, then the prompt, which waits for one key; that key and the rest of
// its sequence are not shown and do not reach the shell.
TEST_F(TmuxTest, EndPromptAfterFailureWaitsForOneKey) {
  write_script(dir, kBinary + " ABC MISSING.TXT");
  Pane tmux(80, 25, dir.path());
  ASSERT_TRUE(tmux.started());
  tmux.type("bash run.sh");
  const std::string prompt = "Hit any key to return to system";
  ASSERT_TRUE(tmux.wait_for_text(prompt)) << tmux.dump();
  auto row_of = [](const Screen& s, const std::string& line) {
    for (std::size_t r = 0; r < s.size(); ++r) {
      if (s[r] == line) return static_cast<int>(r);
    }
    return -1;
  };
  Screen s = tmux.screen();
  const int prompt_row = row_of(s, prompt);
  ASSERT_GE(prompt_row, 2) << tmux.dump();
  EXPECT_EQ(s.at(static_cast<std::size_t>(prompt_row - 1)), "");
  EXPECT_EQ(s.at(static_cast<std::size_t>(prompt_row - 2))
                .rfind("File not found in module MSGSIFT  at address ", 0),
            0u)
      << tmux.dump();

  // Still waiting a while later.
  EXPECT_FALSE(tmux.wait_for_text("exit=", 800ms)) << tmux.dump();
  ASSERT_GT(tmux.program(), 0);
  // F1 sends several bytes: one key ends the wait, the rest is discarded too.
  tmux.key("F1");
  ASSERT_TRUE(tmux.wait_for_text("stty same")) << tmux.dump();
  s = tmux.screen();
  const int after = row_of(s, prompt);
  ASSERT_GE(after, 0) << tmux.dump();
  ASSERT_LT(after + 3, 25) << tmux.dump();
  EXPECT_EQ(s[static_cast<std::size_t>(after + 1)], "exit=255")
      << "the key was not shown" << tmux.dump();
  EXPECT_EQ(s[static_cast<std::size_t>(after + 3)], "$")
      << "nothing reached the shell" << tmux.dump();
  EXPECT_FALSE(shows_closing_line(s)) << "no closing line after a failure" << tmux.dump();
  expect_terminal_given_back(tmux, 25, "after the end prompt");
}

// Signals while waiting for a key. SIGTERM and SIGHUP: the run dies by the signal after closing
// its files, so the message file holds what was written. SIGSEGV and SIGABRT: the crash path
// gives the terminal back before the process dies (a sanitizer build may report first and end
// with its own exit code). Either way the terminal is as it was.
TEST_F(TmuxTest, TerminalRestoredAfterSignals) {
  for (const int sig : {SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) {
    const std::string what = strsignal(sig);
    const bool orderly = sig == SIGTERM || sig == SIGHUP;
    testing::ScratchDir scratch;
    testing::write_file(scratch / "messages.dat", make_packet());
    write_script(scratch, kBinary + " ABC");
    Pane tmux(80, 25, scratch.path());
    ASSERT_TRUE(tmux.started());
    tmux.type("bash run.sh");
    ASSERT_TRUE(tmux.wait_for_text("Subj: Subject one")) << what << tmux.dump();
    tmux.key("y");
    ASSERT_TRUE(tmux.wait_for_text("Subj: Subject two")) << what << tmux.dump();
    const pid_t pid = tmux.wait_for_program();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_TRUE(tmux.wait_for_text("stty same")) << what << tmux.dump();
    if (orderly) {
      EXPECT_TRUE(tmux.wait_for_text("exit=" + std::to_string(128 + sig), 0ms))
          << what << tmux.dump();
      EXPECT_EQ(testing::read_file(scratch / "ABC.msg"), expected_message_file({0})) << what;
    } else {
      EXPECT_TRUE(tmux.wait_for_text("exit=", 0ms)) << what;
      EXPECT_FALSE(tmux.wait_for_text("exit=0", 0ms)) << what << tmux.dump();
    }
    EXPECT_FALSE(tmux.wait_for_text("Hit any key", 0ms)) << "no prompt after a signal";
    EXPECT_FALSE(shows_closing_line(tmux.screen()))
        << "no closing line after a signal" << tmux.dump();
    expect_terminal_given_back(tmux, 25, what);
  }
}

// kill -TSTP: the terminal is given back while the run is stopped, and taken again and redrawn
// when the shell continues it.
TEST_F(TmuxTest, StopAndContinue) {
  testing::write_file(dir / "messages.dat", make_packet());
  Pane tmux(80, 25, dir.path());
  ASSERT_TRUE(tmux.started());
  tmux.type("stty -a > before.txt; clear");
  tmux.type(kBinary + " ABC");
  ASSERT_TRUE(tmux.wait_for_text("Subj: Subject one")) << tmux.dump();
  const pid_t pid = tmux.wait_for_program();
  ASSERT_GT(pid, 0);

  ASSERT_EQ(kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(tmux.wait_for_text("Stopped")) << tmux.dump();
  expect_terminal_given_back(tmux, 25, "while stopped");

  tmux.type("fg");
  ASSERT_TRUE(tmux.wait_for_format("#{cursor_flag} #{wrap_flag}", "0 0")) << tmux.dump();
  ASSERT_TRUE(tmux.wait_for([](const Screen& s) {
    return s[0].rfind("From: SENDER 1", 0) == 0 && s[2].rfind("Subj: Subject one", 0) == 0 &&
           s[22].rfind("Press <y>", 0) == 0 && s[5] == "Second line";
  })) << "redrawn after the continue"
      << tmux.dump();
  tmux.key("Escape");
  const Clock::time_point end = Clock::now() + 10s;
  while (tmux.program() > 0 && Clock::now() < end) std::this_thread::sleep_for(30ms);
  ASSERT_LT(tmux.program(), 0) << "the run ended" << tmux.dump();
  tmux.type("stty -a > after.txt; cmp -s before.txt after.txt && echo 'stty same'");
  EXPECT_TRUE(tmux.wait_for_text("stty same")) << tmux.dump();
  expect_terminal_given_back(tmux, 25, "after the run");
}

// A resize while waiting for a key redraws the window from the model.
TEST_F(TmuxTest, ResizeRedraws) {
  testing::write_file(dir / "messages.dat", make_packet());
  write_script(dir, kBinary + " ABC");
  Pane tmux(80, 25, dir.path());
  ASSERT_TRUE(tmux.started());
  tmux.type("bash run.sh");
  ASSERT_TRUE(tmux.wait_for_text("Press <y>")) << tmux.dump();

  // Smaller: the pane keeps its cursor row visible by pushing the top rows away; the redraw
  // brings the window's top rows back (rows 1 to 24 of the screen on a 24-row terminal).
  tmux.resize(80, 24);
  EXPECT_TRUE(tmux.wait_for([](const Screen& s) {
    return s[0].rfind("From: SENDER 1", 0) == 0 && s[4] == "Text of Subject one" &&
           s[22].rfind("Press <y>", 0) == 0;
  })) << tmux.dump();
  tmux.resize(120, 40);
  EXPECT_TRUE(tmux.wait_for([](const Screen& s) {
    return s[0].rfind("From: SENDER 1", 0) == 0 && s[22].rfind("Press <y>", 0) == 0;
  })) << tmux.dump();
  tmux.key("Escape");
  // (stty -a differs now: it shows the new size.)
  EXPECT_TRUE(tmux.wait_for_text("exit=0")) << tmux.dump();
  expect_terminal_given_back(tmux, 40, "after the resizes");
}

// A run that ends normally says what it achieved on standard error once the terminal is given
// back: the line stands on row 22, where the run left the cursor below the sign-off box, and the
// shell goes on under it.
TEST_F(TmuxTest, ClosingLineStandsBelowTheScreen) {
  struct Case {
    const char* what;
    std::string program_line;
    std::vector<std::string> keys;
    std::string closing;
  };
  const Case cases[] = {
      {"packet, Escape on the third message",
       kBinary + " ABC",
       {"y", "n", "Escape"},
       "msgsift: kept 1 of 3 messages in ABC.msg"},
      {"packet, to its end",
       kBinary + " ABC",
       {"y", "y", "n", "Space", "n"},
       "msgsift: kept 3 of 5 messages in ABC.msg"},
      {"capture", kBinary + " ABC CAP.TXT", {}, "msgsift: wrote 2 messages to ABC.msg"},
  };
  for (const Case& c : cases) {
    testing::ScratchDir scratch;
    testing::write_file(scratch / "messages.dat", make_packet());
    testing::write_file(scratch / "CAP.TXT",
                        "=\r\nSubj: ONE\r\n-\r\nbody\r\n=\r\nSubj: TWO\r\n-\r\nbody\r\n");
    write_script(scratch, c.program_line, "clear\n");
    Pane tmux(80, 25, scratch.path());
    ASSERT_TRUE(tmux.started());
    tmux.type("bash run.sh");
    for (const std::string& key : c.keys) {
      ASSERT_TRUE(tmux.wait_for_text("Press <y> or <Space> to keep")) << c.what << tmux.dump();
      const Screen before = tmux.screen();
      tmux.key(key);
      // The next key goes to the next message's prompt.
      ASSERT_TRUE(tmux.wait_for([&](const Screen& now) { return now != before; }))
          << c.what << tmux.dump();
    }
    ASSERT_TRUE(tmux.wait_for_text("stty same")) << c.what << tmux.dump();
    const Screen s = tmux.screen();
    for (std::size_t i = 0; i < sign_off_box().size(); ++i) {
      EXPECT_EQ(s[i], testing::utf8_of(sign_off_box()[i]))
          << c.what << " line " << i << tmux.dump();
    }
    EXPECT_EQ(s[21], c.closing) << c.what << tmux.dump();
    EXPECT_EQ(s[22], "exit=0") << c.what << tmux.dump();
    expect_terminal_given_back(tmux, 25, c.what);
  }
}

// Only one side on the terminal: with standard input redirected the screen is still drawn; with
// standard output redirected the keys still come raw and unechoed from the terminal.
TEST_F(TmuxTest, MixedRedirection) {
  {
    testing::ScratchDir scratch;
    testing::write_file(scratch / "messages.dat", make_packet());
    write_script(scratch, "printf 'yn' | " + kBinary + " ABC");
    Pane tmux(80, 25, scratch.path());
    ASSERT_TRUE(tmux.started());
    tmux.type("bash run.sh");
    ASSERT_TRUE(tmux.wait_for_text("stty same")) << tmux.dump();
    // The end of the input ended the run while message three was shown.
    EXPECT_TRUE(tmux.wait_for_text("Subj: Subject three", 0ms)) << tmux.dump();
    EXPECT_TRUE(tmux.wait_for_text("exit=0", 0ms)) << tmux.dump();
    EXPECT_EQ(testing::read_file(scratch / "ABC.msg"), expected_message_file({0}));
  }
  {
    testing::ScratchDir scratch;
    testing::write_file(scratch / "messages.dat", make_packet());
    write_script(scratch, kBinary + " ABC > out.txt");
    Pane tmux(80, 25, scratch.path());
    ASSERT_TRUE(tmux.started());
    tmux.type("bash run.sh");
    // Keys are sent once the terminal is in raw mode, so that nothing could be echoed anyway.
    const std::string tty = tmux.format("#{pane_tty}");
    const int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const Clock::time_point end = Clock::now() + 10s;
    termios mode{};
    while (Clock::now() < end &&
           (tcgetattr(fd, &mode) != 0 || (mode.c_lflag & ICANON) != 0 || tmux.program() < 0)) {
      std::this_thread::sleep_for(30ms);
    }
    close(fd);
    ASSERT_EQ(mode.c_lflag & (ICANON | ECHO | ISIG), 0u);
    tmux.key("Space");
    tmux.key("y");
    tmux.key("Escape");
    ASSERT_TRUE(tmux.wait_for_text("stty same")) << tmux.dump();
    const Screen s = tmux.screen();
    EXPECT_EQ(s[0], "$ bash run.sh");
    EXPECT_EQ(s[1], "msgsift: kept 2 of 3 messages in ABC.msg") << tmux.dump();
    EXPECT_EQ(s[2], "exit=0") << "no key was echoed" << tmux.dump();
    EXPECT_EQ(testing::read_file(scratch / "ABC.msg"), expected_message_file({0, 1}));
    EXPECT_NE(testing::read_file(scratch / "out.txt").find("Subj: Subject three"),
              std::string::npos);
  }
}

// --- On a bare pseudo-terminal, where the test plays the terminal ------------------------------

// A terminal that never answers where its cursor is: after a short wait the program takes the
// cursor to be on the last row, so on a 40-row terminal its window is rows 16-40.
TEST(PseudoTerminalTest, NoAnswerMeansTheLastRow) {
  testing::ScratchDir dir;
  testing::write_file(dir / "messages.dat", make_packet());
  testing::PtyOptions tall;
  tall.rows = 40;
  tall.columns = 100;
  testing::PseudoTerminal pty(dir.path(), {"ABC"}, tall);
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.read_until("\x1b[6n"));
  const Clock::time_point asked = Clock::now();
  ASSERT_TRUE(pty.read_until("Press <y>")) << pty.output();
  EXPECT_GE(Clock::now() - asked, 80ms) << "it waited for an answer first";
  // The sign-off screen's clear erases the window from its top row, row 16.
  EXPECT_NE(pty.output().find("\x1b[16;1H\x1b[80X"), std::string::npos);
  EXPECT_EQ(pty.output().find("\x1b[15;1H"), std::string::npos) << "nothing above the window";
  pty.send("\x1b");
  EXPECT_EQ(pty.wait_exit(), 0);
}

// Keys typed before the answer to the cursor question are kept, in order, and the answer itself
// never arrives as keys.
TEST(PseudoTerminalTest, KeysBeforeTheAnswerAreKept) {
  testing::ScratchDir dir;
  testing::write_file(dir / "messages.dat", make_packet());
  testing::PseudoTerminal pty(dir.path(), {"ABC"});
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.read_until("\x1b[6n"));
  // y keeps message one, Space message two, then the answer, then n ignores message three.
  pty.send("y \x1b[5;1Rn");
  ASSERT_TRUE(pty.read_until("Subject four")) << pty.output();
  pty.send("\x1b");
  EXPECT_EQ(pty.wait_exit(), 0);
  EXPECT_EQ(testing::read_file(dir / "ABC.msg"), expected_message_file({0, 1}));
}

}  // namespace
}  // namespace msgsift
