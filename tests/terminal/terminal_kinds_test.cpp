// The program on the terminals and in the locales its users have: a terminal that cannot place
// a cursor (TERM unset, empty, dumb, unknown) gets the text as a stream in the locale's
// characters; the terminals that can get the screen, in UTF-8 or, in another codeset, with the
// codeset's own characters and the line-drawing set. Run through the binary on a pseudo-terminal
// that the test plays (with a terminal emulator behind it) and in tmux panes.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/packet-builder.h"
#include "screens/screens.h"
#include "support/emulator.h"
#include "support/locales.h"
#include "support/pane.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/tmux.h"

namespace msgsift {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kPrompt;
using testing::PseudoTerminal;
using testing::PtyOptions;
using testing::ScratchDir;

const std::string kBinary = testing::kMsgsift;

// Code-page-437 text with letters of ISO-8859-1 (É ô é £ ½) and box glyphs (╔ ═ ╗).
const std::string kFrom = "J\x90R\x93ME";
const std::string kText =
    "caf\x82 \x9c"
    "5 \xab";
const std::string kBox = "\xc9\xcd\xcd\xbb";

// A packet of two messages, the first from kFrom with the lines kText and kBox.
std::string two_messages() {
  return testing::packet({testing::packet_message(kFrom, testing::lines_text({kText, kBox})),
                          testing::packet_message("SECOND", testing::lines_text({"two"}))});
}

std::string first_kept() {
  return testing::lead_block("ABC") +
         testing::packet_message(kFrom, testing::lines_text({kText, kBox})).kept();
}

// The same capture as a capture file: one message from kFrom.
const std::string kCapture = "=\r\nFROM: " + kFrom + "\r\nSUBJ: test\r\n-\r\n" + kText + "\r\n";

const std::string kNoLatin1 = std::string("no ") + testing::kLatin1Locale +
                              " locale: localedef (Debian's locales package) could not make one";

// The environment of a run in the ISO-8859-1 locale (made for the test), or nullopt.
std::optional<PtyOptions> latin1_options() {
  const std::optional<fs::path> locales = testing::latin1_locale_path();
  if (!locales) return std::nullopt;
  PtyOptions options;
  options.environment = {{"LOCPATH", locales->string()}, {"LC_ALL", testing::kLatin1Locale}};
  return options;
}

// TERM unset, empty, dumb or unknown: one line on standard error, then the run as with
// redirected output, with no control sequence at all (not even the cursor question), and keys
// still read one at a time: a "y" typed without Enter keeps the first message. The terminal's
// modes are given back at the end.
TEST(TerminalKinds, NoScreenWhereTheTerminalCannotPlaceACursor) {
  struct Case {
    std::optional<std::string> term;
    std::string named;
  };
  const Case cases[] = {
      {std::nullopt, "TERM not set"},
      {"", "TERM="},
      {"dumb", "TERM=dumb"},
      {"unknown", "TERM=unknown"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    testing::write_file(dir / "messages.dat", two_messages());
    PtyOptions options;
    options.errors_apart = true;
    options.environment = {{"TERM", c.term}};
    PseudoTerminal pty(dir.path(), {"ABC"}, options);
    ASSERT_TRUE(pty.started());
    const termios before = pty.modes_at_start();
    ASSERT_TRUE(pty.read_until(kPrompt)) << c.named << pty.output();
    EXPECT_EQ(pty.modes().c_lflag & (ICANON | ECHO), 0u) << c.named << ": raw mode";
    pty.send("y");
    ASSERT_TRUE(pty.read_until("SECOND")) << c.named << pty.output();
    pty.send("\x1b");
    pty.read_to_end();
    EXPECT_EQ(pty.wait_exit(), 0) << c.named;
    EXPECT_EQ(pty.errors(), "msgsift: this terminal cannot show the screen (" + c.named +
                                "); the text follows as a stream\n" +
                                "msgsift: kept 1 of 2 messages in ABC.msg\n");
    EXPECT_EQ(pty.output().find('\x1b'), std::string::npos) << c.named << ": no control sequence";
    EXPECT_NE(pty.output().find(testing::utf8_of(title_box()[0]) + "\r"), std::string::npos)
        << c.named << pty.output();
    EXPECT_NE(pty.output().find("From: " + testing::utf8_of(kFrom)), std::string::npos) << c.named;
    EXPECT_EQ(testing::read_file(dir / "ABC.msg"), first_kept()) << c.named;
    EXPECT_EQ(pty.modes().c_lflag & (ICANON | ECHO), before.c_lflag & (ICANON | ECHO)) << c.named;
  }
}

// The stream to such a terminal is in the locale's characters: UTF-8, ISO-8859-1, or ASCII with
// "?" for everything else; box glyphs have no stand-in there, since a stream switches no
// character set.
TEST(TerminalKinds, StreamInTheLocalesCharacters) {
  struct Case {
    std::string name;
    std::optional<PtyOptions> options;
    std::string from, text, title_start;
  };
  std::vector<Case> cases = {
      {"UTF-8", PtyOptions{}, "JÉRôME", "café £5 ½", "╒ msgsift ═══"},
      {"ASCII", PtyOptions{}, "J?R?ME", "caf? ?5 ?", "? msgsift ???"},
      {"ISO-8859-1", latin1_options(), "J\xC9R\xF4ME",
       "caf\xE9 \xA3"
       "5 \xBD",
       "? msgsift ???"},
  };
  cases[1].options->environment = {{"LC_ALL", "C"}};
  for (Case& c : cases) {
    if (!c.options) continue;  // skipped below
    ScratchDir dir;
    testing::write_file(dir / "CAP.TXT", kCapture);
    c.options->environment.push_back({"TERM", "dumb"});
    PseudoTerminal pty(dir.path(), {"ABC", "CAP.TXT"}, *c.options);
    ASSERT_TRUE(pty.started());
    pty.read_to_end();
    EXPECT_EQ(pty.wait_exit(), 0) << c.name;
    const std::string& out = pty.output();
    EXPECT_NE(out.find("\r\n" + c.title_start), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find("From:" + c.from), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.text + "\r"), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << c.name;
  }
  if (!cases[2].options) GTEST_SKIP() << kNoLatin1;
}

#ifdef MSGSIFT_HAVE_VTERM

// A terminal in ISO-8859-1 (and one in ASCII) that the test plays, with a terminal emulator
// behind it: the screen shows the letters of the codeset, the box glyphs through the
// line-drawing set, "?" for the rest, all in their cells; when the run ends the terminal is in
// its ASCII set again.
TEST(TerminalKinds, ScreenOnATerminalInAnotherCodeset) {
  struct Case {
    std::string name;
    std::optional<PtyOptions> options;
    bool latin1;
    std::u32string from, text;
  };
  std::vector<Case> cases = {
      {"ISO-8859-1", latin1_options(), true, U"JÉRôME", U"café £5 ½"},
      {"ASCII", PtyOptions{}, false, U"J?R?ME", U"caf? £5 ?"},
  };
  cases[1].options->environment = {{"LC_ALL", "C"}};
  for (Case& c : cases) {
    if (!c.options) continue;  // skipped below
    ScratchDir dir;
    testing::write_file(dir / "messages.dat", two_messages());
    PseudoTerminal pty(dir.path(), {"ABC"}, *c.options);
    ASSERT_TRUE(pty.started());
    testing::Emulator vt(25, 80);
    auto feed = [&](std::size_t from) {
      const std::string bytes = pty.output().substr(from);
      vt.feed(c.latin1 ? testing::latin1_to_utf8(bytes) : bytes);
    };
    ASSERT_TRUE(pty.read_until(kPrompt)) << c.name;
    feed(0);
    const std::size_t seen = pty.output().size();
    EXPECT_EQ(vt.row_text(1, 1, 6 + static_cast<int>(c.from.size())), U"From: " + c.from) << c.name;
    EXPECT_EQ(vt.row_text(1, 41, 52), U"┌ msgsift ──") << c.name;
    EXPECT_EQ(vt.glyph(1, 80), U'┐') << c.name;
    EXPECT_EQ(vt.row_text(3, 41, 42), U"└─") << c.name;
    EXPECT_EQ(vt.row_text(5, 1, static_cast<int>(c.text.size())), c.text) << c.name;
    EXPECT_EQ(vt.row_text(6, 1, 5), U"┌──┐ ") << c.name;
    pty.send("\x1b");
    pty.read_to_end();
    EXPECT_EQ(pty.wait_exit(), 0) << c.name;
    feed(seen);
    EXPECT_TRUE(vt.cursor_visible) << c.name;
    vt.feed("\x1b[20;1Hqx");
    EXPECT_EQ(vt.row_text(20, 1, 2), U"qx") << c.name << ": left in the line-drawing set";
  }
  if (!cases[0].options) GTEST_SKIP() << kNoLatin1;
}

#endif  // MSGSIFT_HAVE_VTERM

// The cells of each row that stand in the line-drawing set, from a capture with attributes: the
// letters between SO and SI (which carry over from row to row), blanks and escape sequences left
// out.
std::vector<std::string> line_drawing_cells(const testing::Screen& marked) {
  std::vector<std::string> rows;
  bool on = false;
  for (const std::string& row : marked) {
    std::string cells;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const char ch = row[i];
      if (ch == '\x0e' || ch == '\x0f') {
        on = ch == '\x0e';
      } else if (ch == '\x1b' && i + 1 < row.size() && row[i + 1] == '[') {
        for (i += 2; i < row.size() && (row[i] < 0x40 || row[i] > 0x7e);) ++i;
      } else if (on && ch != ' ') {
        cells += ch;
      }
    }
    rows.push_back(cells);
  }
  return rows;
}

// The preview of the first message in the C locale or ISO-8859-1, as line-drawing cells: the
// title box's top, sides and bottom, nothing on the From, To and Subj rows, in the text only the
// pound sign in the C locale (`ascii`), and the box line of the text.
void expect_boxes_alone_in_the_line_drawing_set(testing::Pane& pane, bool ascii,
                                                const std::string& what) {
  const std::vector<std::string> cells = line_drawing_cells(pane.screen(true));
  const auto lines =
      static_cast<std::size_t>(std::count(title_box()[0].begin(), title_box()[0].end(), '\xcd'));
  EXPECT_EQ(cells[0], "l" + std::string(lines, 'q') + "k") << what;
  EXPECT_EQ(cells[1], "xx") << what;
  EXPECT_EQ(cells[2], "m" + std::string(38, 'q') + "j") << what;
  EXPECT_EQ(cells[3], "") << what;
  EXPECT_EQ(cells[4], ascii ? "}" : "") << what;
  EXPECT_EQ(cells[5], "lqqk") << what;
}

class TerminalKindsInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  }
};

// The terminals that can place a cursor get the screen, the same on each: the preview with the
// title box in its place, keys taken, and the terminal given back. In a UTF-8 locale the glyphs
// are themselves; in the C locale the text is ASCII with "?" for what it lacks, and the boxes are
// drawn through the line-drawing set, which the pane holds for the box cells only (tmux keeps
// their letters, marked by SO and SI) and no longer once the run is over.
TEST_F(TerminalKindsInTmux, TerminalsThatGetTheScreen) {
  for (const std::string locale : {"C.UTF-8", "C"}) {
    for (const std::string term : {"xterm-256color", "screen", "tmux-256color", "linux", "vt100"}) {
      const std::string what = term + " " + locale;
      const bool utf8 = locale == "C.UTF-8";
      ScratchDir dir;
      testing::write_file(dir / "messages.dat", two_messages());
      testing::Pane pane(80, 25, dir.path());
      ASSERT_TRUE(pane.started());
      pane.type("LC_ALL=" + locale + " TERM=" + term + " " + kBinary +
                " ABC; echo \"exit=$?\"; echo after");
      ASSERT_TRUE(pane.wait_for_text(kPrompt)) << what << pane.dump();
      const testing::Screen s = pane.screen();
      const std::string from = utf8 ? testing::utf8_of(kFrom) : "J?R?ME";
      EXPECT_EQ(s[0].find("From: " + from + " "), 0u) << what << pane.dump();
      if (utf8) {
        EXPECT_EQ(s[0].substr(s[0].find("╒")), testing::utf8_of(title_box()[0])) << what;
        EXPECT_EQ(s[4], testing::utf8_of(kText)) << what;
      } else {
        EXPECT_EQ(s[0].substr(40, 12), "l msgsift qq") << what << pane.dump();
        EXPECT_EQ(s[4], "caf? }5 ?") << what << ": £ is } in the line-drawing set";
        expect_boxes_alone_in_the_line_drawing_set(pane, true, what);
      }
      pane.key("y");
      ASSERT_TRUE(pane.wait_for_text("SECOND")) << what << pane.dump();
      pane.key("Escape");
      ASSERT_TRUE(pane.wait_for_text("after")) << what << pane.dump();
      EXPECT_TRUE(pane.given_back()) << what;
      for (const std::string& row : pane.screen(true)) {
        if (row.find("exit=0") != std::string::npos || row.find("after") != std::string::npos) {
          EXPECT_EQ(row.find('\x0e'), std::string::npos) << what << row;
        }
      }
      EXPECT_TRUE(pane.shows("exit=0")) << what << pane.dump();
      EXPECT_EQ(testing::read_file(dir / "ABC.msg"), first_kept()) << what;
    }
  }
}

// Stopped from outside in the C locale: the terminal is given back in its ASCII set, so the
// shell's lines meanwhile are plain; after the continue the boxes are drawn again through the
// line-drawing set.
TEST_F(TerminalKindsInTmux, StopAndContinueLeaveTheLineDrawingSet) {
  ScratchDir dir;
  testing::write_file(dir / "messages.dat", two_messages());
  testing::Pane pane(80, 25, dir.path());
  ASSERT_TRUE(pane.started());
  pane.type("clear; LC_ALL=C " + kBinary + " ABC");
  ASSERT_TRUE(pane.wait_for_text(kPrompt)) << pane.dump();
  const pid_t pid = pane.wait_for_program();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTSTP), 0);
  ASSERT_TRUE(pane.wait_for_text("Stopped")) << pane.dump();
  pane.type("echo plain-qqq");
  ASSERT_TRUE(pane.wait_for_text("plain-qqq")) << pane.dump();
  for (const std::string& row : pane.screen(true)) {
    if (row.find("Stopped") != std::string::npos || row.find("plain-qqq") != std::string::npos) {
      EXPECT_EQ(row.find('\x0e'), std::string::npos) << row;
    }
  }
  EXPECT_TRUE(pane.given_back());
  pane.type("fg");
  ASSERT_TRUE(pane.wait_for([](const testing::Screen& s) {
    return s[0].rfind("From: J?R?ME", 0) == 0 && s[0].find("l msgsift qq") != std::string::npos;
  })) << "redrawn after the continue"
      << pane.dump();
  expect_boxes_alone_in_the_line_drawing_set(pane, true, "after the continue");
  pane.key("Escape");
  ASSERT_TRUE(pane.wait_for_text("msgsift: kept 0 of 1 message")) << pane.dump();
  EXPECT_TRUE(pane.given_back());
}

// TERM=dumb in a pane: the line on standard error, then the text as a stream where the command
// was typed; the screen is not drawn over the shell's lines.
TEST_F(TerminalKindsInTmux, DumbTerminalGetsTheStream) {
  ScratchDir dir;
  testing::write_file(dir / "messages.dat", two_messages());
  // Tall enough that nothing of the stream scrolls away, wide enough for the line unwrapped.
  testing::Pane pane(100, 80, dir.path());
  ASSERT_TRUE(pane.started());
  pane.type("TERM=dumb " + kBinary + " ABC; echo \"exit=$?\"");
  ASSERT_TRUE(pane.wait_for_text(kPrompt)) << pane.dump();
  testing::Screen s = pane.screen();
  EXPECT_EQ(s[0], "$ TERM=dumb " + kBinary + " ABC; echo \"exit=$?\"");
  EXPECT_EQ(s[1],
            "msgsift: this terminal cannot show the screen (TERM=dumb); the text follows as a "
            "stream");
  pane.key("y");
  ASSERT_TRUE(pane.wait_for_text("SECOND")) << pane.dump();
  pane.key("Escape");
  ASSERT_TRUE(pane.wait_for_text("exit=0")) << pane.dump();
  EXPECT_TRUE(pane.shows(testing::utf8_of(title_box()[0]))) << pane.dump();
  EXPECT_EQ(testing::read_file(dir / "ABC.msg"), first_kept());
}

// ISO-8859-1 on a tmux pane, through luit (+ot: it converts the codeset to UTF-8 and passes every
// sequence on, the line-drawing set included), as a terminal in that codeset shows it.
TEST_F(TerminalKindsInTmux, Latin1LocaleThroughLuit) {
  if (testing::run_command({"sh", "-c", "command -v luit"}).status != 0) {
    GTEST_SKIP() << "luit is not installed";
  }
  const std::optional<fs::path> locales = testing::latin1_locale_path();
  if (!locales) GTEST_SKIP() << kNoLatin1;
  ScratchDir dir;
  testing::write_file(dir / "messages.dat", two_messages());
  testing::Pane pane(80, 25, dir.path());
  ASSERT_TRUE(pane.started());
  pane.type("luit +ot -encoding ISO-8859-1 -- env LOCPATH=" + locales->string() +
            " LC_ALL=" + testing::kLatin1Locale + " " + kBinary + " ABC; echo \"exit=$?\"");
  ASSERT_TRUE(pane.wait_for_text(kPrompt)) << pane.dump();
  const testing::Screen s = pane.screen();
  EXPECT_EQ(s[0].find("From: JÉRôME  "), 0u) << pane.dump();
  EXPECT_EQ(s[4], "café £5 ½") << pane.dump();
  expect_boxes_alone_in_the_line_drawing_set(pane, false, "ISO-8859-1");
  pane.key("Escape");
  ASSERT_TRUE(pane.wait_for_text("exit=0")) << pane.dump();
  EXPECT_TRUE(pane.given_back());
}

}  // namespace
}  // namespace msgsift
