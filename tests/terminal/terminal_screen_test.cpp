// How the 80 x 25 screen lies on a real terminal, in a tmux pane: the end prompt after a failure
// (its rows, its cursor, no echo of a key), a terminal too small for the screen (the notice),
// and resizes (nothing outside the screen ever holds a copy of its text).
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
#include "screens/screens.h"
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
using testing::utf8_of;
using testing::write_file;

const std::string kBinary = testing::kMsgsift;
const std::string kEndPrompt = "Hit any key to return to system";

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

// The screen with every failure location masked.
Screen masked(Screen s) {
  for (std::string& row : s) row = testing::mask_location(row);
  return s;
}

std::string report(const std::string& message) {
  return message + " in module MSGSIFT  at address ####:####";
}

// --- The end prompt ------------------------------------------------------------------------------

// A key pressed while the report and the prompt are being shown is never echoed, and one typed
// before the prompt's pause is over does not end its wait.
TEST_F(TerminalScreen, EndPromptShowsNoKey) {
  for (const int delay_ms : {50, 100, 150, 200, 250, 300, 400}) {
    SCOPED_TRACE("q typed " + std::to_string(delay_ms) + " ms after Enter");
    ScratchDir dir;
    Pane pane(80, 25, dir.path());
    ASSERT_TRUE(pane.started());
    pane.type(kBinary + " ABC MISSING.TXT");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    pane.key("q", true);
    ASSERT_TRUE(pane.wait_for_text(kEndPrompt)) << pane.dump();
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(pane.shows("q")) << pane.dump();
    if (delay_ms <= 150) {
      // Typed well before the prompt's pause was over (it ends 300 ms after the prompt, which
      // comes after the program's start): discarded, and the prompt still waits.
      EXPECT_GT(pane.program(), 0) << "the prompt no longer waits" << pane.dump();
    }
    if (pane.program() > 0) pane.key("x", true);
    ASSERT_TRUE(wait_until_ended(pane)) << pane.dump();
    ASSERT_TRUE(pane.wait_for([](const Screen& s) { return s[23] == "$"; })) << pane.dump();
    EXPECT_FALSE(pane.shows("q")) << pane.dump();
    EXPECT_FALSE(pane.shows("x")) << pane.dump();
    const Screen s = pane.screen();
    EXPECT_EQ(s[22], kEndPrompt) << pane.dump();
    EXPECT_TRUE(pane.given_back());
  }
}

// The screen at the end prompt and after its key, cell for cell, after a failure right after the
// sign-off screen, with the cursor at the top and at the bottom of the window when the run
// started: the report's and the prompt's line ends scroll rows 1 to 24 only, the prompt stands on
// row 24 with the cursor after it, and row 25 stays blank.
TEST_F(TerminalScreen, EndPromptAfterTheSignOffScreen) {
  Screen at_prompt(25);
  const std::vector<Text>& box = sign_off_box();
  for (std::size_t i = 1; i < box.size(); ++i) at_prompt[i - 1] = utf8_of(box[i]);
  at_prompt[21] = report("File not found");
  at_prompt[23] = kEndPrompt;
  // After the key, the closing line end: everything up one more row, the cursor at row 24,
  // column 1, where the shell goes on.
  Screen after(at_prompt.begin() + 1, at_prompt.end() - 1);
  after.push_back("$");
  after.push_back("");

  for (const bool from_bottom : {false, true}) {
    SCOPED_TRACE(from_bottom ? "started on the bottom row" : "started on the top row");
    ScratchDir dir;
    Pane pane(80, 25, dir.path());
    ASSERT_TRUE(pane.started());
    pane.type(from_bottom ? "printf '\\033[25;1H'" : "clear");
    ASSERT_TRUE(pane.wait_for([&](const Screen& s) { return (from_bottom ? s[24] : s[0]) == "$"; }))
        << pane.dump();
    pane.type(kBinary + " ABC nofile.txt");
    ASSERT_TRUE(pane.wait_for_text(kEndPrompt)) << pane.dump();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(masked(pane.screen()), at_prompt) << pane.dump();
    EXPECT_EQ(pane.cursor(), std::make_pair(24, 32));
    EXPECT_TRUE(pane.cursor_shown());

    std::this_thread::sleep_for(400ms);  // past the prompt's pause
    pane.key("Enter");
    ASSERT_TRUE(wait_until_ended(pane)) << pane.dump();
    ASSERT_TRUE(pane.wait_for([](const Screen& s) { return s[23] == "$"; })) << pane.dump();
    EXPECT_EQ(masked(pane.screen()), after) << pane.dump();
    EXPECT_EQ(pane.cursor(), std::make_pair(24, 3)) << "the shell's prompt where the run left off";
    EXPECT_TRUE(pane.given_back());
  }
}

// A failure while a packet preview is shown (the message file reaches the file-size limit when
// the kept message is written): the preview scrolls up under the report and the prompt as the
// sign-off screen does.
TEST_F(TerminalScreen, EndPromptAfterAFailureInAPreview) {
  ScratchDir dir;
  std::vector<std::string> lines;
  for (int i = 1; i <= 15; ++i) lines.push_back("text line " + std::to_string(i));
  std::string text = testing::lines_text(lines);
  text.resize(8 * testing::kBlock, ' ');  // eight text blocks: more than the limit allows
  write_file(dir / "messages.dat", testing::packet({testing::packet_message("ANN", text)}));
  // 1024 bytes: the first block and the first 896 bytes of the message fit.
  write_file(dir / "run.sh", "(ulimit -f 1; exec " + kBinary + " ABC)\n");
  Pane pane(80, 25, dir.path());
  ASSERT_TRUE(pane.started());
  pane.type("clear; bash run.sh");
  ASSERT_TRUE(pane.wait_for_text("Press <y>")) << pane.dump();
  const Screen preview = pane.screen();
  ASSERT_EQ(preview[22].rfind("Press <y>", 0), 0u) << pane.dump();
  ASSERT_EQ(preview[4], "text line 1") << pane.dump();

  Screen at_prompt(preview.begin() + 3, preview.begin() + 24);  // rows 4 to 24, up three rows
  at_prompt.push_back(report("Disk full"));
  at_prompt.push_back("");
  at_prompt.push_back(kEndPrompt);
  at_prompt.push_back(preview[24]);
  Screen after(at_prompt.begin() + 1, at_prompt.end() - 1);
  after.push_back("$");
  after.push_back(preview[24]);

  pane.key("y");
  ASSERT_TRUE(pane.wait_for_text(kEndPrompt)) << pane.dump();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(masked(pane.screen()), at_prompt) << pane.dump();
  EXPECT_EQ(pane.cursor(), std::make_pair(24, 32));
  EXPECT_TRUE(pane.cursor_shown());
  std::this_thread::sleep_for(400ms);
  pane.key("Space");
  ASSERT_TRUE(wait_until_ended(pane)) << pane.dump();
  ASSERT_TRUE(pane.wait_for([](const Screen& s) { return s[23] == "$"; })) << pane.dump();
  EXPECT_EQ(masked(pane.screen()), after) << pane.dump();
  EXPECT_TRUE(pane.given_back());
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
