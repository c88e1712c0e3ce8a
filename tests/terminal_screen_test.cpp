// How the 80 x 25 screen lies on a real terminal, in a tmux pane: a terminal too small for the
// screen (the notice), and resizes (nothing outside the screen ever holds a copy of its text).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/packet-builder.h"
#include "support/pane.h"
#include "support/process.h"
#include "support/spawn.h"
#include "support/tmux.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Pane;
using testing::ScratchDir;
using testing::Screen;
using testing::write_file;

const std::string kBinary = MSGSIFT_BINARY;

class TerminalScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

// Waits until the program under the pane has ended.
bool wait_until_ended(Pane& pane) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (pane.program() > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// --- A terminal smaller than the screen --------------------------------------------------------

const std::string kNotice = "msgsift needs a terminal of at least 80 x 24; this one is ";

// The notice wrapped over the first rows of a narrow terminal, read back as one line: the rows
// up to the first empty one, each filled out to the terminal's width, then joined.
std::string first_rows_joined(const Screen& s, int columns) {
  std::string joined;
  for (const std::string& row : s) {
    if (row.empty()) break;
    joined +=
        row +
        std::string(static_cast<std::size_t>(std::max(0, columns - static_cast<int>(row.size()))),
                    ' ');
  }
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return joined;
}

bool shows_only_the_notice(const Screen& s, int columns, int rows) {
  const std::string notice = kNotice + std::to_string(columns) + " x " + std::to_string(rows);
  if (first_rows_joined(s, columns) != notice) return false;
  const std::size_t used =
      (notice.size() + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns);
  for (std::size_t r = used; r < s.size(); ++r) {
    if (!s[r].empty()) return false;
  }
  return true;
}

std::string two_message_packet() {
  return testing::packet({testing::packet_message("ANN", testing::lines_text({"one"})),
                          testing::packet_message("BOB", testing::lines_text({"two"}))});
}

// Started at 40 x 10: only the notice, no file touched, keys typed meanwhile discarded; at a size
// that fits, the screen and the run go on from where they were.
TEST_F(TerminalScreen, SmallTerminalShowsTheNoticeUntilItFits) {
  ScratchDir dir;
  write_file(dir / "messages.dat", two_message_packet());
  write_file(dir / "ABC.msg", "an earlier message file");
  Pane pane(40, 10, dir.path());
  ASSERT_TRUE(pane.started());
  pane.type("clear; " + kBinary + " ABC");
  ASSERT_TRUE(pane.wait_for([](const Screen& s) { return shows_only_the_notice(s, 40, 10); }))
      << pane.dump();
  EXPECT_FALSE(pane.cursor_shown());
  EXPECT_EQ(testing::read_file(dir / "ABC.msg"), "an earlier message file");
  pane.key("y");
  std::this_thread::sleep_for(200ms);

  // Still too small, in each way: the notice follows the size.
  pane.resize(79, 30);
  ASSERT_TRUE(pane.wait_for([](const Screen& s) { return shows_only_the_notice(s, 79, 30); }))
      << pane.dump();
  pane.resize(100, 23);
  ASSERT_TRUE(pane.wait_for([](const Screen& s) { return shows_only_the_notice(s, 100, 23); }))
      << pane.dump();
  EXPECT_EQ(testing::read_file(dir / "ABC.msg"), "an earlier message file");

  pane.resize(80, 25);
  ASSERT_TRUE(pane.wait_for([](const Screen& s) {
    return s[0].rfind("From: ANN", 0) == 0 && s[22].rfind("Press <y>", 0) == 0;
  })) << pane.dump();
  // The y typed during the notice was not taken: message one still waits for its key.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(pane.screen()[0].rfind("From: ANN", 0), 0u) << pane.dump();
  pane.key("n");
  ASSERT_TRUE(pane.wait_for_text("From: BOB")) << pane.dump();
  pane.key("Escape");
  ASSERT_TRUE(wait_until_ended(pane)) << pane.dump();
  EXPECT_EQ(testing::read_file(dir / "ABC.msg"), testing::lead_block("ABC"));
  EXPECT_TRUE(pane.given_back());
}

// SIGTERM or SIGHUP while the notice waits at the start: nothing has been emptied or written.
TEST_F(TerminalScreen, SignalDuringTheNotice) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    ScratchDir dir;
    write_file(dir / "messages.dat", two_message_packet());
    write_file(dir / "ABC.msg", "an earlier message file");
    write_file(dir / "run.sh", "stty -g > before.txt\n" + kBinary +
                                   " ABC\necho \"exit=$?\"\nstty -g > after.txt\n"
                                   "cmp -s before.txt after.txt && echo 'stty same'\n");
    Pane pane(50, 12, dir.path());
    ASSERT_TRUE(pane.started());
    pane.type("clear; bash run.sh");
    ASSERT_TRUE(pane.wait_for([](const Screen& s) { return shows_only_the_notice(s, 50, 12); }))
        << pane.dump();
    const pid_t pid = pane.wait_for_program();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_GE(testing::wait_until_gone(pid, 3s).count(), 0) << pane.dump();
    ASSERT_TRUE(pane.wait_for_text("exit=")) << pane.dump();
    EXPECT_TRUE(pane.shows("exit=" + std::to_string(128 + sig))) << pane.dump();
    EXPECT_TRUE(pane.wait_for_text("stty same")) << pane.dump();
    EXPECT_TRUE(pane.given_back());
    EXPECT_EQ(testing::read_file(dir / "ABC.msg"), "an earlier message file");
    EXPECT_EQ(testing::read_file(dir / "messages.dat"), two_message_packet());
  }
}

// Shrunk at the packet prompt: the notice; grown again: the same screen as before, waiting for
// the same key.
TEST_F(TerminalScreen, ShrinkingAtThePromptShowsTheNotice) {
  ScratchDir dir;
  write_file(dir / "messages.dat", two_message_packet());
  Pane pane(80, 25, dir.path());
  ASSERT_TRUE(pane.started());
  pane.type("clear; " + kBinary + " ABC");
  ASSERT_TRUE(pane.wait_for_text("Press <y>")) << pane.dump();
  const Screen before = pane.screen();
  pane.resize(60, 30);
  ASSERT_TRUE(pane.wait_for([](const Screen& s) { return shows_only_the_notice(s, 60, 30); }))
      << pane.dump();
  pane.resize(80, 25);
  ASSERT_TRUE(pane.wait_for([&](const Screen& s) { return s == before; })) << pane.dump();
  pane.key("y");
  ASSERT_TRUE(pane.wait_for_text("From: BOB")) << pane.dump();
  pane.key("Escape");
  ASSERT_TRUE(wait_until_ended(pane)) << pane.dump();
  const auto kept = testing::packet_message("ANN", testing::lines_text({"one"})).kept();
  EXPECT_EQ(testing::read_file(dir / "ABC.msg"), testing::lead_block("ABC") + kept);
}

// --- Resizes ------------------------------------------------------------------------------------

// The number of code points in a row of UTF-8.
std::size_t glyphs(const std::string& row) {
  std::size_t n = 0;
  for (const char ch : row) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Every cell outside the placed screen (rows 1 to 25, columns 1 to 80) is blank or holds what the
// terminal held before the run: the numbers of `seq` and the shell's lines. No screen text is
// there, and each of `once` stands exactly once on the whole terminal.
void expect_nothing_outside(const Screen& s, const std::vector<std::string>& once,
                            const std::string& what, const std::string& dump) {
  const std::regex before_the_run("[0-9]*|\\$( .*)?");
  for (std::size_t r = 0; r < s.size(); ++r) {
    if (r < 25) {
      EXPECT_LE(glyphs(s[r]), 80u) << what << ": row " << r + 1 << " past column 80" << dump;
    } else {
      EXPECT_TRUE(std::regex_match(s[r], before_the_run))
          << what << ": row " << r + 1 << " holds '" << s[r] << "'" << dump;
    }
  }
  for (const std::string& text : once) {
    std::size_t count = 0;
    for (const std::string& row : s) count += row.find(text) != std::string::npos ? 1 : 0;
    EXPECT_EQ(count, 1u) << what << ": '" << text << "' shown " << count << " times" << dump;
  }
}

struct Size {
  int columns, rows;
};
// Grown, shrunk (to the 24 rows that still fit) and grown again.
const Size kResizes[] = {{100, 30}, {80, 24}, {120, 40}};

TEST_F(TerminalScreen, ResizesAtThePromptLeaveNoCopies) {
  ScratchDir dir;
  write_file(dir / "messages.dat", two_message_packet());
  Pane pane(80, 25, dir.path());
  ASSERT_TRUE(pane.started());
  pane.type("seq 100; " + kBinary + " ABC");
  ASSERT_TRUE(pane.wait_for_text("Press <y>")) << pane.dump();
  for (const Size size : kResizes) {
    const std::string what = std::to_string(size.columns) + " x " + std::to_string(size.rows);
    pane.resize(size.columns, size.rows);
    ASSERT_TRUE(pane.wait_for([&](const Screen& s) {
      return static_cast<int>(s.size()) == size.rows && s[0].rfind("From: ANN", 0) == 0 &&
             s[22].rfind("Press <y>", 0) == 0;
    })) << what
        << pane.dump();
    std::this_thread::sleep_for(100ms);
    expect_nothing_outside(pane.screen(), {"Press <y>", "From: ANN"}, what, pane.dump());
  }
  // Later messages and the end of the run leave nothing behind either.
  pane.key("n");
  ASSERT_TRUE(pane.wait_for_text("From: BOB")) << pane.dump();
  expect_nothing_outside(pane.screen(), {"Press <y>", "From: BOB"}, "next message", pane.dump());
  pane.key("Escape");
  ASSERT_TRUE(wait_until_ended(pane)) << pane.dump();
  ASSERT_TRUE(pane.wait_for_text("Thank you for trying")) << pane.dump();
  expect_nothing_outside(pane.screen(), {"Thank you for trying"}, "after the run", pane.dump());
}

TEST_F(TerminalScreen, ResizesDuringCaptureOutputLeaveNoCopies) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "CAP.TXT").c_str(), 0644), 0);
  Pane pane(80, 25, dir.path());
  ASSERT_TRUE(pane.started());
  pane.type("seq 100; " + kBinary + " ABC CAP.TXT");
  // The capture comes as the test writes it: a first message, then a wait.
  const pid_t pid = pane.wait_for_program();
  ASSERT_GT(pid, 0);
  const int feed = open((dir / "CAP.TXT").c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  auto send = [feed](const std::string& bytes) {
    ASSERT_EQ(write(feed, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  send("=====\r\nFrom: ANN\r\nSubj: first\r\n-----\r\nbody of the first\r\n=====\r\n");
  ASSERT_TRUE(pane.wait_for_text("Subj:first")) << pane.dump();
  for (const Size size : kResizes) {
    const std::string what = std::to_string(size.columns) + " x " + std::to_string(size.rows);
    pane.resize(size.columns, size.rows);
    ASSERT_TRUE(pane.wait_for([&](const Screen& s) {
      return static_cast<int>(s.size()) == size.rows && s[4].rfind("Subj:first", 0) == 0;
    })) << what
        << pane.dump();
    std::this_thread::sleep_for(100ms);
    expect_nothing_outside(pane.screen(), {"Subj:first", "body of the first"}, what, pane.dump());
  }
  send("From: BOB\r\nSubj: second\r\n-----\r\nbody of the second\r\n");
  close(feed);
  ASSERT_TRUE(wait_until_ended(pane)) << pane.dump();
  ASSERT_TRUE(pane.wait_for_text("Thank you for trying")) << pane.dump();
  expect_nothing_outside(pane.screen(), {"Thank you for trying"}, "after the run", pane.dump());
  EXPECT_FALSE(pane.shows("Subj:")) << pane.dump();
}

}  // namespace
}  // namespace msgsift
